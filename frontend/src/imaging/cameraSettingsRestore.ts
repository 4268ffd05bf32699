// Restoring a station's saved camera settings on an open camera: the web
// constraints on the video track, the native exposure (written, read back,
// written once more when the camera did not keep it), the gain, exposure
// metering of the station's screen and waiting for a steady picture. Each
// step can be called alone; `restoreCameraSettings` runs them in order.
import type { ExposureControl } from '../model/cameraControls'
import type { CameraCrop, ExposureSetting, GainSetting, WebSettings } from './cameraRecords'
import {
  type CameraControls,
  type MeterReading,
  type autoMeterExposure,
  exposureMatches,
  snapExposure,
} from './exposureMetering'

export const EXPOSURE_NOT_KEPT = '摄像头未保持已保存的曝光设置，请重新连接摄像头'

/** Throws to cancel a restore between two steps. */
export type RestoreCheck = () => void

const noCheck: RestoreCheck = () => {}

/** Applies the saved web settings to the track as one advanced constraint set; false when there was nothing to apply. */
export async function applyWebSettings(track: MediaStreamTrack | undefined, web: WebSettings | undefined): Promise<boolean> {
  if (!track || !web || Object.keys(web).length === 0) return false
  await track.applyConstraints({ advanced: [web as MediaTrackConstraintSet] })
  return true
}

/** Whether a stored exposure can be written: a finite value and a mode flag. */
export function savedExposureUsable(saved: ExposureSetting | undefined): saved is ExposureSetting {
  return typeof saved?.value === 'number' && Number.isFinite(saved.value) && typeof saved.manual === 'boolean'
}

export interface ExposureRestore {
  /** The control as last read; absent when it could not be read. */
  control?: ExposureControl
  /** The control is supported and holds the saved setting (or reports itself unsupported after a write). */
  kept: boolean
}

export interface ExposureRestoreOptions {
  check?: RestoreCheck
  sleep: (ms: number) => Promise<void>
  /** Writes before giving up; 2 unless told. */
  attempts?: number
  /** The wait between a write and its read-back; 180 ms unless told. */
  settleMs?: number
}

/**
 * Writes the saved exposure (snapped to the control's grid) and reads it
 * back, up to `attempts` times, until the camera holds it. A control that is
 * missing or unsupported is left alone. Failures of the bound calls reach the
 * caller.
 */
export async function restoreExposure(
  controls: CameraControls,
  name: string,
  saved: ExposureSetting,
  options: ExposureRestoreOptions,
): Promise<ExposureRestore> {
  const check = options.check ?? noCheck
  const attempts = options.attempts ?? 2
  const settleMs = options.settleMs ?? 180
  // A stored value that is no number (or NaN) is no setting: the camera keeps its own.
  if (!controls.SetCameraExposure || !savedExposureUsable(saved)) return { kept: false }
  const read = controls.GetCameraExposure ? await controls.GetCameraExposure(name) : undefined
  check()
  if (!read?.supported || !controls.GetCameraExposure) return { control: read, kept: false }
  const value = snapExposure(read, saved.value)
  let control = read
  for (let attempt = 1; attempt <= attempts; attempt++) {
    check()
    await controls.SetCameraExposure(name, saved.manual, value)
    check()
    await options.sleep(settleMs)
    check()
    control = await controls.GetCameraExposure(name)
    check()
    if (!control?.supported || exposureMatches(control, saved)) return { control, kept: true }
  }
  return { control, kept: false }
}

/** Writes the saved gain when the camera offers a gain control. */
export async function restoreGain(
  controls: CameraControls,
  name: string,
  gain: GainSetting | undefined,
  check: RestoreCheck = noCheck,
): Promise<void> {
  if (!gain || !controls.SetCameraGain) return
  check()
  await controls.SetCameraGain(name, gain.automatic, gain.value)
  check()
}

/** What a restore reaches outside itself. */
export interface RestoreTools {
  now(): number
  sleep(ms: number): Promise<void>
  waitForVideoFrame(video: HTMLVideoElement): Promise<void>
  autoMeterExposure: typeof autoMeterExposure
  meterStationRegion(video: HTMLVideoElement, crop: CameraCrop): MeterReading
}

/**
 * Waits until the camera's picture of the station has settled: with a manual
 * exposure 500 ms and one frame; otherwise until three readings in a row are
 * steady (after at least 750 ms), 2500 ms at most, or `stopped`.
 */
export async function waitForSteadyPicture(
  tools: RestoreTools,
  video: HTMLVideoElement,
  crop: CameraCrop,
  manualExposure: boolean,
  check: RestoreCheck = noCheck,
  stopped: () => boolean = () => false,
): Promise<void> {
  if (manualExposure) {
    await tools.sleep(500)
    await tools.waitForVideoFrame(video)
    return
  }
  let previous = tools.meterStationRegion(video, crop)
  const begin = tools.now()
  let stable = 0
  while (tools.now() - begin < 2500 && !stopped()) {
    await tools.sleep(120)
    check()
    await tools.waitForVideoFrame(video)
    const reading = tools.meterStationRegion(video, crop)
    const steady = Math.abs(reading.p90 - previous.p90) < 0.025 && Math.abs(reading.clipped - previous.clipped) < 0.02
    stable = steady ? stable + 1 : 0
    previous = reading
    if (tools.now() - begin >= 750 && stable >= 3) break
  }
}

export interface RestoreRequest {
  video: HTMLVideoElement
  track: MediaStreamTrack | undefined
  crop: CameraCrop
  /** The camera's name for the native controls. */
  cameraName: string
  controls: CameraControls
  check: RestoreCheck
  stopped: () => boolean
}

/**
 * The whole restore of a station's camera settings: web constraints, native
 * exposure (fails with "摄像头未保持已保存的曝光设置…" when the camera does
 * not keep it), gain, exposure metering and settling.
 */
export async function restoreCameraSettings(tools: RestoreTools, request: RestoreRequest): Promise<void> {
  const { video, track, crop, cameraName: name, controls, check } = request
  const capture = crop.capture ?? {}
  if (await applyWebSettings(track, capture.web)) check()
  const savedExposure = savedExposureUsable(capture.exposure) ? capture.exposure : undefined
  if (savedExposure) {
    const result = await restoreExposure(controls, name, savedExposure, { check, sleep: (ms) => tools.sleep(ms) })
    if (result.control?.supported && !result.kept) throw new Error(EXPOSURE_NOT_KEPT)
  }
  await restoreGain(controls, name, capture.gain, check)
  await tools.sleep(200)
  check()
  await tools.autoMeterExposure(video, crop, name, controls, track, check)
  check()
  await waitForSteadyPicture(tools, video, crop, savedExposure?.manual === true, check, request.stopped)
  check()
}
