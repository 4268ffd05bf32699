// The calibration view's pure rules: building the station's crop from what
// the view shows, the mode warning, the controls memo, the exposure slider's
// logarithmic scale, the camera setting controls and their texts.
import type { CameraCrop, CropPoint, Enhancement, WebSettings } from '../imaging/cameraRecords'
import { WEB_SETTING_KEYS, outputSizeFromResolution } from '../imaging/cameraRecords'
import type { CameraControlsMemo } from '../imaging/controlsMemo'
import { snapExposure } from '../imaging/exposureMetering'
import type { ExposureControl } from '../model/cameraControls'

export const FRAME_NOT_READY = '摄像头画面尚未准备好，暂时无法保存选区。'
export const MODE_CHANGED = '摄像头当前采集模式与原标定不同。请重连摄像头，或先重置选区后重新标定。'
export const LIVE_PREVIEW_NOT_READY = '摄像头实时预览尚未准备好'
export const SIMULATED_NOTE = '当前绑定的是模拟摄像头，真实 USB 摄像头到货后可在此查看实时画面。'
export const NO_CAMERA_ACCESS_NOTE = '当前桌面运行环境无法访问摄像头，将显示模拟画面。'
export const METERED_NOTE = '已按当前工位区域抑制屏幕过曝，并使用与 capture API 相同的成像算法。'
export const REUSED_NOTE = '已复用当前摄像头画面，并使用与 capture API 相同的成像算法。'
export const EXPOSURE_FAILED = '曝光调节失败：'

export interface CaptureChoice {
  autoMetering: boolean
  antiFlickerHz: number
}

export interface Size {
  width: number
  height: number
}

/** Everything the crop is built from. */
export interface CropInputs {
  points: readonly CropPoint[]
  resolution: unknown
  frame: Size
  modeWarning: string
  enhancement: Enhancement
  capture: CaptureChoice
  web: WebSettings
  exposure: ExposureControl | null
}

export type CropOutcome = { crop: CameraCrop } | { refusal: string }

/** The ten web keys that hold a value, in their order. */
export function webSettingsOf(values: Record<string, unknown>): WebSettings {
  const out: WebSettings = {}
  for (const key of WEB_SETTING_KEYS) {
    const value = Object.hasOwn(values, key) ? values[key] : undefined
    if (typeof value === 'number' || typeof value === 'string') out[key] = value
  }
  return out
}

/** The station's crop as it stands, or why it cannot be built. */
export function buildCrop(inputs: CropInputs): CropOutcome {
  const { frame } = inputs
  if (!frame.width || !frame.height) return { refusal: FRAME_NOT_READY }
  if (inputs.modeWarning) return { refusal: MODE_CHANGED }
  const output = outputSizeFromResolution(inputs.resolution)
  const e = inputs.enhancement
  const capture: CameraCrop['capture'] = {
    frames: 5,
    autoMetering: inputs.capture.autoMetering,
    antiFlickerHz: inputs.capture.antiFlickerHz,
    web: webSettingsOf(inputs.web),
  }
  if (inputs.exposure?.supported) capture.exposure = { manual: inputs.exposure.manual, value: inputs.exposure.value }
  return {
    crop: {
      points: inputs.points.map((p) => ({ x: p.x, y: p.y })),
      outputWidth: output.width,
      outputHeight: output.height,
      sourceWidth: frame.width,
      sourceHeight: frame.height,
      coordinateSpace: 'source-pixels',
      enhancement: {
        enabled: e.enabled,
        sharpness: e.sharpness,
        contrast: e.contrast,
        temporalDenoise: e.temporalDenoise,
        illuminationBalance: e.illuminationBalance,
        localContrast: e.localContrast,
        autoTone: e.autoTone,
      },
      capture,
    },
  }
}

/** Whether a crop built now equals the saved one (compared as their JSON texts). */
export function sameCrop(built: CameraCrop | undefined, saved: CameraCrop | undefined): boolean {
  return built !== undefined && saved !== undefined && JSON.stringify(built) === JSON.stringify(saved)
}

/** The saved source size, when the crop has both sides. */
export function savedSize(crop: CameraCrop | undefined): Size | undefined {
  return crop?.sourceWidth && crop.sourceHeight ? { width: crop.sourceWidth, height: crop.sourceHeight } : undefined
}

/** The warning for a camera that now delivers another size than the saved one; '' when they agree. */
export function modeWarningText(saved: Size | undefined, frame: Size): string {
  if (!saved || (saved.width === frame.width && saved.height === frame.height)) return ''
  return `此工位标定使用 ${saved.width} × ${saved.height}，摄像头当前输出 ${frame.width} × ${frame.height}。画面范围可能不同，请重连摄像头或重新标定。`
}

/** The memo of the view's camera values. */
export function memoOf(web: WebSettings, exposure: ExposureControl | null): CameraControlsMemo {
  const memo: CameraControlsMemo = { web: webSettingsOf(web) }
  if (exposure?.supported) memo.exposure = { manual: exposure.manual, value: exposure.value }
  return memo
}

