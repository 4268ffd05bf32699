import { describe, expect, it } from 'vitest'
import {
  type CommandName,
  type ExampleTarget,
  commandNames,
  functionFormText,
  functionParameters,
  httpFormText,
  languages,
  parameterJson,
  requestMethods,
  streamExampleText,
} from '../../../src/reference/exampleCode'

const noMachine: ExampleTarget = { apiAddress: 'http://127.0.0.1:9099', machineId: 'YOUR_BRIMAL_ID', station: 1 }
const machine: ExampleTarget = { apiAddress: 'http://127.0.0.1:9099', machineId: 'BR1A2B3C', station: 3 }
const stationCommands = commandNames.filter((c) => c !== 'capture') as Exclude<CommandName, 'capture'>[]

function everyText(target: ExampleTarget): Array<{ what: string; text: string }> {
  const texts: Array<{ what: string; text: string }> = []
  for (const language of languages) {
    for (const command of commandNames) {
      for (const method of requestMethods) texts.push({ what: `${language} ${method} ${command}`, text: httpFormText(language, method, command, target) })
      texts.push({ what: `${language} function ${command}`, text: functionFormText(language, command, target) })
    }
    texts.push({ what: `${language} stream`, text: streamExampleText(language, `${target.apiAddress}/x/1/stream.mjpeg`) })
  }
  return texts
}

