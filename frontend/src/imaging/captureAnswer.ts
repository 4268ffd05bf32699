// The console's answer to a screenshot request ("camera:capture"): find the
// station's crop, take the image from the open calibration view or from the
// stream coordinator, and hand it back through App.SubmitCameraCapture or the
// API's capture-result route. Every request is answered, a failure included,
// so the waiting API request ends instead of running into its time limit.
import { app } from '../bridge'
import { failureText } from '../failureText'
import { localApi } from '../localApi'
import type { CameraCrop } from './cameraRecords'
import { ownValue } from './cameraRecords'
import type { StreamCoordinator } from './streamCoordinator'

/** The event's value. */
export interface CameraCaptureRequest {
  requestId: string
  deviceId: string
  stationId: number
  useCurrentPreview?: boolean
}

/** What the open calibration view offers the answer. */
export interface CalibrationHandle {
  /** The station image as the view shows it: a PNG blob or data URL. */
  captureCurrentFrame(): Promise<Blob | string>
}

/** What the answer reads of the console; it changes none of it. */
export interface CaptureContext {
  devices(): ReadonlyArray<{ id: string; camera?: unknown; cameraCrops?: Record<string, CameraCrop> }>
  pendingCalibration(): { machineId: string; station: number } | undefined
  calibrationView(): CalibrationHandle | undefined
  coordinator(): StreamCoordinator | undefined
  apiAddress(): string
}

export const NO_PREVIEW_TO_REUSE = '摄像头校准页面已关闭，无法复用当前预览'

function isCaptureRequest(value: unknown): value is CameraCaptureRequest {
  return typeof value === 'object' && value !== null && typeof (value as CameraCaptureRequest).requestId === 'string'
}

async function stationImage(request: CameraCaptureRequest, context: CaptureContext): Promise<Blob | string | undefined> {
  const machine = context.devices().find((device) => device.id === request.deviceId)
  if (!machine) throw new Error(`未找到 Brimal 设备 ${request.deviceId}`)
  if (!machine.camera) throw new Error('此 Brimal 尚未绑定摄像头')
  const crops = machine.cameraCrops
  const crop = crops ? (ownValue(crops as Record<string, unknown>, String(request.stationId)) as CameraCrop | undefined) : undefined
  if (!crop) throw new Error(`工位 ${request.stationId} 尚未设置摄像头区域`)
  const pending = context.pendingCalibration()
  const view = context.calibrationView()
  if (request.useCurrentPreview && view && pending?.machineId === machine.id && pending.station === request.stationId) {
    return view.captureCurrentFrame()
  }
  return context.coordinator()?.capture(machine.id, request.stationId, crop)
}

/** Answers one request; never fails (a failure of the answer itself is dropped). */
export async function answerCameraCapture(request: unknown, context: CaptureContext): Promise<void> {
  if (!isCaptureRequest(request) || !app.offers.submitCameraCapture) return
  try {
    const image = await stationImage(request, context)
    if (!image) throw new Error(NO_PREVIEW_TO_REUSE)
    if (typeof image === 'string') {
      await app.submitCameraCapture(request.requestId, image, '')
      return
    }
    const response = await fetch(localApi(context.apiAddress()).captureResult(request.requestId), {
      method: 'POST',
      headers: { 'Content-Type': 'image/png' },
      body: image,
    })
    if (!response.ok) throw new Error(`提交截图失败：HTTP ${response.status}`)
  } catch (failure) {
    await app.submitCameraCapture(request.requestId, '', failureText(failure)).catch(() => {})
  }
}
