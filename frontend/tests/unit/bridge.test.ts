import { afterEach, describe, expect, it, vi } from 'vitest'
import * as bridge from '../../src/bridge'
import { fakeRuntime, inject } from './helpers'

afterEach(() => inject(undefined))

/** A runtime whose EventsOn keeps its subscribers, so a test can deliver. */
function eventRuntime() {
  const subscribers = new Map<string, Set<(data: unknown) => void>>()
  const runtime = fakeRuntime({
    EventsOn: vi.fn((name: string, callback: (data: unknown) => void) => {
      if (!subscribers.has(name)) subscribers.set(name, new Set())
      subscribers.get(name)!.add(callback)
      return () => subscribers.get(name)!.delete(callback)
    }),
  })
  const emit = (name: string, data: unknown) => [...(subscribers.get(name) ?? [])].forEach((cb) => cb(data))
  const count = (name: string) => subscribers.get(name)?.size ?? 0
  return { runtime, emit, count }
}

describe('bound calls', () => {
  it('passes the arguments and the object as `this`, and resolves with the result', async () => {
    const App = {
      prefix: 'ok:',
      RenameDevice: vi.fn(async function (this: { prefix: string }, id: unknown, name: unknown) {
        return `${this.prefix}${id}/${name}`
      }),
    }
    inject({ App: App as never })
    await expect(bridge.app.renameDevice('A1B2', '工位机')).resolves.toBe('ok:A1B2/工位机')
    expect(App.RenameDevice).toHaveBeenCalledWith('A1B2', '工位机')
  })

  it.each([
    { name: 'a text', reason: '修改名称失败: 名称为空', message: '修改名称失败: 名称为空' },
    { name: 'an Error', reason: new Error('设备响应超时'), message: '设备响应超时' },
  ])('a failure with $name rejects with an Error of that text', async ({ reason, message }) => {
    inject({ App: { HomeDevice: () => Promise.reject(reason) } })
    const failure = await bridge.app.homeDevice('A1').catch((e: unknown) => e)
    expect(failure).toBeInstanceOf(Error)
    expect(String(failure)).toBe(`Error: ${message}`)
  })

  it.each([
    { name: 'no bridge', injected: undefined },
    { name: 'object absent', injected: { PreviewApp: {} } },
    { name: 'method absent', injected: { App: {} } },
  ])('$name: the method is missing and a call rejects without reaching anything', async ({ injected }) => {
    inject(injected as never)
    expect(bridge.app.offers.openStationPreview).toBe(false)
    await expect(bridge.app.openStationPreview('A1', 1, 2, 3)).rejects.toThrow('App.OpenStationPreview is not bound')
  })

  it('reads the injected object at each call', async () => {
    expect(bridge.isBound('App')).toBe(false)
    expect(bridge.app.bound).toBe(false)
    inject({ App: { GetAppStatus: async () => ({ apiAddress: 'x', version: '1.1.0' }) } })
    expect(bridge.isBound('App')).toBe(true)
    expect(bridge.app.bound).toBe(true)
    expect(bridge.app.offers.getAppStatus).toBe(true)
    await expect(bridge.app.getAppStatus()).resolves.toEqual({ apiAddress: 'x', version: '1.1.0' })
  })

  it.each([
    { name: 'App', facade: bridge.app },
    { name: 'PreviewApp', facade: bridge.previewApp },
    { name: 'PreviewWallApp', facade: bridge.previewWallApp },
  ] as const)('the $name facade calls each bound method under its lowerCamel name', async ({ name, facade }) => {
    const methods = bridge.BOUND_METHODS[name]
    const object = Object.fromEntries(methods.map((method) => [method, vi.fn(async (...args: unknown[]) => [method, ...args])]))
    inject({ [name]: object })
    for (const method of methods) {
      const call = (facade as unknown as Record<string, (...args: unknown[]) => Promise<unknown>>)[method.charAt(0).toLowerCase() + method.slice(1)]
      await expect(call('a', 2)).resolves.toEqual([method, 'a', 2])
    }
  })
})