describe('worked examples', () => {
  it('Python HTTP form of click with POST', () => {
    expect(httpFormText('python', 'POST', 'click', noMachine)).toBe(
      [
        'import requests',
        '',
        'base_url = "http://127.0.0.1:9099"',
        'brimal_id = "YOUR_BRIMAL_ID"',
        'station_id = 1',
        '',
        'url = f"{base_url}/{brimal_id}/{station_id}/click"',
        'data = {"x":540,"y":1200,"dur":20,"queue_timeout":0}',
        'response = requests.post(url, json=data)',
        'print(response.json())',
      ].join('\n'),
    )
  })

  it('curl HTTP form of status: GET keeps the literal address, POST takes the variables', () => {
    const variables = ['API_BASE="http://127.0.0.1:9099"', 'BRIMAL_ID="YOUR_BRIMAL_ID"', 'STATION_ID="1"']
    expect(httpFormText('curl', 'GET', 'status', noMachine)).toBe(
      [...variables, 'curl "http://127.0.0.1:9099/YOUR_BRIMAL_ID/1/status?queue_timeout=0"'].join('\n'),
    )
    expect(httpFormText('curl', 'POST', 'status', noMachine)).toBe(
      [
        ...variables,
        'curl -X POST "${API_BASE}/${BRIMAL_ID}/${STATION_ID}/status" \\',
        '  -H "Content-Type: application/json" \\',
        `  -d '{"queue_timeout":0}'`,
      ].join('\n'),
    )
  })

  it('C# HTTP form of capture puts the block after the "using var client" line and keeps the address', () => {
    const text = httpFormText('csharp', 'POST', 'capture', machine)
    const lines = text.split('\n')
    const client = lines.findIndex((l) => l.startsWith('using var client'))
    expect(lines.slice(client + 1, client + 5)).toEqual([
      '',
      'var baseUrl = "http://127.0.0.1:9099";',
      'var brimalId = "BR1A2B3C";',
      'var stationId = 3;',
    ])
    expect(text).toContain('client.GetByteArrayAsync("http://127.0.0.1:9099/BR1A2B3C/3/capture?queue_timeout=0")')
  })

  it('JavaScript HTTP forms begin with the variable block and an empty line', () => {
    const block = ['const baseUrl = "http://127.0.0.1:9099";', 'const brimalId = "BR1A2B3C";', 'const stationId = 3;', ''].join('\n')
    for (const command of commandNames) {
      for (const method of requestMethods) expect(httpFormText('javascript', method, command, machine).startsWith(`${block}\n`)).toBe(true)
    }
    expect(httpFormText('javascript', 'GET', 'move', machine)).toBe(
      [
        block,
        'const url = `${baseUrl}/${brimalId}/${stationId}/move`;',
        'const params = {"x":540,"y":1200,"duration_ms":0,"queue_timeout":0};',
        'const query = new URLSearchParams(params).toString();',
        'const response = await fetch(query ? `${url}?${query}` : url);',
        'console.log(await response.json());',
      ].join('\n'),
    )
  })

  it('Java function of click and of release_lock send plain decimal texts', () => {
    const click = functionFormText('java', 'click', machine)
    expect(click).toContain(
      '    static String api_click(String brimalId, int stationId, double x, double y, double dur, double count, double interval, double queue_timeout) throws Exception {',
    )
    expect(click).toContain('        params.put("count", java.math.BigDecimal.valueOf(count).stripTrailingZeros().toPlainString());')
    expect(functionFormText('java', 'release_lock', machine)).toContain(
      '        params.put("token", java.math.BigDecimal.valueOf(token).stripTrailingZeros().toPlainString());',
    )
  })

  it('Python and JavaScript function forms of slide', () => {
    const python = functionFormText('python', 'slide', noMachine)
    expect(python).toContain(
      'def api_slide(brimal_id, station_id, x, y, x1, y1, dur=300, interpolator="linear", control_points=None, queue_timeout=0):',
    )
    expect(python.split('\n').at(-1)).toBe('# 示例：api_slide("YOUR_BRIMAL_ID", 1, 540, 1800, 540, 700, 300, "linear", None, 0)')
    const js = functionFormText('javascript', 'slide', noMachine)
    expect(js).toContain(
      'async function api_slide(brimalId, stationId, x, y, x1, y1, dur = 300, interpolator = "linear", control_points = null, queue_timeout = 0) {',
    )
    expect(js.split('\n').at(-1)).toBe('// 示例：await api_slide("YOUR_BRIMAL_ID", 1, 540, 1800, 540, 700, 300, "linear", null, 0);')
  })

  it('curl function form of release_lock', () => {
    expect(functionFormText('curl', 'release_lock', machine)).toBe(
      [
        'API_BASE="http://127.0.0.1:9099"',
        '',
        'api_release_lock() {',
        '  local brimal_id="$1" station_id="$2"',
        '  local token="$3"',
        '  local queue_timeout="$4"',
        '  local -a query=()',
        '  query+=(--data-urlencode "token=$token")',
        '  query+=(--data-urlencode "queue_timeout=$queue_timeout")',
        '  curl -G --fail-with-body "${API_BASE}/${brimal_id}/${station_id}/release_lock" "${query[@]}"',
        '}',
        '',
        '# 用法：api_release_lock "BR1A2B3C" 3 token queue_timeout',
      ].join('\n'),
    )
  })

  it('Python function form of click, whole', () => {
    expect(functionFormText('python', 'click', machine)).toBe(
      [
        'import requests',
        '',
        'API_BASE = "http://127.0.0.1:9099"',
        '',
        'def brimal_request(brimal_id, station_id, command, params=None):',
        '    url = f"{API_BASE}/{brimal_id}/{station_id}/{command}"',
        '    response = requests.get(url, params=params or {})',
        '    response.raise_for_status()',
        '    return response.json()',
        '',
        'def api_click(brimal_id, station_id, x, y, dur=20, count=1, interval=150, queue_timeout=0):',
        '    params = {',
        '        "x": x,',
        '        "y": y,',
        '        "dur": dur,',
        '        "count": count,',
        '        "interval": interval,',
        '        "queue_timeout": queue_timeout',
        '    }',
        '    return brimal_request(brimal_id, station_id, "click", params)',
        '',
        '# 示例：api_click("BR1A2B3C", 3, 540, 1200, 20, 1, 150, 0)',
      ].join('\n'),
    )
  })

  it('plain requests per language and method for release_lock', () => {
    const cases: Array<[string, string]> = [
      [httpFormText('curl', 'GET', 'release_lock', machine).split('\n')[3], 'curl "http://127.0.0.1:9099/BR1A2B3C/3/release_lock?token=100000001&queue_timeout=0"'],
      [httpFormText('java', 'GET', 'release_lock', machine).split('\n')[11], 'Map<String, Object> params = Map.of("token", "100000001", "queue_timeout", 0);'],
      [httpFormText('java', 'POST', 'release_lock', machine).split('\n')[8], 'String json = "{\\"token\\":\\"100000001\\",\\"queue_timeout\\":0}";'],
    ]
    for (const [actual, expected] of cases) expect(actual).toBe(expected)
    const csharpGet = httpFormText('csharp', 'GET', 'click', machine)
    expect(csharpGet).toContain('{\n    ["x"] = "540",\n    ["y"] = "1200",\n    ["dur"] = "20",\n    ["queue_timeout"] = "0"\n};')
    const csharpPost = httpFormText('csharp', 'POST', 'release_lock', machine)
    expect(csharpPost).toContain('{\n    ["token"] = "100000001",\n    ["queue_timeout"] = 0\n};')
  })
})

