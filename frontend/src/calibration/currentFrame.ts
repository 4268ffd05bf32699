// The station image the open calibration view gives a screenshot that asks
// for the current preview: the shared camera's still, or, with the view's
// own camera, a metered and rendered still of its live picture.
import type { CameraCrop } from '../imaging/cameraRecords'
import { type CameraControls, autoMeterExposure } from '../imaging/exposureMetering'
import { LIVE_PREVIEW_NOT_READY, METERED_NOTE, REUSED_NOTE, stillWaitMs } from './calibrationCrop'
import { renderStillCapture } from './stillCapture'

export interface CurrentFrameDeps {
  /** The crop as it stands (a refusal also shows its camera note). */
  buildCrop(): CameraCrop | undefined
  video: HTMLVideoElement
  track(): MediaStreamTrack | undefined
  playing(): boolean
  generation(): number
  captureFrame: ((crop: CameraCrop) => Promise<Blob>) | undefined
  cameraName(): string
  controls(): CameraControls
  setPreviewNote(text: string): void
  sleep?(ms: number): Promise<void>
}

const defaultSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

export async function captureCurrentFrame(deps: CurrentFrameDeps): Promise<Blob | string> {
  const crop = deps.buildCrop()
  const track = deps.track()
  if (!crop || !track || !deps.playing()) throw new Error(LIVE_PREVIEW_NOT_READY)
  if (deps.captureFrame) return deps.captureFrame(crop)
  const generation = deps.generation()
  const metering = await autoMeterExposure(deps.video, crop, deps.cameraName(), deps.controls(), track)
  await (deps.sleep ?? defaultSleep)(stillWaitMs(crop))
  // The camera closed or reopened meanwhile: its picture is no longer this crop's.
  if (deps.generation() !== generation || !deps.playing()) throw new Error(LIVE_PREVIEW_NOT_READY)
  const still = await renderStillCapture(deps.video, crop)
  deps.setPreviewNote(metering.adjusted ? METERED_NOTE : REUSED_NOTE)
  return still
}
