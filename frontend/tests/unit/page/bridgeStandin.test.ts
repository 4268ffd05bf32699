// @vitest-environment node
// The stand-in bridge script run in a fresh document, with fetch and
// EventSource replaced by fakes of the gateway's /call and /events.
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { JSDOM, VirtualConsole } from 'jsdom'
import { describe, expect, it, vi } from 'vitest'

const standin = readFileSync(fileURLToPath(new URL('../../../standin/bridge-standin.js', import.meta.url)), 'utf8')

interface Reply {
  status?: number
  body: unknown
}

class FakeEventSource {
  static instances: FakeEventSource[] = []
  listeners = new Map<string, ((event: { data: string }) => void)[]>()
  constructor(public url: string) {
    FakeEventSource.instances.push(this)
  }
  addEventListener(name: string, listener: (event: { data: string }) => void) {
    this.listeners.set(name, [...(this.listeners.get(name) ?? []), listener])
  }
  fire(name: string, data: string) {
    for (const listener of this.listeners.get(name) ?? []) listener({ data })
  }
}

function loadStandin(attributes: string, answer: (request: { object: string; method: string; args: unknown[] }) => Reply) {
  const dom = new JSDOM('<!doctype html><html><head></head><body></body></html>', {
    runScripts: 'dangerously',
    virtualConsole: new VirtualConsole(),
  })
  const requests: { url: string; body: unknown }[] = []
  const win = dom.window as unknown as Record<string, unknown>
  win.fetch = vi.fn(async (url: string, init: { body: string }) => {
    const body = JSON.parse(init.body)
    requests.push({ url, body })
    const reply = answer(body)
    return { status: reply.status ?? 200, json: async () => reply.body }
  })
  FakeEventSource.instances = []
  win.EventSource = FakeEventSource
  const script = dom.window.document.createElement('script')
  for (const [, name, value] of attributes.matchAll(/([\w-]+)="([^"]*)"/g)) script.setAttribute(name, value)
  script.textContent = standin
  dom.window.document.head.appendChild(script)
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  return { brimal: win.brimal as any, standin: win.__brimalStandin as any, requests }
}

const status = { apiAddress: 'http://127.0.0.1:9099', version: '1.1.0' }

describe('stand-in bound calls', () => {
  it('posts object, method and arguments to /call', async () => {
    const { brimal, requests } = loadStandin('', () => ({ body: { result: null } }))
    await expect(brimal.App.OpenStationPreview('A1B2', 3, 1080, 2340)).resolves.toBeNull()
    expect(requests).toEqual([
      { url: '/call', body: { object: 'App', method: 'OpenStationPreview', args: ['A1B2', 3, 1080, 2340] } },
    ])
  })

  it.each([
    { name: 'no address given', attributes: '', expected: status },
    {
      name: 'data-api-address',
      attributes: 'data-api-address="http://127.0.0.1:41234"',
      expected: { apiAddress: 'http://127.0.0.1:41234', version: '1.1.0' },
    },
  ])('apiAddress in a result: $name', async ({ attributes, expected }) => {
    const { brimal } = loadStandin(attributes, () => ({ body: { result: status } }))
    await expect(brimal.App.GetAppStatus()).resolves.toEqual(expected)
  })

  it('replaces apiAddress at any depth and leaves everything else', async () => {
    const result = {
      list: [{ apiAddress: 'http://127.0.0.1:9099', n: 1 }, 'apiAddress', null],
      nested: { config: { apiAddress: 'x', deviceId: 'A1' } },
      apiAddress: 7,
    }
    const { brimal } = loadStandin('data-api-address="http://127.0.0.1:5000"', () => ({ body: { result } }))
    await expect(brimal.App.Anything()).resolves.toEqual({
      list: [{ apiAddress: 'http://127.0.0.1:5000', n: 1 }, 'apiAddress', null],
      nested: { config: { apiAddress: 'http://127.0.0.1:5000', deviceId: 'A1' } },
      apiAddress: 7,
    })
  })

  it.each([
    { name: 'method failed (200)', reply: { body: { error: '修改名称失败: 名称为空' } }, message: '修改名称失败: 名称为空' },
    { name: 'bad call (400)', reply: { status: 400, body: { error: 'unknown method App.Nope' } }, message: 'unknown method App.Nope' },
    { name: 'not JSON', reply: { status: 502, body: undefined }, message: 'bridge gateway answered 502 without JSON' },
  ])('$name rejects with an Error of the text', async ({ reply, message }) => {
    const { brimal } = loadStandin('', () =>
      reply.body === undefined ? { status: reply.status, body: Promise.reject(new Error('parse')) } : reply,
    )
    const failure = await brimal.App.RenameDevice('A1', '').catch((e: unknown) => e)
    expect(String(failure)).toBe(`Error: ${message}`)
  })

  it.each([
    { attributes: '', bound: ['App'] },
    { attributes: 'data-objects="PreviewApp"', bound: ['PreviewApp'] },
    { attributes: 'data-objects="App, PreviewWallApp"', bound: ['App', 'PreviewWallApp'] },
  ])('binds $bound', ({ attributes, bound }) => {
    const { brimal } = loadStandin(attributes, () => ({ body: { result: null } }))
    expect(Object.keys(brimal).filter((k) => k !== 'runtime').sort()).toEqual(bound)
    // Never taken for a promise by `await`.
    expect(brimal[bound[0]].then).toBeUndefined()
  })
})

describe('stand-in events and window operations', () => {
  it('opens /events at the first subscription and delivers JSON values until ended', () => {
    const { brimal } = loadStandin('', () => ({ body: { result: null } }))
    expect(FakeEventSource.instances).toHaveLength(0)
    const got: unknown[] = []
    const off = brimal.runtime.EventsOn('camera:capture', (d: unknown) => got.push(d))
    brimal.runtime.EventsOn('camera:capture', (d: unknown) => got.push(['second', d]))
    expect(FakeEventSource.instances.map((s) => s.url)).toEqual(['/events'])
    const source = FakeEventSource.instances[0]
    source.fire('camera:capture', '{"requestId":"capture-1","deviceId":"A1"}')
    off()
    source.fire('camera:capture', '"after"')
    source.fire('camera:capture', 'not json')
    expect(got).toEqual([
      { requestId: 'capture-1', deviceId: 'A1' },
      ['second', { requestId: 'capture-1', deviceId: 'A1' }],
      ['second', 'after'],
    ])
  })

  it('window operations do nothing but are recorded', async () => {
    const { brimal, standin, requests } = loadStandin('', () => ({ body: { result: null } }))
    await brimal.runtime.WindowSetSize(439, 950)
    await brimal.runtime.PageMounted('console')
    const screens = await brimal.runtime.Screens()
    expect(screens).toHaveLength(1)
    expect(screens[0]).toMatchObject({ isCurrent: true, isPrimary: true })
    expect(standin.runtimeCalls).toEqual([
      { op: 'WindowSetSize', args: [439, 950] },
      { op: 'PageMounted', args: ['console'] },
      { op: 'Screens', args: [] },
    ])
    expect(requests).toEqual([])
  })
})
