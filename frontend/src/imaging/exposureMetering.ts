// Exposure metering of one station's screen in the live camera picture, and
// the small camera-control helpers: keeping exposure values on the camera's
// grid and telling whether a camera kept a saved exposure. Exposure values
// are in the camera's unit of 100 µs.
import { app } from '../bridge'
import type { ExposureControl } from '../model/cameraControls'
import type { CameraCrop, CropPoint, ExposureSetting } from './cameraRecords'
import { type FrameSource, frameSize, waitForVideoFrame } from './stationRenderer'

export const METER_UNAVAILABLE = '无法分析工位屏幕亮度'

export interface MeterReading {
  /** The 90th-percentile brightness of the screen samples, 0..1. */
  p90: number
  /** The share of screen samples at or above 0.985. */
  clipped: number
}

export interface MeteringResult extends MeterReading {
  supported: boolean
  adjusted: boolean
}

/** The camera-control methods the metering may use; the console's bound `App` offers them. */
export interface CameraControls {
  GetCameraExposure?: (name: string) => Promise<ExposureControl>
  SetCameraExposure?: (name: string, manual: boolean, value: number) => Promise<unknown>
  SetCameraGain?: (name: string, automatic: boolean, value: number) => Promise<unknown>
}

/** The bound `App`'s camera-control methods that exist in this window. */
export function appCameraControls(): CameraControls {
  const controls: CameraControls = {}
  if (app.offers.getCameraExposure) controls.GetCameraExposure = (name) => app.getCameraExposure(name)
  if (app.offers.setCameraExposure) controls.SetCameraExposure = (name, manual, value) => app.setCameraExposure(name, manual, value)
  if (app.offers.setCameraGain) controls.SetCameraGain = (name, automatic, value) => app.setCameraGain(name, automatic, value)
  return controls
}

const METER_SIZE = 96
const CLIP_LEVEL = 0.985
export const METER_TARGET = Object.freeze({ p90: 0.82, clipped: 0.01 })

export function onTarget(reading: MeterReading): boolean {
  return reading.p90 <= METER_TARGET.p90 && reading.clipped <= METER_TARGET.clipped
}

/** Even-odd rule. */
export function pointInPolygon(x: number, y: number, polygon: readonly CropPoint[]): boolean {
  let inside = false
  for (let i = 0, j = polygon.length - 1; i < polygon.length; j = i++) {
    const pi = polygon[i]
    const pj = polygon[j]
    if (pi.y > y !== pj.y > y && x < ((pj.x - pi.x) * (y - pi.y)) / (pj.y - pi.y) + pi.x) inside = !inside
  }
  return inside
}

/** The box of the crop's points, cut at the frame's edges. */
export function meterBox(points: readonly CropPoint[], width: number, height: number): { left: number; top: number; right: number; bottom: number } {
  const xs = points.map((p) => p.x)
  const ys = points.map((p) => p.y)
  return {
    left: Math.max(0, Math.floor(Math.min(...xs))),
    top: Math.max(0, Math.floor(Math.min(...ys))),
    right: Math.min(width, Math.ceil(Math.max(...xs))),
    bottom: Math.min(height, Math.ceil(Math.max(...ys))),
  }
}

/**
 * Reads a 96 × 96 RGBA picture of the box: the Rec. 709 luma of the samples
 * at rows and columns 3, 5, …, 91 that lie inside the polygon (given in
 * box-relative 0..1 positions).
 */
export function meterPixels(rgba: ArrayLike<number>, polygon: readonly CropPoint[]): MeterReading {
  const values: number[] = []
  for (let row = 3; row <= 91; row += 2) {
    for (let column = 3; column <= 91; column += 2) {
      if (!pointInPolygon(column / METER_SIZE, row / METER_SIZE, polygon)) continue
      const i = (row * METER_SIZE + column) * 4
      values.push((0.2126 * rgba[i] + 0.7152 * rgba[i + 1] + 0.0722 * rgba[i + 2]) / 255)
    }
  }
  values.sort((a, b) => a - b)
  const n = values.length
  return {
    p90: n ? values[Math.floor((n - 1) * 0.9)] : 0,
    clipped: values.filter((v) => v >= CLIP_LEVEL).length / Math.max(n, 1),
  }
}

let meterCanvas: HTMLCanvasElement | undefined
let meterContext: CanvasRenderingContext2D | null = null

/** Measures the station's screen in the source's current frame. */
export function meterStationRegion(video: FrameSource, crop: Pick<CameraCrop, 'points'>): MeterReading {
  const { width, height } = frameSize(video)
  const box = meterBox(crop.points, width, height)
  if (!meterCanvas) {
    meterCanvas = document.createElement('canvas')
    meterCanvas.width = METER_SIZE
    meterCanvas.height = METER_SIZE
    meterContext = meterCanvas.getContext('2d', { alpha: false, willReadFrequently: true })
  }
  if (!meterContext) throw new Error(METER_UNAVAILABLE)
  const boxWidth = Math.max(box.right - box.left, 1)
  const boxHeight = Math.max(box.bottom - box.top, 1)
  meterContext.drawImage(video as CanvasImageSource, box.left, box.top, boxWidth, boxHeight, 0, 0, METER_SIZE, METER_SIZE)
  const pixels = meterContext.getImageData(0, 0, METER_SIZE, METER_SIZE).data
  const polygon = crop.points.map((p) => ({ x: (p.x - box.left) / boxWidth, y: (p.y - box.top) / boxHeight }))
  return meterPixels(pixels, polygon)
}