/** The wait before a still, so the camera has shown frames at its present exposure. */
export function stillWaitMs(crop: CameraCrop): number {
  if (crop.capture?.exposure?.manual) return Math.max(500, Math.ceil(1000 / (crop.capture.antiFlickerHz || 50)) * 3)
  return 800
}

// ---- exposure slider ----

export const SLIDER_STEPS = 1000

/** Whether the logarithmic slider can map this control: finite, min > 0 and max > min. */
export function exposureSliderUsable(control: Pick<ExposureControl, 'min' | 'max'>): boolean {
  return Number.isFinite(control.min) && Number.isFinite(control.max) && control.min > 0 && control.max > control.min
}

/** The slider position (0..1000) of an exposure value; 0 for a control the slider cannot map. */
export function exposurePosition(control: Pick<ExposureControl, 'min' | 'max'>, value: number): number {
  if (!exposureSliderUsable(control) || !Number.isFinite(value)) return 0
  const position = Math.round((Math.log(value / control.min) / Math.log(control.max / control.min)) * SLIDER_STEPS)
  return Math.min(Math.max(position, 0), SLIDER_STEPS)
}

/** The exposure value at a slider position, on the control's grid; none for a control the slider cannot map. */
export function exposureAtPosition(control: Pick<ExposureControl, 'min' | 'max' | 'step' | 'values'>, position: number): number | undefined {
  if (!exposureSliderUsable(control) || !Number.isFinite(position)) return undefined
  const p = Math.min(Math.max(position, 0), SLIDER_STEPS)
  return snapExposure(control, control.min * (control.max / control.min) ** (p / SLIDER_STEPS))
}

/** "value · value/10 ms" with one decimal. */
export const exposureText = (value: number) => `${value} · ${(value / 10).toFixed(1)} ms`

// ---- camera setting controls ----

export const wholePercent = (value: number) => `${Math.round(value * 100)}%`

export interface EnhancementSlider {
  label: string
  key: Exclude<keyof Enhancement, 'enabled'>
  text: (value: number) => string
  min: number
  max: number
  step: number
  hint?: string
}

export const ENHANCEMENT_SLIDERS: readonly EnhancementSlider[] = [
  { label: '文字锐化 ', key: 'sharpness', text: wholePercent, min: 0, max: 1.5, step: 0.05, hint: '小半径边缘增强，过高会产生白边' },
  { label: '整体对比 ', key: 'contrast', text: (v) => v.toFixed(2), min: 1, max: 1.2, step: 0.01 },
  { label: '细节层次 ', key: 'localContrast', text: wholePercent, min: 0, max: 0.35, step: 0.01 },
  { label: '稳定降噪 ', key: 'temporalDenoise', text: wholePercent, min: 0, max: 1, step: 0.05, hint: '持续视频流使用相邻帧降噪，减少画面闪烁' },
  { label: '光照均衡 ', key: 'illuminationBalance', text: wholePercent, min: 0, max: 0.6, step: 0.05 },
  { label: '自动色阶 ', key: 'autoTone', text: wholePercent, min: 0, max: 0.7, step: 0.05 },
]

export type ModeKey = 'exposureMode' | 'focusMode' | 'whiteBalanceMode'
export type RangeKey = 'exposureTime' | 'gain' | 'brightness' | 'contrast' | 'saturation' | 'sharpness' | 'focusDistance'

export const RANGE_CONTROLS: ReadonlyArray<{ key: RangeKey; label: string }> = [
  { key: 'exposureTime', label: '曝光时间' },
  { key: 'gain', label: '增益' },
  { key: 'brightness', label: '亮度' },
  { key: 'contrast', label: '对比度' },
  { key: 'saturation', label: '饱和度' },
  { key: 'sharpness', label: '锐度' },
  { key: 'focusDistance', label: '焦距' },
]

export function modeOptionLabel(key: ModeKey, mode: string): string {
  if (mode === 'manual') return key === 'whiteBalanceMode' ? '手动锁定' : '手动'
  if (mode === 'continuous') return '自动'
  return mode
}

export interface RangeCapability {
  min: number
  max: number
  step: number
}

/** The camera's range for a key, or none when the capabilities give no usable range. */
export function rangeOf(capabilities: Record<string, unknown>, key: RangeKey): RangeCapability | undefined {
  const range = Object.hasOwn(capabilities, key) ? capabilities[key] : undefined
  if (typeof range !== 'object' || range === null) return undefined
  const { min, max, step } = range as { min?: unknown; max?: unknown; step?: unknown }
  if (typeof min !== 'number' || typeof max !== 'number' || !Number.isFinite(min) || !Number.isFinite(max)) return undefined
  return { min, max, step: typeof step === 'number' && step > 0 ? step : 1 }
}

/** The camera's modes for a key; empty when it lists none. */
export function modesOf(capabilities: Record<string, unknown>, key: ModeKey): string[] {
  const modes = Object.hasOwn(capabilities, key) ? capabilities[key] : undefined
  return Array.isArray(modes) ? modes.filter((m): m is string => typeof m === 'string') : []
}

/** The file name of a final preview's PNG. */
export const previewFileName = (machineId: string, stationId: number) => `brimal-${machineId}-station-${stationId}.png`
