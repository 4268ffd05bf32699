// Example client code for the local HTTP API: a ready-to-run request per
// station command in five languages, as a plain request (the "HTTP form", per
// request method) or as a small reusable function (the "function form"), and
// a short reading loop per live-stream address. Pure text functions: no state,
// no requests, no failures.
//
// Every inserted text that lands inside a string literal is escaped for that
// literal (and for the shell inside curl's double quotes), so a machine id or
// an API address with a quote, a backslash, a "$" or a brace still gives code
// that reads as meant. For ordinary ids and addresses nothing changes.
import { findAction } from './stationActions'
import { localApi } from '../localApi'

export type Language = 'python' | 'javascript' | 'java' | 'csharp' | 'curl'
export type RequestMethod = 'GET' | 'POST'

export const languages: readonly Language[] = ['python', 'javascript', 'java', 'csharp', 'curl']
export const requestMethods: readonly RequestMethod[] = ['GET', 'POST']

export const commandNames = [
  'status',
  'capture',
  'click',
  'double_click',
  'slide',
  'move',
  'down',
  'up',
  'acquire_lock',
  'release_lock',
] as const
export type CommandName = (typeof commandNames)[number]
type StationCommand = Exclude<CommandName, 'capture'>

/** What every example is filled in with. */
export interface ExampleTarget {
  /** The API base address, used exactly as given. */
  apiAddress: string
  machineId: string
  station: number
}

type Value = number | string

/** The example parameters of each command, in the order they are sent. */
export const exampleParameters: Readonly<Record<StationCommand, ReadonlyArray<readonly [string, Value]>>> = {
  status: [],
  click: [
    ['x', 540],
    ['y', 1200],
    ['dur', 20],
  ],
  double_click: [
    ['x', 540],
    ['y', 1200],
    ['dur', 20],
    ['interval', 150],
  ],
  slide: [
    ['x', 540],
    ['y', 1800],
    ['x1', 540],
    ['y1', 700],
    ['dur', 300],
  ],
  move: [
    ['x', 540],
    ['y', 1200],
    ['duration_ms', 0],
  ],
  down: [['duration_ms', 0]],
  up: [],
  acquire_lock: [
    ['timeout', 10],
    ['lease', 30],
  ],
  release_lock: [['token', '100000001']],
}

/** A parameter of a generated function: its name and, when it has one, its default as Python writes it. */
export interface FunctionParameter {
  name: string
  default?: string
}

/**
 * The parameters of a command's generated function: the builder's parameters
 * of the action in reading order (a coordinate or the token bare, a number
 * with its default, the interpolator "linear", the control points None),
 * then `queue_timeout` = 0.
 */
export function functionParameters(command: StationCommand): FunctionParameter[] {
  const action = findAction(command)
  if (!action) throw new Error(`no station action ${command}`)
  const params: FunctionParameter[] = action.params.map((param) => {
    switch (param.kind) {
      case 'number':
      case 'integer':
        return { name: param.key, default: String(param.default) }
      case 'interpolator':
        return { name: param.key, default: '"linear"' }
      case 'controlPoints':
        return { name: param.key, default: 'None' }
      default:
        return { name: param.key }
    }
  })
  return [...params, { name: 'queue_timeout', default: '0' }]
}

// ---- literals ----

/** A double-quoted string literal of Python, JavaScript, Java and C#. */
function quoted(text: string): string {
  return JSON.stringify(text)
}

/** The inside of a C# interpolated string ($"..."): literal escapes, braces doubled. */
function interpolatedInner(text: string): string {
  return quoted(text).slice(1, -1).replace(/[{}]/g, '$&$&')
}

/** A shell word in double quotes: nothing inside expands. */
function shellQuoted(text: string): string {
  return `"${text.replace(/[\\"$`]/g, '\\$&')}"`
}

function requestParameters(command: StationCommand): Array<readonly [string, Value]> {
  return [...exampleParameters[command], ['queue_timeout', 0]]
}

function valueJson(value: Value): string {
  return JSON.stringify(value)
}

/** The request parameters as compact JSON, keys in order. */
export function parameterJson(command: StationCommand): string {
  return `{${requestParameters(command)
    .map(([key, value]) => `${JSON.stringify(key)}:${valueJson(value)}`)
    .join(',')}}`
}

const lines = (...items: string[]): string => items.join('\n')

// ---- plain request texts ----