describe('function-form parameters come from the builder vocabulary', () => {
  const expected: Record<string, string> = {
    status: 'queue_timeout=0',
    click: 'x, y, dur=20, count=1, interval=150, queue_timeout=0',
    double_click: 'x, y, dur=20, count=2, interval=150, queue_timeout=0',
    slide: 'x, y, x1, y1, dur=300, interpolator="linear", control_points=None, queue_timeout=0',
    move: 'x, y, duration_ms=0, queue_timeout=0',
    down: 'duration_ms=0, queue_timeout=0',
    up: 'queue_timeout=0',
    acquire_lock: 'timeout=10, lease=30, queue_timeout=0',
    release_lock: 'token, queue_timeout=0',
  }
  it.each(stationCommands)('%s', (command) => {
    const text = functionParameters(command)
      .map((p) => (p.default === undefined ? p.name : `${p.name}=${p.default}`))
      .join(', ')
    expect(text).toBe(expected[command])
  })

  it('request parameters as compact JSON', () => {
    expect(parameterJson('click')).toBe('{"x":540,"y":1200,"dur":20,"queue_timeout":0}')
    expect(parameterJson('status')).toBe('{"queue_timeout":0}')
    expect(parameterJson('release_lock')).toBe('{"token":"100000001","queue_timeout":0}')
  })
})

describe('every generated text', () => {
  const texts = [...everyText(noMachine), ...everyText(machine)]

  it('ends without a line feed and without trailing blanks on any line', () => {
    for (const { what, text } of texts) {
      expect(text.endsWith('\n'), what).toBe(false)
      expect(text.split('\n').filter((l) => /\s$/.test(l) && !l.endsWith('\\')), what).toEqual([])
    }
  })

  it('sends queue_timeout in every command example', () => {
    for (const { what, text } of texts.filter((t) => !t.what.endsWith('stream'))) expect(text, what).toContain('queue_timeout')
  })

  it('carries the machine id and the station of the target', () => {
    for (const { what, text } of everyText(machine).filter((t) => !t.what.endsWith('stream'))) {
      if (what.startsWith('java function') || what.startsWith('csharp function')) {
        // No example call in these two: only the address.
        if (!what.endsWith('capture')) continue
      }
      expect(text, what).toContain('BR1A2B3C')
    }
  })

  it('ignores the method for capture and for every function form and stream', () => {
    for (const language of languages) {
      expect(httpFormText(language, 'GET', 'capture', machine)).toBe(httpFormText(language, 'POST', 'capture', machine))
    }
    for (const language of languages) {
      for (const command of stationCommands) {
        expect(httpFormText(language, 'GET', command, machine)).not.toBe(httpFormText(language, 'POST', command, machine))
      }
    }
  })
})

describe('odd machine ids and addresses stay inside their literals', () => {
  const odd: ExampleTarget = { apiAddress: 'http://127.0.0.1:9099', machineId: 'A"B\\$C{x}`', station: 2 }

  it('string literals escape quotes and backslashes', () => {
    expect(httpFormText('python', 'POST', 'up', odd)).toContain('brimal_id = "A\\"B\\\\$C{x}`"')
    expect(functionFormText('javascript', 'up', odd)).toContain('// 示例：await api_up("A\\"B\\\\$C{x}`", 2, 0);')
  })

  it('shell words escape what would expand', () => {
    expect(httpFormText('curl', 'GET', 'up', odd).split('\n')[1]).toBe('BRIMAL_ID="A\\"B\\\\\\$C{x}\\`"')
  })

  it('C# interpolated strings double their braces', () => {
    const text = functionFormText('csharp', 'capture', { ...odd, apiAddress: 'http://h/{p}' })
    expect(text).toContain('client.GetByteArrayAsync($"http://h/{{p}}/{brimalId}/{stationId}/capture?queue_timeout={queueTimeout}")')
  })
})
