// Camera records the page keeps for itself: the camera bound to a machine and
// each station's crop with its enhancement and capture settings. The native
// side stores none of this.

/** The camera bound to a machine. */
export interface CameraBinding {
  /** The video input's device id; "camera-N" when the web view gives none. */
  id: string
  /** The input's label, or "USB 摄像头 N"; the name every native camera-control call matches. */
  name: string
  /** The device id that opens the input (possibly empty); equal values mean the same camera. */
  deviceId: string
  /** Present, and true, only on the simulated camera, which nothing ever opens. */
  simulated?: true
}

export const SIMULATED_CAMERA: Readonly<CameraBinding> = Object.freeze({
  id: 'usb-camera-demo',
  name: '模拟摄像头',
  deviceId: 'simulation',
  simulated: true as const,
})

export interface CropPoint {
  x: number
  y: number
}

export interface Enhancement {
  enabled: boolean
  sharpness: number
  contrast: number
  temporalDenoise: number
  illuminationBalance: number
  localContrast: number
  autoTone: number
}

export const DEFAULT_ENHANCEMENT: Readonly<Enhancement> = Object.freeze({
  enabled: true,
  sharpness: 0.7,
  contrast: 1.06,
  temporalDenoise: 0.8,
  illuminationBalance: 0.45,
  localContrast: 0.14,
  autoTone: 0.35,
})

/** The web view's camera settings a station keeps, in the order they are written. */
export const WEB_SETTING_KEYS = [
  'exposureTime',
  'gain',
  'brightness',
  'contrast',
  'saturation',
  'sharpness',
  'focusDistance',
  'exposureMode',
  'focusMode',
  'whiteBalanceMode',
] as const

export type WebSettingKey = (typeof WEB_SETTING_KEYS)[number]
export type WebSettings = Partial<Record<WebSettingKey, number | string>>

export interface ExposureSetting {
  manual: boolean
  value: number
}

export interface GainSetting {
  automatic: boolean
  value: number
}

export interface CaptureSettings {
  frames: number
  autoMetering: boolean
  antiFlickerHz: number
  web?: WebSettings
  exposure?: ExposureSetting
  gain?: GainSetting
}

/** One station's camera region and settings. */
export interface CameraCrop {
  points: CropPoint[]
  outputWidth: number
  outputHeight: number
  sourceWidth: number
  sourceHeight: number
  coordinateSpace?: 'source-pixels'
  enhancement?: Partial<Enhancement>
  capture?: Partial<CaptureSettings>
}

export interface OutputSize {
  width: number
  height: number
}

export const DEFAULT_OUTPUT_SIZE: Readonly<OutputSize> = Object.freeze({ width: 1080, height: 2400 })

/** Largest side of a station screen taken from its resolution. */
export const MAX_OUTPUT_SIDE = 8192

/**
 * A station screen's output size: its `resolution` when that is exactly
 * digits "x" digits (lower-case x, nothing else) with both sides in
 * 1..8192, otherwise 1080 × 2400.
 */
export function outputSizeFromResolution(resolution: unknown): OutputSize {
  const match = typeof resolution === 'string' ? /^(\d+)x(\d+)$/.exec(resolution) : null
  if (match) {
    const width = Number(match[1])
    const height = Number(match[2])
    if (width >= 1 && width <= MAX_OUTPUT_SIDE && height >= 1 && height <= MAX_OUTPUT_SIDE) return { width, height }
  }
  return { ...DEFAULT_OUTPUT_SIZE }
}

function outputSide(value: unknown, fallback: number): number {
  return typeof value === 'number' && Number.isInteger(value) && value >= 1 && value <= MAX_OUTPUT_SIDE ? value : fallback
}

/**
 * The crop's output size as readers take it: each of `outputWidth` and
 * `outputHeight` that is missing (or not a whole number in 1..8192) takes
 * its default, 1080 and 2400.
 */
export function cropOutputSize(crop: { outputWidth?: unknown; outputHeight?: unknown }): OutputSize {
  return { width: outputSide(crop.outputWidth, DEFAULT_OUTPUT_SIZE.width), height: outputSide(crop.outputHeight, DEFAULT_OUTPUT_SIZE.height) }
}

export function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

/** The value of an own key only: stored text may name "__proto__" or "constructor". */
export function ownValue(object: Record<string, unknown>, key: string): unknown {
  return Object.hasOwn(object, key) ? object[key] : undefined
}

/** Sets an own data key, also for names such as "__proto__". */
export function setOwn(object: Record<string, unknown>, key: string, value: unknown): void {
  Object.defineProperty(object, key, { value, enumerable: true, writable: true, configurable: true })
}

// Copies the listed keys that hold a value, in the listed order, then the
// remaining keys as they stand, so nothing a later reader needs is lost.
function ordered(source: Record<string, unknown>, keys: readonly string[], nested: Record<string, (v: unknown) => unknown> = {}): Record<string, unknown> {
  const out: Record<string, unknown> = {}
  for (const key of keys) {
    const value = ownValue(source, key)
    if (value === undefined) continue
    setOwn(out, key, nested[key] ? nested[key](value) : value)
  }
  for (const key of Object.keys(source)) {
    if (keys.includes(key) || source[key] === undefined) continue
    setOwn(out, key, source[key])
  }
  return out
}

const orderIfObject = (keys: readonly string[], nested: Record<string, (v: unknown) => unknown> = {}) => (value: unknown) =>
  isPlainObject(value) ? ordered(value, keys, nested) : value

const orderPoints = (value: unknown) =>
  Array.isArray(value) ? value.map((point) => (isPlainObject(point) ? ordered(point, ['x', 'y']) : point)) : value

/**
 * The crop with its keys in the order in which a crop is written: points,
 * output size, source size, coordinate space, enhancement, capture (frames,
 * autoMetering, antiFlickerHz, web, exposure, gain). Absent keys are left out.
 */
export function orderCrop(crop: CameraCrop | Record<string, unknown>): CameraCrop {
  return ordered(
    crop as Record<string, unknown>,
    ['points', 'outputWidth', 'outputHeight', 'sourceWidth', 'sourceHeight', 'coordinateSpace', 'enhancement', 'capture'],
    {
      points: orderPoints,
      enhancement: orderIfObject(['enabled', 'sharpness', 'contrast', 'temporalDenoise', 'illuminationBalance', 'localContrast', 'autoTone']),
      capture: orderIfObject(['frames', 'autoMetering', 'antiFlickerHz', 'web', 'exposure', 'gain'], {
        web: orderIfObject(WEB_SETTING_KEYS),
        exposure: orderIfObject(['manual', 'value']),
        gain: orderIfObject(['automatic', 'value']),
      }),
    },
  ) as unknown as CameraCrop
}

/** What the web view lists for a video input (a `MediaDeviceInfo`). */
export interface VideoInputInfo {
  deviceId: string
  label: string
}

/** The binding record of the `position`-th (from 1) video input. */
export function cameraFromVideoInput(input: VideoInputInfo, position: number): CameraBinding {
  const deviceId = input.deviceId ?? ''
  return {
    id: deviceId || `camera-${position}`,
    name: input.label || `USB 摄像头 ${position}`,
    deviceId,
  }
}