function plainRequest(language: Language, method: RequestMethod, command: StationCommand, target: ExampleTarget): string {
  const url = localApi(target.apiAddress).command(target.machineId, target.station, command)
  const params = requestParameters(command)
  const json = parameterJson(command)
  const get = method === 'GET'
  switch (language) {
    case 'python':
      return lines(
        'import requests',
        '',
        `url = ${quoted(url)}`,
        `${get ? 'params' : 'data'} = ${json}`,
        get ? 'response = requests.get(url, params=params)' : 'response = requests.post(url, json=data)',
        'print(response.json())',
      )
    case 'javascript':
      return get
        ? lines(
            `const url = ${quoted(url)};`,
            `const params = ${json};`,
            'const query = new URLSearchParams(params).toString();',
            'const response = await fetch(query ? `${url}?${query}` : url);',
            'console.log(await response.json());',
          )
        : lines(
            `const url = ${quoted(url)};`,
            `const data = ${json};`,
            'const response = await fetch(url, {',
            '  method: "POST",',
            '  headers: { "Content-Type": "application/json" },',
            '  body: JSON.stringify(data),',
            '});',
            'console.log(await response.json());',
          )
    case 'java':
      return get
        ? lines(
            'import java.net.*;',
            'import java.net.http.*;',
            'import java.nio.charset.StandardCharsets;',
            'import java.util.*;',
            'import java.util.stream.Collectors;',
            '',
            `String url = ${quoted(url)};`,
            `Map<String, Object> params = Map.of(${params.map(([key, value]) => `${quoted(key)}, ${typeof value === 'string' ? quoted(value) : String(value)}`).join(', ')});`,
            'String query = params.entrySet().stream()',
            '    .map(e -> URLEncoder.encode(e.getKey(), StandardCharsets.UTF_8) + "=" + URLEncoder.encode(String.valueOf(e.getValue()), StandardCharsets.UTF_8))',
            '    .collect(Collectors.joining("&"));',
            'URI uri = URI.create(url + (query.isEmpty() ? "" : "?" + query));',
            'HttpRequest request = HttpRequest.newBuilder(uri).GET().build();',
            'HttpResponse<String> response = HttpClient.newHttpClient().send(request, HttpResponse.BodyHandlers.ofString());',
            'System.out.println(response.body());',
          )
        : lines(
            'import java.net.URI;',
            'import java.net.http.*;',
            '',
            `String url = ${quoted(url)};`,
            `String json = "${json.replace(/["\\]/g, '\\$&')}";`,
            'HttpRequest request = HttpRequest.newBuilder(URI.create(url))',
            '    .header("Content-Type", "application/json")',
            '    .POST(HttpRequest.BodyPublishers.ofString(json))',
            '    .build();',
            'HttpResponse<String> response = HttpClient.newHttpClient().send(request, HttpResponse.BodyHandlers.ofString());',
            'System.out.println(response.body());',
          )
    case 'csharp': {
      const entries = params
        .map(([key, value]) => `    [${quoted(key)}] = ${get || typeof value === 'string' ? quoted(String(value)) : String(value)}`)
        .join(',\n')
      return get
        ? lines(
            'using System;',
            'using System.Collections.Generic;',
            'using System.Linq;',
            'using System.Net.Http;',
            'using System.Threading;',
            '',
            `var url = ${quoted(url)};`,
            'var parameters = new Dictionary<string, string>',
            '{',
            entries,
            '};',
            'var query = string.Join("&", parameters.Select(p => $"{Uri.EscapeDataString(p.Key)}={Uri.EscapeDataString(p.Value)}"));',
            'using var client = new HttpClient { Timeout = Timeout.InfiniteTimeSpan };',
            'var response = await client.GetAsync(query.Length == 0 ? url : $"{url}?{query}");',
            'Console.WriteLine(await response.Content.ReadAsStringAsync());',
          )
        : lines(
            'using System;',
            'using System.Collections.Generic;',
            'using System.Net.Http;',
            'using System.Net.Http.Json;',
            'using System.Threading;',
            '',
            `var url = ${quoted(url)};`,
            'var data = new Dictionary<string, object>',
            '{',
            entries,
            '};',
            'using var client = new HttpClient { Timeout = Timeout.InfiniteTimeSpan };',
            'var response = await client.PostAsJsonAsync(url, data);',
            'Console.WriteLine(await response.Content.ReadAsStringAsync());',
          )
    }
    case 'curl': {
      if (get) {
        const query = params
          .map(([key, value]) => `${encodeURIComponent(key)}=${encodeURIComponent(String(value))}`)
          .join('&')
        return `curl ${shellQuoted(`${url}?${query}`)}`
      }
      return lines(`curl -X POST ${shellQuoted(url)} \\`, '  -H "Content-Type: application/json" \\', `  -d '${json}'`)
    }
  }
}

