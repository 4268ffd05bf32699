import { afterEach, describe, expect, it, vi } from 'vitest'
import { nextTick, ref } from 'vue'
import { useFinalPreview } from '../../../src/calibration/useFinalPreview'
import { captureCurrentFrame } from '../../../src/calibration/currentFrame'
import { useStationSettings } from '../../../src/calibration/useStationSettings'
import type { CameraCrop } from '../../../src/imaging/cameraRecords'
import { inject } from '../helpers'

vi.mock('../../../src/calibration/stillCapture', () => ({ renderStillCapture: vi.fn(async () => 'data:image/png;base64,U1RJTEw=') }))
vi.mock('../../../src/imaging/exposureMetering', async (original) => ({
  ...(await original<typeof import('../../../src/imaging/exposureMetering')>()),
  autoMeterExposure: vi.fn(async () => ({ supported: true, adjusted: meteringAdjusts, p90: 0.5, clipped: 0 })),
}))
let meteringAdjusts = false

afterEach(() => inject(undefined))

function preview(reply: () => Response, over: { saved?: boolean; canPreview?: boolean } = {}) {
  const fetcher = vi.fn(async () => reply())
  const save = vi.fn(() => true)
  const p = useFinalPreview({
    apiAddress: () => 'http://127.0.0.1:9099/',
    machineId: () => 'BR 1',
    stationId: () => 3,
    saved: () => over.saved ?? true,
    canPreview: () => over.canPreview ?? true,
    save,
    afterSave: async () => {},
    fetch: fetcher as unknown as typeof fetch,
  })
  return { p, fetcher, save }
}

describe('final preview', () => {
  it.each([
    ['a JSON failure gives its message', () => new Response('{"message":"设备响应超时","ok":false}', { status: 503, headers: { 'Content-Type': 'application/json; charset=utf-8' } }), '设备响应超时'],
    ['a text failure gives its text', () => new Response('gateway down', { status: 502, headers: { 'Content-Type': 'text/plain' } }), 'gateway down'],
    ['an empty failure gives the status', () => new Response('', { status: 404 }), '截图 API 返回 HTTP 404'],
    ['a JSON failure without a message gives the status', () => new Response('{"ok":false}', { status: 500, headers: { 'Content-Type': 'application/json' } }), '截图 API 返回 HTTP 500'],
    ['a reply that is not an image', () => new Response('{"ok":true}', { status: 200, headers: { 'Content-Type': 'application/json' } }), '截图 API 未返回图片'],
  ])('%s', async (_, reply, error) => {
    const { p } = preview(reply)
    await p.start()
    expect(p.error.value).toBe(error)
    expect(p.image.value).toBe('')
    expect(p.busy.value).toBe(false)
  })

  it('asks the capture route with use_current_preview=1, bypassing caches, and shows the image', async () => {
    const { p, fetcher } = preview(() => new Response(new Uint8Array([1, 2, 3]), { headers: { 'Content-Type': 'image/png' } }))
    await p.start()
    expect(fetcher).toHaveBeenCalledWith('http://127.0.0.1:9099/BR%201/3/capture?use_current_preview=1', expect.objectContaining({ cache: 'no-store' }))
    expect(p.image.value).toBe('data:image/png;base64,AQID')
    expect(p.note.value).toBe('此图片由本机 capture API 生成，与外部调用结果一致。')
  })

  it('an unsaved view asks first; "保存并预览" saves before it asks the API', async () => {
    const { p, fetcher, save } = preview(() => new Response(new Uint8Array([1]), { headers: { 'Content-Type': 'image/png' } }), { saved: false })
    await p.start()
    expect(p.askingToSave.value).toBe(true)
    expect(fetcher).not.toHaveBeenCalled()
    await p.saveAndPreview()
    expect(save).toHaveBeenCalledBefore(fetcher)
    expect(p.askingToSave.value).toBe(false)
    expect(p.image.value).not.toBe('')
  })

  it('drops a request under way when the station changes: its answer shows nothing, and the next one runs', async () => {
    const station = ref(3)
    let answer!: (r: Response) => void
    const fetcher = vi.fn((_url: string, _init: RequestInit) => new Promise<Response>((resolve) => (answer = resolve)))
    const p = useFinalPreview({
      apiAddress: () => 'http://127.0.0.1:9099',
      machineId: () => 'BR1',
      stationId: () => station.value,
      saved: () => true,
      canPreview: () => true,
      save: () => true,
      afterSave: async () => {},
      fetch: fetcher as unknown as typeof fetch,
    })
    const first = p.start()
    expect(p.busy.value).toBe(true)
    station.value = 4
    await nextTick()
    expect(p.busy.value).toBe(false)
    expect((fetcher.mock.calls[0][1] as RequestInit).signal?.aborted).toBe(true)
    answer(new Response(new Uint8Array([1]), { headers: { 'Content-Type': 'image/png' } }))
    await first
    expect([p.image.value, p.note.value, p.error.value, p.busy.value]).toEqual(['', '', '', false])
    const second = p.start()
    answer(new Response(new Uint8Array([2]), { headers: { 'Content-Type': 'image/png' } }))
    await second
    expect(fetcher.mock.calls[1][0]).toBe('http://127.0.0.1:9099/BR1/4/capture?use_current_preview=1')
    expect(p.image.value).toBe('data:image/png;base64,Ag==')
  })

  it('does nothing while no crop can be built or no video plays', async () => {
    const { p, fetcher } = preview(() => new Response(''), { canPreview: false, saved: false })
    await p.start()
    expect(p.askingToSave.value).toBe(false)
    expect(fetcher).not.toHaveBeenCalled()
  })

  it('saves the PNG through App.SaveCameraPreview, else as a download', async () => {
    const { p } = preview(() => new Response(''))
    p.image.value = 'data:image/png;base64,AQID'
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      expect([this.download, this.href]).toEqual(['brimal-BR 1-station-3.png', 'data:image/png;base64,AQID'])
    })
    await p.savePng()
    expect(click).toHaveBeenCalledTimes(1)
    const SaveCameraPreview = vi.fn(async () => null)
    inject({ App: { SaveCameraPreview } })
    await p.savePng()
    expect(SaveCameraPreview).toHaveBeenCalledWith('data:image/png;base64,AQID', 'brimal-BR 1-station-3.png')
    expect(click).toHaveBeenCalledTimes(1)
  })
})

