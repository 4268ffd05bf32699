import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { type CaptureContext, answerCameraCapture } from '../../../src/imaging/captureAnswer'
import type { CameraCrop } from '../../../src/imaging/cameraRecords'
import type { StreamCoordinator } from '../../../src/imaging/streamCoordinator'
import { fakeRuntime, inject } from '../helpers'

const crop = { points: [], outputWidth: 1, outputHeight: 1, sourceWidth: 1, sourceHeight: 1 } as unknown as CameraCrop
const machine = { id: 'BR1A2B3C', camera: { id: 'c', name: 'Cam', deviceId: 'c' }, cameraCrops: { '2': crop } }
const png = new Blob(['png'], { type: 'image/png' })

let submit: ReturnType<typeof vi.fn<(...args: unknown[]) => Promise<unknown>>>
let fetchMock: ReturnType<typeof vi.fn>

beforeEach(() => {
  submit = vi.fn<(...args: unknown[]) => Promise<unknown>>(async () => null)
  inject({ App: { SubmitCameraCapture: submit }, runtime: fakeRuntime() })
  fetchMock = vi.fn(async () => new Response(null, { status: 204 }))
  vi.stubGlobal('fetch', fetchMock)
})

afterEach(() => {
  inject(undefined)
  vi.unstubAllGlobals()
})

function coordinator(result: Promise<Blob>): StreamCoordinator & { capture: ReturnType<typeof vi.fn> } {
  return { start() {}, stop() {}, liveStream: vi.fn(), capture: vi.fn(() => result) }
}

function context(over: Partial<CaptureContext> = {}): CaptureContext {
  return {
    devices: () => [machine],
    pendingCalibration: () => undefined,
    calibrationView: () => undefined,
    coordinator: () => coordinator(Promise.resolve(png)),
    apiAddress: () => 'http://127.0.0.1:9099',
    ...over,
  }
}

const request = (over: Record<string, unknown> = {}) => ({ requestId: 'capture-1-7', deviceId: 'BR1A2B3C', stationId: 2, useCurrentPreview: false, ...over })

describe('answerCameraCapture', () => {
  it('posts the still to the capture-result route with the request id', async () => {
    const c = coordinator(Promise.resolve(png))
    await answerCameraCapture(request({ requestId: 'capture 1&2' }), context({ coordinator: () => c }))
    expect(c.capture).toHaveBeenCalledWith('BR1A2B3C', 2, crop)
    expect(fetchMock).toHaveBeenCalledWith('http://127.0.0.1:9099/internal/camera/capture/result?id=capture%201%262', {
      method: 'POST',
      headers: { 'Content-Type': 'image/png' },
      body: png,
    })
    expect(submit).not.toHaveBeenCalled()
  })

  it.each<[string, Record<string, unknown>, Partial<CaptureContext>, string]>([
    ['a machine named by a short id', { deviceId: '2B3C' }, {}, '未找到 Brimal 设备 2B3C'],
    ['a machine without a camera', {}, { devices: () => [{ id: 'BR1A2B3C' }] }, '此 Brimal 尚未绑定摄像头'],
    ['a station without a crop', { stationId: 5 }, {}, '工位 5 尚未设置摄像头区域'],
    ['no coordinator', {}, { coordinator: () => undefined }, '摄像头校准页面已关闭，无法复用当前预览'],
    ['a failing still', {}, { coordinator: () => coordinator(Promise.reject(new Error('摄像头已关闭'))) }, '摄像头已关闭'],
  ])('answers %s with the failure text', async (_name, over, ctx, text) => {
    await answerCameraCapture(request(over), context(ctx))
    expect(submit).toHaveBeenCalledWith('capture-1-7', '', text)
  })

  it('answers a refused capture-result post with its status', async () => {
    fetchMock.mockResolvedValue(new Response(null, { status: 404 }))
    await answerCameraCapture(request(), context())
    expect(submit).toHaveBeenCalledWith('capture-1-7', '', '提交截图失败：HTTP 404')
  })

  it('reuses the open calibration view on this station, answering its data URL through the bound method', async () => {
    const view = { captureCurrentFrame: vi.fn(async () => 'data:image/png;base64,AAAA') }
    const c = coordinator(Promise.resolve(png))
    await answerCameraCapture(
      request({ useCurrentPreview: true }),
      context({ calibrationView: () => view, pendingCalibration: () => ({ machineId: 'BR1A2B3C', station: 2 }), coordinator: () => c }),
    )
    expect(submit).toHaveBeenCalledWith('capture-1-7', 'data:image/png;base64,AAAA', '')
    expect(c.capture).not.toHaveBeenCalled()
  })

  it('falls back to a fresh still when the view is open on another station', async () => {
    const view = { captureCurrentFrame: vi.fn(async () => 'data:,') }
    const c = coordinator(Promise.resolve(png))
    await answerCameraCapture(
      request({ useCurrentPreview: true }),
      context({ calibrationView: () => view, pendingCalibration: () => ({ machineId: 'BR1A2B3C', station: 1 }), coordinator: () => c }),
    )
    expect(view.captureCurrentFrame).not.toHaveBeenCalled()
    expect(c.capture).toHaveBeenCalled()
  })

  it('ignores a failure of the failure answer itself', async () => {
    submit.mockRejectedValue(new Error('截图请求已结束或不存在'))
    await expect(answerCameraCapture(request({ deviceId: 'X' }), context())).resolves.toBeUndefined()
  })
})