// ---- capture texts ----

function captureFunction(language: Language, target: ExampleTarget): string {
  const { apiAddress: a, machineId: d, station: s } = target
  switch (language) {
    case 'python':
      return lines(
        'import requests',
        '',
        `API_BASE = ${quoted(a)}`,
        '',
        'def capture(brimal_id, station_id, output_path, queue_timeout=0):',
        '    response = requests.get(',
        '        f"{API_BASE}/{brimal_id}/{station_id}/capture",',
        '        params={"queue_timeout": queue_timeout},',
        '    )',
        '    response.raise_for_status()',
        '    with open(output_path, "wb") as file:',
        '        file.write(response.content)',
        '',
        '# 示例',
        `capture(${quoted(d)}, ${s}, ${quoted(`station-${s}.png`)}, queue_timeout=0)`,
      )
    case 'javascript':
      return lines(
        `const API_BASE = ${quoted(a)};`,
        '',
        'async function capture(brimalId, stationId, queueTimeout = 0) {',
        '  const url = new URL(`${API_BASE}/${brimalId}/${stationId}/capture`);',
        '  url.searchParams.set("queue_timeout", String(queueTimeout));',
        '  const response = await fetch(url);',
        '  if (!response.ok) throw new Error(await response.text());',
        '  return response.blob();',
        '}',
        '',
        `const image = await capture(${quoted(d)}, ${s}, 0);`,
      )
    case 'java':
      return lines(
        'import java.net.URI;',
        'import java.net.http.*;',
        '',
        'static byte[] capture(String brimalId, int stationId, double queueTimeout) throws Exception {',
        `    String url = ${quoted(`${a}/`)} + brimalId + "/" + stationId + "/capture?queue_timeout=" + queueTimeout;`,
        '    HttpRequest request = HttpRequest.newBuilder(URI.create(url)).GET().build();',
        '    return HttpClient.newHttpClient().send(request, HttpResponse.BodyHandlers.ofByteArray()).body();',
        '}',
        '',
        `byte[] image = capture(${quoted(d)}, ${s}, 0);`,
      )
    case 'csharp':
      return lines(
        'using System;',
        'using System.Net.Http;',
        'using System.Threading;',
        'using System.Threading.Tasks;',
        '',
        'static async Task<byte[]> Capture(string brimalId, int stationId, double queueTimeout = 0)',
        '{',
        '    using var client = new HttpClient { Timeout = Timeout.InfiniteTimeSpan };',
        `    return await client.GetByteArrayAsync($"${interpolatedInner(a)}/{brimalId}/{stationId}/capture?queue_timeout={queueTimeout}");`,
        '}',
        '',
        `var image = await Capture(${quoted(d)}, ${s}, 0);`,
      )
    case 'curl':
      return capturePlain('curl', target)
  }
}

function capturePlain(language: Language, target: ExampleTarget): string {
  const url = localApi(target.apiAddress).capture(target.machineId, target.station)
  const file = `station-${target.station}.png`
  switch (language) {
    case 'python':
      return lines(
        'import requests',
        '',
        `response = requests.get(${quoted(url)}, params={"queue_timeout": 0})`,
        'response.raise_for_status()',
        `with open(${quoted(file)}, "wb") as file:`,
        '    file.write(response.content)',
      )
    case 'javascript':
      return lines(
        `const url = new URL(${quoted(url)});`,
        'url.searchParams.set("queue_timeout", "0");',
        'const response = await fetch(url);',
        'if (!response.ok) throw new Error(await response.text());',
        'const image = await response.blob();',
      )
    case 'java':
      return lines(
        'import java.net.URI;',
        'import java.net.http.*;',
        '',
        `HttpRequest request = HttpRequest.newBuilder(URI.create(${quoted(`${url}?queue_timeout=0`)})).GET().build();`,
        'HttpResponse<byte[]> response = HttpClient.newHttpClient().send(request, HttpResponse.BodyHandlers.ofByteArray());',
        `java.nio.file.Files.write(java.nio.file.Path.of(${quoted(file)}), response.body());`,
      )
    case 'csharp':
      return lines(
        'using System.IO;',
        'using System.Net.Http;',
        'using System.Threading;',
        'using var client = new HttpClient { Timeout = Timeout.InfiniteTimeSpan };',
        `var image = await client.GetByteArrayAsync(${quoted(`${url}?queue_timeout=0`)});`,
        `await File.WriteAllBytesAsync(${quoted(file)}, image);`,
      )
    case 'curl':
      return `curl --fail-with-body ${shellQuoted(`${url}?queue_timeout=0`)} -o ${shellQuoted(file)}`
  }
}