describe('captureCurrentFrame', () => {
  const crop = (manual: boolean): CameraCrop => ({
    points: [{ x: 1, y: 1 }, { x: 9, y: 1 }, { x: 9, y: 9 }, { x: 1, y: 9 }],
    outputWidth: 10,
    outputHeight: 10,
    sourceWidth: 10,
    sourceHeight: 10,
    capture: { autoMetering: true, antiFlickerHz: 60, exposure: { manual, value: 20 } },
  })
  const deps = (over: Record<string, unknown> = {}) => {
    const notes: string[] = []
    const waits: number[] = []
    return {
      notes,
      waits,
      deps: {
        buildCrop: () => crop(true),
        video: document.createElement('video'),
        track: () => ({}) as MediaStreamTrack,
        playing: () => true,
        generation: () => 1,
        captureFrame: undefined,
        cameraName: () => 'cam',
        controls: () => ({}),
        setPreviewNote: (text: string) => notes.push(text),
        sleep: async (ms: number) => void waits.push(ms),
        ...over,
      },
    }
  }

  it.each([
    ['no crop', { buildCrop: () => undefined }],
    ['no track', { track: () => undefined }],
    ['no picture playing', { playing: () => false }],
  ])('fails without a live picture: %s', async (_, over) => {
    await expect(captureCurrentFrame(deps(over).deps)).rejects.toThrow('摄像头实时预览尚未准备好')
  })

  it('gives the shared camera\'s still', async () => {
    const blob = new Blob(['x'], { type: 'image/png' })
    const captureFrame = vi.fn(async () => blob)
    expect(await captureCurrentFrame(deps({ captureFrame }).deps)).toBe(blob)
    expect(captureFrame).toHaveBeenCalledWith(crop(true))
  })

  it.each([
    [true, true, 500, '已按当前工位区域抑制屏幕过曝，并使用与 capture API 相同的成像算法。'],
    [false, false, 800, '已复用当前摄像头画面，并使用与 capture API 相同的成像算法。'],
  ])('own camera: meters, waits and renders (manual %s, adjusted %s)', async (manual, adjusted, wait, note) => {
    meteringAdjusts = adjusted
    const rig = deps({ buildCrop: () => crop(manual) })
    expect(await captureCurrentFrame(rig.deps)).toBe('data:image/png;base64,U1RJTEw=')
    expect(rig.waits).toEqual([wait])
    expect(rig.notes).toEqual([note])
  })

  it('fails when the camera reopened during the wait', async () => {
    let generation = 1
    const rig = deps({ generation: () => generation, sleep: async () => void generation++ })
    await expect(captureCurrentFrame(rig.deps)).rejects.toThrow('摄像头实时预览尚未准备好')
  })
})

describe('saved flag', () => {
  it('starts saved exactly when there is a saved crop, and edits count only once ready', async () => {
    let ready = false
    const without = useStationSettings(undefined, () => ready)
    expect(without.saved.value).toBe(false)
    const s = useStationSettings({ points: [], outputWidth: 1, outputHeight: 1, sourceWidth: 1, sourceHeight: 1, enhancement: { sharpness: 0.3 } }, () => ready)
    expect(s.saved.value).toBe(true)
    expect(s.enhancement).toMatchObject({ enabled: true, sharpness: 0.3, contrast: 1.06 })
    expect(s.capture).toEqual({ autoMetering: true, antiFlickerHz: 50 })
    s.points.value = [{ x: 1, y: 1 }]
    expect(s.saved.value).toBe(true)
    ready = true
    s.capture.antiFlickerHz = 60
    expect(s.saved.value).toBe(false)
  })
})
