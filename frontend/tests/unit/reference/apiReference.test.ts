import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { type App, createApp, h, nextTick, reactive } from 'vue'
import type { MachineEntry } from '../../../src/model/machines'
import ApiReference from '../../../src/reference/ApiReference.vue'
import { commandNames } from '../../../src/reference/exampleCode'

function machine(id: string, stations: number[]): MachineEntry {
  return {
    id,
    shortId: id.slice(-4),
    name: '',
    displayName: id.slice(-4),
    port: '/dev/ttyACM0',
    connected: true,
    stations: stations.map((s) => ({ id: s, width: 1080, height: 2400 })),
  } as unknown as MachineEntry
}

interface Mounted {
  root: HTMLElement
  props: { device?: MachineEntry; apiAddress: string; appVersion: string }
  closed: () => number
  unmount: () => void
}

let mounted: App[] = []

function mount(device?: MachineEntry, apiAddress = 'http://127.0.0.1:9099'): Mounted {
  const root = document.createElement('div')
  document.body.appendChild(root)
  const props = reactive({ device, apiAddress, appVersion: '1.1.0' })
  let closes = 0
  const app = createApp({ render: () => h(ApiReference, { ...props, onClose: () => closes++ }) })
  app.mount(root)
  mounted.push(app)
  return {
    root,
    props,
    closed: () => closes,
    unmount: () => {
      app.unmount()
      root.remove()
      mounted = mounted.filter((a) => a !== app)
    },
  }
}

function code(root: HTMLElement, command: string): string {
  return root.querySelector(`[data-command="${command}"] pre`)!.textContent!
}

function streamCode(root: HTMLElement, id: string): string {
  return root.querySelector(`[data-stream="${id}"] pre`)!.textContent!
}

function tab(root: HTMLElement, list: string, label: string): HTMLButtonElement {
  const tabs = root.querySelector(`[role="tablist"][aria-label="${list}"]`)!
  return [...tabs.querySelectorAll('button')].find((b) => b.textContent!.trim() === label)!
}

async function click(element: Element): Promise<void> {
  ;(element as HTMLElement).click()
  await nextTick()
}

const writeText = vi.fn<(text: string) => Promise<void>>()

beforeEach(() => {
  writeText.mockReset()
  writeText.mockResolvedValue(undefined)
  Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true })
})

afterEach(() => {
  for (const app of mounted) app.unmount()
  mounted = []
  document.body.innerHTML = ''
  vi.useRealTimers()
})

describe('example values', () => {
  it.each([
    ['no machine', undefined, 'YOUR_BRIMAL_ID', 1],
    ['a machine without stations', machine('BR00000001', []), 'BR00000001', 1],
    ['a machine with stations', machine('BR1A2B3C', [4, 5]), 'BR1A2B3C', 4],
  ])('%s', (_what, device, id, station) => {
    const { root } = mount(device)
    for (const command of commandNames) {
      expect(code(root, command)).toContain(`"${id}"`)
    }
    expect(code(root, 'status')).toContain(`station_id = ${station}`)
    const addresses = [...root.querySelectorAll('[data-stream] .signature')].map((e) => e.textContent)
    expect(addresses).toEqual([
      `http://127.0.0.1:9099/${id}/${station}/stream.mjpeg`,
      `http://127.0.0.1:9099/${id}/${station}/stream.mjpeg?mode=rectified&fps=30`,
      `http://127.0.0.1:9099/${id}/${station}/stream.mjpeg?mode=rectified&format=png&native=1&fps=20`,
      `http://127.0.0.1:9099/${id}/camera/stream.mjpeg?fps=30`,
    ])
  })

  it('follow a refreshed machine list and address while open', async () => {
    const { root, props } = mount(machine('BR1A2B3C', [2]))
    props.device = machine('BR9F8E7D', [7])
    props.apiAddress = 'http://localhost:9099'
    await nextTick()
    expect(code(root, 'click')).toContain('base_url = "http://localhost:9099"\nbrimal_id = "BR9F8E7D"\nstation_id = 7')
  })
})

describe('layout', () => {
  it('navigation lists the commands with the stream group after capture', () => {
    const { root } = mount()
    const links = [...root.querySelectorAll('nav a')].map((a) => [a.textContent!.trim(), a.getAttribute('href')])
    expect(links).toEqual([
      ['状态查询', '#api-status'],
      ['工位截图', '#api-capture'],
      ['视频流', '#api-streams'],
      ['工位增强流', '#api-station-enhanced-stream'],
      ['工位高速透视流', '#api-station-rectified-stream'],
      ['工位无损原图流', '#api-station-lossless-stream'],
      ['原始摄像头流', '#api-raw-camera-stream'],
      ['单击', '#api-click'],
      ['双击', '#api-double_click'],
      ['滑动', '#api-slide'],
      ['移动', '#api-move'],
      ['按下', '#api-down'],
      ['抬起', '#api-up'],
      ['获取控制锁', '#api-acquire_lock'],
      ['释放控制锁', '#api-release_lock'],
    ])
    // Every link leads somewhere.
    for (const [, href] of links) expect(root.querySelector(href!), href!).not.toBeNull()
    const ids = [...root.querySelectorAll('.reference-content [id]')].map((e) => e.id)
    expect(ids.indexOf('api-streams')).toBe(ids.indexOf('api-capture') + 1)
  })

  it('terms of each command in order, and of each stream', () => {
    const { root } = mount()
    const terms = (selector: string) => [...root.querySelectorAll(`${selector} dt`)].map((e) => e.textContent)
    expect(terms('[data-command="status"]')).toEqual([])
    expect(terms('[data-command="click"]')).toEqual(['x, y', 'dur', 'count', 'interval', 'token'])
    expect(terms('[data-command="slide"]')).toEqual(['x, y', 'x1, y1', 'dur', 'interpolator', 'control_points', 'token'])
    expect(terms('[data-command="capture"]')).toEqual(['返回值', '前提', 'home（可选）', 'queue_timeout（可选）'])
    expect(terms('[data-stream="station-enhanced-stream"]')).toEqual(['fps', 'format', 'quality', 'native', 'mode', '增强覆盖', '硬件参数'])
    expect(terms('[data-stream="station-lossless-stream"]')).toEqual(['fps', 'format', 'native', 'mode', '硬件参数'])
    expect(terms('[data-stream="raw-camera-stream"]')).toEqual(['fps', 'format', 'quality', '硬件参数'])
  })

  it('the back button asks to close', async () => {
    const m = mount()
    await click(m.root.querySelector('button.back')!)
    expect(m.closed()).toBe(1)
  })
})