// ---- HTTP form ----

const importRun = /((?:(?:import .*|using .*;)\n)+)/

/**
 * The HTTP form of a command: its plain request (or the plain capture) with
 * the address built from three variables. The method does not change the
 * capture text.
 */
export function httpFormText(language: Language, method: RequestMethod, command: CommandName, target: ExampleTarget): string {
  const text = command === 'capture' ? capturePlain(language, target) : plainRequest(language, method, command, target)
  const { apiAddress: a, machineId: d, station: s } = target
  const url = localApi(target.apiAddress).command(target.machineId, target.station, command)

  if (language === 'curl') {
    const variables = `API_BASE=${shellQuoted(a)}\nBRIMAL_ID=${shellQuoted(d)}\nSTATION_ID=${shellQuoted(String(s))}\n`
    return variables + text.split(shellQuoted(url)).join(`"\${API_BASE}/\${BRIMAL_ID}/\${STATION_ID}/${command}"`)
  }

  const forms: Record<Exclude<Language, 'curl'>, { line: string; variable: string; block: string[] }> = {
    python: {
      line: `url = ${quoted(url)}`,
      variable: `url = f"{base_url}/{brimal_id}/{station_id}/${command}"`,
      block: [`base_url = ${quoted(a)}`, `brimal_id = ${quoted(d)}`, `station_id = ${s}`],
    },
    javascript: {
      line: `const url = ${quoted(url)};`,
      variable: `const url = \`\${baseUrl}/\${brimalId}/\${stationId}/${command}\`;`,
      block: [`const baseUrl = ${quoted(a)};`, `const brimalId = ${quoted(d)};`, `const stationId = ${s};`],
    },
    java: {
      line: `String url = ${quoted(url)};`,
      variable: `String url = baseUrl + "/" + brimalId + "/" + stationId + "/${command}";`,
      block: [`String baseUrl = ${quoted(a)};`, `String brimalId = ${quoted(d)};`, `int stationId = ${s};`],
    },
    csharp: {
      line: `var url = ${quoted(url)};`,
      variable: `var url = $"{baseUrl}/{brimalId}/{stationId}/${command}";`,
      block: [`var baseUrl = ${quoted(a)};`, `var brimalId = ${quoted(d)};`, `var stationId = ${s};`],
    },
  }
  const form = forms[language]
  const textLines = text.split('\n')
  const at = textLines.indexOf(form.line)
  if (at >= 0) textLines[at] = form.variable
  const replaced = textLines.join('\n')
  const block = form.block.map((line) => `${line}\n`).join('')
  const match = importRun.exec(replaced)
  if (!match) return `${block}\n${replaced}`
  const end = match.index + match[0].length
  return `${replaced.slice(0, end)}\n${block}${replaced.slice(end)}`
}

// ---- function form ----

function exampleArguments(command: StationCommand, params: FunctionParameter[], none: string): string[] {
  const examples = new Map(exampleParameters[command])
  return params.map(({ name, default: def }) => {
    if (examples.has(name)) return valueJson(examples.get(name)!)
    if (def !== undefined) return def === 'None' ? none : def
    return name
  })
}

const stringParameters = new Set(['interpolator', 'control_points'])

