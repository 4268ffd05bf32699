import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { useStationPreview } from '../../../src/preview/useStationPreview'
import { fakeRuntime, inject } from '../helpers'

const config = { apiAddress: 'http://127.0.0.1:9099', deviceId: 'A1', stationId: 3, width: 1080, height: 2340, windowTitle: 'Brimal 工位预览 - 工位 3' }

function bind(screens = [{ isCurrent: true, isPrimary: true, size: { width: 1920, height: 1080 } }]) {
  const runtime = fakeRuntime({ Screens: vi.fn(async () => screens) })
  inject({ PreviewApp: { GetPreviewConfig: async () => config }, runtime })
  return runtime
}

async function started() {
  const preview = useStationPreview()
  await preview.start()
  return preview
}

beforeEach(() => vi.useFakeTimers())
afterEach(() => {
  vi.useRealTimers()
  inject(undefined)
})

describe('station preview', () => {
  it('without PreviewApp shows the failure notice, and its retry an empty window', async () => {
    inject({ runtime: fakeRuntime() })
    const preview = await started()
    expect([preview.loading.value, preview.failed.value]).toEqual([false, true])
    preview.retry()
    expect(preview.loading.value).toBe(true)
    await vi.advanceTimersByTimeAsync(2749)
    expect(preview.loading.value).toBe(true)
    await vi.advanceTimersByTimeAsync(1)
    expect([preview.loading.value, preview.failed.value, preview.src.value]).toEqual([false, false, ''])
  })

  it('fits the window, centres it on the next turn, then connects after 250 ms', async () => {
    const runtime = bind()
    const preview = await started()
    expect(runtime.WindowSetSize).toHaveBeenCalledWith(439, 950)
    expect(document.title).toBe(config.windowTitle)
    await vi.advanceTimersByTimeAsync(0)
    expect(runtime.WindowCenter).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(249)
    expect(preview.src.value).toBe('')
    await vi.advanceTimersByTimeAsync(1)
    expect(preview.src.value).toMatch(/\/A1\/3\/stream\.mjpeg\?mode=enhanced&format=png&native=1&fps=15&preview=\d+$/)
  })

  it('still connects when the screens cannot be listed', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const runtime = fakeRuntime({ Screens: vi.fn(async () => Promise.reject(new Error('no display'))) })
    inject({ PreviewApp: { GetPreviewConfig: async () => config }, runtime })
    const preview = await started()
    expect(error).toHaveBeenCalledWith('Preview fit-to-screen failed', expect.any(Error))
    expect(runtime.WindowSetSize).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(250)
    expect(preview.src.value).not.toBe('')
    error.mockRestore()
  })

  it('switches mode after 700 ms with the mode’s address, and ignores the shown mode', async () => {
    bind()
    const preview = await started()
    await vi.advanceTimersByTimeAsync(250)
    preview.onLoaded()
    const shown = preview.src.value
    preview.chooseMode('enhanced')
    expect(preview.src.value).toBe(shown)
    preview.chooseMode('original')
    expect(preview.src.value).toBe('')
    await vi.advanceTimersByTimeAsync(699)
    expect(preview.src.value).toBe('')
    await vi.advanceTimersByTimeAsync(1)
    expect(preview.src.value).toMatch(/\/A1\/3\/stream\.mjpeg\?mode=rectified&format=png&native=1&fps=20&preview=/)
  })

  it('lets only the last of quick retries set an address', async () => {
    bind()
    const preview = await started()
    const addresses: string[] = []
    const { watch } = await import('vue')
    watch(preview.src, (value) => value && addresses.push(value), { flush: 'sync' })
    for (let i = 0; i < 4; i++) {
      preview.retry()
      await vi.advanceTimersByTimeAsync(100)
    }
    await vi.advanceTimersByTimeAsync(1000)
    expect(addresses).toHaveLength(1)
  })

  it('retries failures after 700, 1400, 2800 and 5000 ms (plus 250), and a frame resets the count', async () => {
    bind()
    const preview = await started()
    await vi.advanceTimersByTimeAsync(250)
    for (const delay of [700, 1400, 2800, 5000, 5000]) {
      preview.onError()
      expect([preview.failed.value, preview.src.value]).toEqual([true, ''])
      await vi.advanceTimersByTimeAsync(delay + 249)
      expect(preview.src.value).toBe('')
      await vi.advanceTimersByTimeAsync(1)
      expect(preview.src.value).not.toBe('')
    }
    preview.onLoaded()
    preview.onError()
    await vi.advanceTimersByTimeAsync(950)
    expect(preview.src.value).not.toBe('')
  })

  // Left while its configuration is read, or while the window is fitted:
  // nothing connects and no timer is left behind.
  it.each([
    ['its configuration is read', 'GetPreviewConfig'],
    ['the screens are listed', 'Screens'],
  ] as const)('left while %s, starts nothing', async (_name, slow) => {
    let answer!: () => void
    const later = <T,>(value: T) => new Promise<T>((done) => (answer = () => done(value)))
    const screens = [{ isCurrent: true, isPrimary: true, size: { width: 1920, height: 1080 } }]
    const runtime = fakeRuntime({ Screens: vi.fn(async () => (slow === 'Screens' ? later(screens) : screens)) })
    inject({ PreviewApp: { GetPreviewConfig: async () => (slow === 'GetPreviewConfig' ? later(config) : config) }, runtime })
    const preview = useStationPreview()
    const starting = preview.start()
    await vi.advanceTimersByTimeAsync(0)
    preview.stop()
    answer()
    await starting
    await vi.advanceTimersByTimeAsync(10_000)
    expect(preview.src.value).toBe('')
    expect(vi.getTimerCount()).toBe(0)
  })

  it('a retry click while a retry is pending replaces it', async () => {
    bind()
    const preview = await started()
    await vi.advanceTimersByTimeAsync(250)
    preview.onError()
    preview.retry()
    await vi.advanceTimersByTimeAsync(250)
    const address = preview.src.value
    expect(address).not.toBe('')
    await vi.advanceTimersByTimeAsync(5000)
    expect(preview.src.value).toBe(address)
  })
})