describe('choices', () => {
  it('the function form of one command survives a change of language; the others stay HTTP', async () => {
    const { root } = mount(machine('BR1A2B3C', [1]))
    await click(tab(root, 'click 调用方式', '函数封装'))
    expect(code(root, 'click')).toContain('def api_click(')
    await click(tab(root, '编程语言', 'JavaScript'))
    expect(code(root, 'click')).toContain('async function api_click(')
    expect(code(root, 'double_click')).toContain('const url = `${baseUrl}/${brimalId}/${stationId}/double_click`;')
    expect(tab(root, 'click 调用方式', '函数封装').getAttribute('aria-selected')).toBe('true')
    expect(tab(root, 'slide 调用方式', 'HTTP 请求').getAttribute('aria-selected')).toBe('true')
  })

  it('GET changes the HTTP forms but capture, and neither function forms nor streams', async () => {
    const { root } = mount(machine('BR1A2B3C', [1]))
    await click(tab(root, 'move 调用方式', '函数封装'))
    const before = Object.fromEntries(commandNames.map((c) => [c, code(root, c)]))
    const streamBefore = streamCode(root, 'raw-camera-stream')
    await click(tab(root, 'HTTP 方法', 'GET 查询参数'))
    for (const command of commandNames) {
      if (command === 'capture' || command === 'move') expect(code(root, command), command).toBe(before[command])
      else expect(code(root, command), command).not.toBe(before[command])
    }
    expect(streamCode(root, 'raw-camera-stream')).toBe(streamBefore)
  })

  it('reopening starts again with Python, POST and the HTTP form', async () => {
    const first = mount()
    await click(tab(first.root, '编程语言', 'Java'))
    await click(tab(first.root, 'HTTP 方法', 'GET 查询参数'))
    await click(tab(first.root, 'up 调用方式', '函数封装'))
    first.unmount()
    const { root } = mount()
    expect(tab(root, '编程语言', 'Python').getAttribute('aria-selected')).toBe('true')
    expect(tab(root, 'HTTP 方法', 'POST JSON').getAttribute('aria-selected')).toBe('true')
    expect(code(root, 'up')).toContain('response = requests.post(url, json=data)')
  })
})

describe('copy', () => {
  const button = (root: HTMLElement, title: string) => root.querySelector<HTMLButtonElement>(`button[title="${title}"]`)!
  const checked = (root: HTMLElement) =>
    [...root.querySelectorAll('button.copy')].filter((b) => b.querySelector('.lucide-check')).map((b) => b.getAttribute('title'))

  it('writes the shown text and marks the button for 1200 ms; a second copy takes the mark', async () => {
    vi.useFakeTimers()
    const { root } = mount()
    await click(button(root, '复制 click 示例'))
    await vi.advanceTimersByTimeAsync(0)
    expect(writeText).toHaveBeenLastCalledWith(code(root, 'click'))
    expect(checked(root)).toEqual(['复制 click 示例'])

    await vi.advanceTimersByTimeAsync(700)
    await click(button(root, '复制 原始摄像头流 示例'))
    await vi.advanceTimersByTimeAsync(0)
    expect(writeText).toHaveBeenLastCalledWith(streamCode(root, 'raw-camera-stream'))
    expect(checked(root)).toEqual(['复制 原始摄像头流 示例'])

    // The first copy's 1200 ms pass; the second's mark stays until its own end.
    await vi.advanceTimersByTimeAsync(1100)
    expect(checked(root)).toEqual(['复制 原始摄像头流 示例'])
    await vi.advanceTimersByTimeAsync(100)
    expect(checked(root)).toEqual([])
  })

  it('a failed write sets no mark', async () => {
    const { root } = mount()
    const failure = new Error('denied')
    writeText.mockRejectedValueOnce(failure)
    const errors: unknown[] = []
    const app = mounted[0]
    app.config.errorHandler = (error) => errors.push(error)
    await click(button(root, '复制 status 示例'))
    await new Promise((r) => setTimeout(r, 0))
    expect(checked(root)).toEqual([])
    expect(errors).toEqual([failure])
  })
})