/** The function form of a command; the request method plays no part. */
export function functionFormText(language: Language, command: CommandName, target: ExampleTarget): string {
  if (command === 'capture') return captureFunction(language, target)
  const { apiAddress: a, machineId: d, station: s } = target
  const params = functionParameters(command)
  switch (language) {
    case 'python': {
      const signature = ['brimal_id', 'station_id', ...params.map((p) => (p.default === undefined ? p.name : `${p.name}=${p.default}`))]
      const args = exampleArguments(command, params, 'None')
      return lines(
        'import requests',
        '',
        `API_BASE = ${quoted(a)}`,
        '',
        'def brimal_request(brimal_id, station_id, command, params=None):',
        '    url = f"{API_BASE}/{brimal_id}/{station_id}/{command}"',
        '    response = requests.get(url, params=params or {})',
        '    response.raise_for_status()',
        '    return response.json()',
        '',
        `def api_${command}(${signature.join(', ')}):`,
        '    params = {',
        params.map((p) => `        "${p.name}": ${p.name}`).join(',\n'),
        '    }',
        `    return brimal_request(brimal_id, station_id, "${command}", params)`,
        '',
        `# 示例：api_${command}(${quoted(d)}, ${s}${args.map((arg) => `, ${arg}`).join('')})`,
      )
    }
    case 'javascript': {
      const defaultOf = (p: FunctionParameter) => (p.default === 'None' ? 'null' : p.default)
      const signature = ['brimalId', 'stationId', ...params.map((p) => (p.default === undefined ? p.name : `${p.name} = ${defaultOf(p)}`))]
      const args = exampleArguments(command, params, 'null')
      return lines(
        `const API_BASE = ${quoted(a)};`,
        '',
        'async function brimalRequest(brimalId, stationId, command, params = {}) {',
        '  const url = new URL(API_BASE + "/" + brimalId + "/" + stationId + "/" + command);',
        '  for (const [key, value] of Object.entries(params)) {',
        '    if (value !== null && value !== undefined) url.searchParams.set(key, Array.isArray(value) ? value.join(",") : String(value));',
        '  }',
        '  const response = await fetch(url);',
        '  if (!response.ok) throw new Error(await response.text());',
        '  return response.json();',
        '}',
        '',
        `async function api_${command}(${signature.join(', ')}) {`,
        '  const params = {',
        params.map((p) => `    ${p.name}: ${p.name}`).join(',\n'),
        '  };',
        `  return brimalRequest(brimalId, stationId, "${command}", params);`,
        '}',
        '',
        `// 示例：await api_${command}(${quoted(d)}, ${s}${args.map((arg) => `, ${arg}`).join('')});`,
      )
    }
    case 'java': {
      const signature = [
        'String brimalId',
        'int stationId',
        ...params.map((p) => `${stringParameters.has(p.name) ? 'String' : 'double'} ${p.name}`),
      ]
      // A text parameter goes as it is (a null one is left out of the query);
      // a number as its plain decimal text: 20 as "20", 0.5 as "0.5".
      const puts = params.map((p) =>
        stringParameters.has(p.name)
          ? `        params.put("${p.name}", ${p.name});`
          : `        params.put("${p.name}", java.math.BigDecimal.valueOf(${p.name}).stripTrailingZeros().toPlainString());`,
      )
      return lines(
        'import java.net.*;',
        'import java.net.http.*;',
        'import java.nio.charset.StandardCharsets;',
        'import java.util.*;',
        '',
        'class BrimalApi {',
        `    static final String API_BASE = ${quoted(a)};`,
        '',
        '    static String brimalRequest(String brimalId, int stationId, String command, Map<String, String> params) throws Exception {',
        '        String query = params.entrySet().stream()',
        '            .filter(e -> e.getValue() != null)',
        '            .map(e -> URLEncoder.encode(e.getKey(), StandardCharsets.UTF_8) + "=" + URLEncoder.encode(e.getValue(), StandardCharsets.UTF_8))',
        '            .collect(java.util.stream.Collectors.joining("&"));',
        '        URI uri = URI.create(API_BASE + "/" + brimalId + "/" + stationId + "/" + command + (query.isEmpty() ? "" : "?" + query));',
        '        HttpRequest request = HttpRequest.newBuilder(uri).GET().build();',
        '        return HttpClient.newHttpClient().send(request, HttpResponse.BodyHandlers.ofString()).body();',
        '    }',
        '',
        `    static String api_${command}(${signature.join(', ')}) throws Exception {`,
        '        Map<String, String> params = new LinkedHashMap<>();',
        puts.join('\n'),
        `        return brimalRequest(brimalId, stationId, "${command}", params);`,
        '    }',
        '}',
      )
    }
    case 'csharp': {
      const signature = [
        'string brimalId',
        'int stationId',
        ...params.map((p) => `${stringParameters.has(p.name) ? 'string' : 'double'} ${p.name}`),
      ]
      const entries = params.map(
        (p) => `        ["${p.name}"] = Convert.ToString(${p.name}, System.Globalization.CultureInfo.InvariantCulture)!`,
      )
      return lines(
        'using System;',
        'using System.Collections.Generic;',
        'using System.Globalization;',
        'using System.Linq;',
        'using System.Net.Http;',
        'using System.Threading;',
        'using System.Threading.Tasks;',
        '',
        'static class BrimalApi',
        '{',
        `    const string API_BASE = ${quoted(a)};`,
        '    static readonly HttpClient http = new() { Timeout = Timeout.InfiniteTimeSpan };',
        '',
        '    static async Task<string> BrimalRequest(string brimalId, int stationId, string command, Dictionary<string, string> parameters)',
        '    {',
        '        var query = string.Join("&", parameters.Where(p => p.Value != null).Select(p => $"{Uri.EscapeDataString(p.Key)}={Uri.EscapeDataString(p.Value)}"));',
        '        var url = $"{API_BASE}/{brimalId}/{stationId}/{command}" + (query.Length == 0 ? "" : "?" + query);',
        '        return await http.GetStringAsync(url);',
        '    }',
        '',
        `    public static Task<string> Api_${command}(${signature.join(', ')})`,
        '    {',
        '        var parameters = new Dictionary<string, string>',
        '        {',
        entries.join(',\n'),
        '        };',
        `        return BrimalRequest(brimalId, stationId, "${command}", parameters);`,
        '    }',
        '}',
      )
    }
    case 'curl':
      return lines(
        `API_BASE=${shellQuoted(a)}`,
        '',
        `api_${command}() {`,
        '  local brimal_id="$1" station_id="$2"',
        // Positions from 10 on need braces: "$10" would be "$1" followed by 0.
        params.map((p, i) => `  local ${p.name}="$${i + 3 < 10 ? i + 3 : `{${i + 3}}`}"`).join('\n'),
        '  local -a query=()',
        params.map((p) => `  query+=(--data-urlencode "${p.name}=$${p.name}")`).join('\n'),
        `  curl -G --fail-with-body "\${API_BASE}/\${brimal_id}/\${station_id}/${command}" "\${query[@]}"`,
        '}',
        '',
        `# 用法：api_${command} ${[shellQuoted(d), String(s), ...params.map((p) => p.name)].join(' ')}`,
      )
  }
}

