// The console's answer to a screenshot request ("camera:capture"): find the
// station's crop, take the image from the open calibration view or from the
// stream coordinator, and hand it back through App.SubmitCameraCapture or the
// API's capture-result route.
//
// Until the camera sources exist there is no image to give: every request is
// answered at once with a failure, so the waiting API request ends instead of
// running into its time limit.
import { boundMethod, callBound } from '../bridge'
import type { CameraCrop } from './cameraRecords'
import type { StreamCoordinator } from './streamCoordinator'
import { CAPTURE_SERVICE_NOT_READY } from './streamCoordinator'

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

function isCaptureRequest(value: unknown): value is CameraCaptureRequest {
  return typeof value === 'object' && value !== null && typeof (value as CameraCaptureRequest).requestId === 'string'
}

/** Answers one request; never fails (a failure of the answer itself is dropped). */
export async function answerCameraCapture(request: unknown, context: CaptureContext): Promise<void> {
  void context
  if (!isCaptureRequest(request) || !boundMethod('App', 'SubmitCameraCapture')) return
  await callBound('App', 'SubmitCameraCapture', request.requestId, '', CAPTURE_SERVICE_NOT_READY).catch(() => {})
}