/** An exposure value on the control's grid: its listed values when it has some, else min + k·step. */
export function snapExposure(control: Pick<ExposureControl, 'min' | 'max' | 'step' | 'values'>, value: number): number {
  const v = Math.min(Math.max(value, control.min), control.max)
  if (control.values && control.values.length > 0) {
    const goal = Math.log2(Math.max(v, 1))
    let best = control.values[0]
    let bestDistance = Infinity
    for (const entry of control.values) {
      const d = Math.abs(Math.log2(Math.max(entry, 1)) - goal)
      if (d <= bestDistance) {
        best = entry
        bestDistance = d
      }
    }
    return best
  }
  const s = Math.max(control.step, 1)
  return Math.min(Math.max(control.min + Math.floor((v - control.min) / s + 0.5) * s, control.min), control.max)
}

/** Whether a camera read back a saved exposure: the same mode and, when manual, a value within one step. */
export function exposureMatches(read: ExposureControl, saved: ExposureSetting): boolean {
  if (read.manual !== saved.manual) return false
  if (!saved.manual) return true
  return Math.abs(read.value - snapExposure(read, saved.value)) <= Math.max(read.step, 1)
}

/** What the metering run reads and waits with; tests replace it. */
export interface MeteringTools {
  meter(video: FrameSource, crop: CameraCrop): MeterReading
  waitForFrame(video: FrameSource): Promise<void>
  sleep(ms: number): Promise<void>
}

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

export const defaultMeteringTools: MeteringTools = {
  meter: meterStationRegion,
  waitForFrame: (video) =>
    typeof HTMLVideoElement !== 'undefined' && video instanceof HTMLVideoElement ? waitForVideoFrame(video) : sleep(40),
  sleep,
}

const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi)

/**
 * Meters the station's screen and, when its settings ask for it and the
 * exposure is manual, lowers the exposure (at most 3 changes) until the
 * screen's light parts no longer clip. `check` throws to cancel; its
 * failure reaches the caller, as does a failure of the first reading.
 */
export async function autoMeterExposure(
  video: FrameSource,
  crop: CameraCrop,
  cameraName: string,
  controls: CameraControls | undefined,
  track: MediaStreamTrack | undefined,
  check: () => void = () => {},
  tools: MeteringTools = defaultMeteringTools,
): Promise<MeteringResult> {
  const cancelled = new WeakSet<object>()
  const checkNow = () => {
    try {
      check()
    } catch (failure) {
      if (typeof failure === 'object' && failure !== null) cancelled.add(failure)
      throw failure
    }
  }
  checkNow()
  const first = tools.meter(video, crop)
  checkNow()
  if (crop.capture?.autoMetering !== true) return { supported: false, adjusted: false, ...first }
  let adjusted = false
  try {
    const hz = crop.capture.antiFlickerHz || 50
    const getExposure = controls?.GetCameraExposure
    const setExposure = controls?.SetCameraExposure
    if (getExposure && setExposure) {
      let control = await getExposure(cameraName)
      checkNow()
      if (control?.supported) {
        if (!control.manual) return { supported: true, adjusted: false, ...first }
        const grid = Math.max(1, Math.round(5000 / hz))
        for (let round = 0; round < 3; round++) {
          await tools.waitForFrame(video)
          checkNow()
          const reading = tools.meter(video, crop)
          checkNow()
          if (onTarget(reading)) return { supported: true, adjusted, ...reading }
          const factor = reading.p90 > 0 ? clamp(0.76 / reading.p90, 0.45, 0.82) : 0.7
          let next = Math.max(control.min, Math.round(control.value * factor))
          if (next >= grid) next = Math.max(control.min, Math.floor(next / grid) * grid)
          if (control.values && control.values.length > 0) {
            const current = control.value
            const lower = control.values.filter((v) => v <= next && v < current)
            if (lower.length === 0) break
            next = Math.max(...lower)
          }
          if (next >= control.value) break
          await setExposure(cameraName, true, next)
          checkNow()
          adjusted = true
          await tools.sleep(Math.max(120, 1000 / hz))
          control = await getExposure(cameraName)
          checkNow()
        }
        return { supported: true, adjusted, ...tools.meter(video, crop) }
      }
    }

    // The web view's own track controls.
    const settings = (track?.getSettings?.() ?? {}) as MediaTrackSettings & { exposureMode?: string; exposureTime?: number; gain?: number }
    if (settings.exposureMode === 'continuous') return { supported: true, adjusted: false, ...first }
    const capabilities = (track?.getCapabilities?.() ?? {}) as MediaTrackCapabilities & {
      exposureTime?: { min?: number }
      gain?: { min?: number }
    }
    if (!track || !capabilities.exposureTime || settings.exposureTime === undefined) return { supported: false, adjusted: false, ...first }
    if (capabilities.gain && settings.gain !== undefined) {
      checkNow()
      await track.applyConstraints({ advanced: [{ gain: capabilities.gain.min } as MediaTrackConstraintSet] })
      checkNow()
    }
    let current = settings.exposureTime
    for (let round = 0; round < 3; round++) {
      const reading = tools.meter(video, crop)
      checkNow()
      if (onTarget(reading)) return { supported: true, adjusted, ...reading }
      const factor = clamp(0.76 / Math.max(reading.p90, 0.01), 0.45, 0.82)
      const next = Math.max(capabilities.exposureTime.min ?? 0, current * factor)
      if (next >= current) break
      current = next
      await track.applyConstraints({ advanced: [{ exposureMode: 'manual', exposureTime: current } as MediaTrackConstraintSet] })
      checkNow()
      adjusted = true
      await tools.sleep(140)
    }
    return { supported: true, adjusted, ...tools.meter(video, crop) }
  } catch (failure) {
    if (typeof failure === 'object' && failure !== null && cancelled.has(failure)) throw failure
    checkNow()
    return { supported: false, adjusted, ...first }
  }
}