/** The example a command shows: its function form, or its HTTP form for the method. */
export function commandExampleText(
  language: Language,
  method: RequestMethod,
  command: CommandName,
  form: 'http' | 'function',
  target: ExampleTarget,
): string {
  return form === 'function' ? functionFormText(language, command, target) : httpFormText(language, method, command, target)
}

// ---- stream examples ----

/** A short reading loop for a live-stream address; the same for both forms and methods. */
export function streamExampleText(language: Language, address: string): string {
  switch (language) {
    case 'python':
      return lines(
        'import cv2',
        '',
        `url = ${quoted(address)}`,
        'stream = cv2.VideoCapture(url)',
        '',
        'while True:',
        '    ok, frame = stream.read()',
        '    if not ok:',
        '        break',
        '    # frame 是 OpenCV BGR 图像，可直接进行 OCR 或视觉识别',
        '    print(frame.shape)',
        '',
        'stream.release()',
      )
    case 'javascript':
      return lines(
        'const image = document.createElement("img");',
        `image.src = ${quoted(address)};`,
        'image.alt = "Brimal MJPEG stream";',
        'document.body.appendChild(image);',
      )
    case 'java':
      return lines(
        'import org.opencv.core.Mat;',
        'import org.opencv.videoio.VideoCapture;',
        '',
        `VideoCapture stream = new VideoCapture(${quoted(address)});`,
        'Mat frame = new Mat();',
        'while (stream.read(frame)) {',
        '    System.out.println(frame.width() + "x" + frame.height());',
        '}',
        'stream.release();',
      )
    case 'csharp':
      return lines(
        'using System;',
        'using OpenCvSharp;',
        '',
        `using var stream = new VideoCapture(${quoted(address)});`,
        'using var frame = new Mat();',
        'while (stream.Read(frame))',
        '{',
        '    Console.WriteLine($"{frame.Width}x{frame.Height}");',
        '}',
      )
    case 'curl':
      return `curl --fail-with-body ${shellQuoted(address)} -o stream.mjpeg`
  }
}
