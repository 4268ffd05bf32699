import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, nextTick } from 'vue'
import PreviewWall from '../../../src/preview/PreviewWall.vue'
import { fakeRuntime, inject } from '../helpers'

const stations = Array.from({ length: 6 }, (_, i) => ({ id: i + 1, width: 1080, height: 2340 }))

function mountWall() {
  const host = document.createElement('div')
  document.body.append(host)
  const app = createApp(PreviewWall)
  app.mount(host)
  return { host, unmount: () => app.unmount() }
}

const sources = (host: HTMLElement) => [...host.querySelectorAll('img')].map((img) => img.getAttribute('src') ?? '')

beforeEach(() => vi.useFakeTimers())
afterEach(() => {
  vi.useRealTimers()
  inject(undefined)
})

describe('preview wall', () => {
  it('starts tile i after i x 140 ms, alternating host names', async () => {
    inject({ PreviewWallApp: { GetPreviewWallConfig: async () => ({ apiAddress: 'http://127.0.0.1:9099', deviceId: 'A1', stations }) }, runtime: fakeRuntime() })
    const { host, unmount } = mountWall()
    await vi.advanceTimersByTimeAsync(0)
    expect(sources(host)).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(699)
    expect(sources(host)).toHaveLength(5)
    await vi.advanceTimersByTimeAsync(1)
    const all = sources(host)
    expect(all).toHaveLength(6)
    expect(all.map((s) => new URL(s).hostname)).toEqual(['127.0.0.1', 'localhost', '127.0.0.1', 'localhost', '127.0.0.1', 'localhost'])
    expect(all.map((s) => new URL(s).pathname)).toEqual(stations.map((s) => `/A1/${s.id}/stream.mjpeg`))
    unmount()
  })

  it('recomputes the grid on a resize', async () => {
    inject({ PreviewWallApp: { GetPreviewWallConfig: async () => ({ apiAddress: 'http://127.0.0.1:9099', deviceId: 'A1', stations: stations.slice(0, 4) }) }, runtime: fakeRuntime() })
    Object.assign(window, { innerWidth: 1920, innerHeight: 1080 })
    window.dispatchEvent(new Event('resize'))
    const { host, unmount } = mountWall()
    await vi.advanceTimersByTimeAsync(0)
    const wall = host.querySelector<HTMLElement>('.preview-wall')!
    expect([wall.dataset.columns, wall.dataset.rows]).toEqual(['4', '1'])
    Object.assign(window, { innerWidth: 1080, innerHeight: 2340 })
    window.dispatchEvent(new Event('resize'))
    await nextTick()
    expect([wall.dataset.columns, wall.dataset.rows]).toEqual(['2', '2'])
    unmount()
  })

  it('left while its configuration is read, starts no tile and no timer', async () => {
    let answer!: () => void
    const config = { apiAddress: 'http://127.0.0.1:9099', deviceId: 'A1', stations }
    inject({ PreviewWallApp: { GetPreviewWallConfig: () => new Promise((done) => (answer = () => done(config))) }, runtime: fakeRuntime() })
    const { unmount } = mountWall()
    await vi.advanceTimersByTimeAsync(0)
    unmount()
    answer()
    await vi.advanceTimersByTimeAsync(0)
    expect(vi.getTimerCount()).toBe(0)
  })

  it('without PreviewWallApp shows no tiles', async () => {
    inject({ runtime: fakeRuntime() })
    const { host, unmount } = mountWall()
    await vi.advanceTimersByTimeAsync(1000)
    expect(host.querySelectorAll('.wall-tile')).toHaveLength(0)
    unmount()
  })
})