describe('event subscription', () => {
  it.each([
    { maxCalls: -1, delivered: [1, 2, 3, 4] },
    { maxCalls: 1, delivered: [1] },
    { maxCalls: 3, delivered: [1, 2, 3] },
    { maxCalls: 0, delivered: [] },
  ])('at most $maxCalls deliveries', ({ maxCalls, delivered }) => {
    const { runtime, emit, count } = eventRuntime()
    inject({ runtime })
    const got: unknown[] = []
    bridge.eventsOn('camera:capture', (data) => got.push(data), maxCalls)
    for (const n of [1, 2, 3, 4]) emit('camera:capture', n)
    expect(got).toEqual(delivered)
    // A limited subscription ends itself at the shell once used up.
    expect(count('camera:capture')).toBe(maxCalls === -1 ? 1 : 0)
  })

  it('the returned function ends the subscription, once, leaving others', () => {
    const { runtime, emit } = eventRuntime()
    inject({ runtime })
    const first: unknown[] = []
    const second: unknown[] = []
    const off = bridge.eventsOn('camera:capture', (d) => first.push(d))
    bridge.eventsOn('camera:capture', (d) => second.push(d))
    bridge.eventsOn('other', () => first.push('wrong event'))
    emit('camera:capture', 'a')
    off()
    off()
    emit('camera:capture', 'b')
    expect(first).toEqual(['a'])
    expect(second).toEqual(['a', 'b'])
  })

  it('without a shell nothing is subscribed and ending is harmless', () => {
    const off = bridge.eventsOn('camera:capture', () => {})
    expect(() => off()).not.toThrow()
  })
})

describe('window operations', () => {
  it('forward to the runtime with their arguments', async () => {
    const runtime = fakeRuntime({
      WindowGetPosition: vi.fn(async () => ({ x: 10, y: 20 })),
      Screens: vi.fn(async () => [{ isCurrent: true, isPrimary: false, size: { width: 1920, height: 1080 } }]),
    })
    inject({ runtime })
    await bridge.windowSetAlwaysOnTop(true)
    await bridge.windowCenter()
    await bridge.windowSetSize(439, 950)
    await bridge.windowSetPosition(-5, 7)
    await bridge.quit()
    await bridge.reportMounted('preview')
    expect(runtime.WindowSetAlwaysOnTop).toHaveBeenCalledWith(true)
    expect(runtime.WindowCenter).toHaveBeenCalledTimes(1)
    expect(runtime.WindowSetSize).toHaveBeenCalledWith(439, 950)
    expect(runtime.WindowSetPosition).toHaveBeenCalledWith(-5, 7)
    expect(runtime.Quit).toHaveBeenCalledTimes(1)
    expect(runtime.PageMounted).toHaveBeenCalledWith('preview')
    await expect(bridge.windowGetPosition()).resolves.toEqual({ x: 10, y: 20 })
    await expect(bridge.screens()).resolves.toEqual([
      { isCurrent: true, isPrimary: false, size: { width: 1920, height: 1080 } },
    ])
  })

  it('a failing operation rejects with an Error', async () => {
    inject({ runtime: fakeRuntime({ Screens: () => Promise.reject('no display') }) })
    await expect(bridge.screens()).rejects.toThrow(new Error('no display'))
  })

  it('without a shell: the ones without a result do nothing, the others fail', async () => {
    await expect(bridge.windowSetSize(1, 1)).resolves.toBeUndefined()
    await expect(bridge.quit()).resolves.toBeUndefined()
    await expect(bridge.reportMounted('console')).resolves.toBeUndefined()
    await expect(bridge.windowGetPosition()).rejects.toThrow('desktop runtime is not available')
    await expect(bridge.screens()).rejects.toThrow('desktop runtime is not available')
  })
})
