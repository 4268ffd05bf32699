// The pure part of the station image: the square-to-quadrilateral mapping
// from an output position to a camera-frame position, the output size at the
// camera's own sampling density, and the enhancement values of one render.
import { type CameraCrop, type CropPoint, DEFAULT_ENHANCEMENT, type Enhancement, cropOutputSize } from './cameraRecords'
import type { StreamTarget } from './streamTarget'

export const DEGENERATE_QUAD = '工位四点无法构成有效透视区域'

/** The eight coefficients a..h of the mapping. */
export type Homography = [number, number, number, number, number, number, number, number]

/**
 * The mapping that takes the output's unit square (u right, v down) to the
 * crop's quadrilateral in normalised frame positions. `points` are frame
 * pixels in the order output top-left, top-right, bottom-right, bottom-left.
 * A near-zero, NaN or infinite determinant is a degenerate quad.
 */
export function computeHomography(points: readonly CropPoint[], width: number, height: number): Homography {
  if (points.length < 4) throw new Error(DEGENERATE_QUAD)
  const [x0, x1, x2, x3] = points.map((p) => p.x / width)
  const [y0, y1, y2, y3] = points.map((p) => p.y / height)
  const s = x1 - x2
  const t = x3 - x2
  const o = x0 - x1 + x2 - x3
  const p = y1 - y2
  const q = y3 - y2
  const r = y0 - y1 + y2 - y3
  const det = s * q - t * p
  // Written so that NaN fails too: a NaN determinant would otherwise pass
  // a "less than" test and render garbage as a good frame.
  if (!(Math.abs(det) >= 1e-8) || !Number.isFinite(det)) throw new Error(DEGENERATE_QUAD)
  const g = (o * q - t * r) / det
  const h = (s * r - o * p) / det
  const coefficients: Homography = [
    x1 - x0 + g * x1,
    x3 - x0 + h * x3,
    x0,
    y1 - y0 + g * y1,
    y3 - y0 + h * y3,
    y0,
    g,
    h,
  ]
  if (!coefficients.every(Number.isFinite)) throw new Error(DEGENERATE_QUAD)
  return coefficients
}

/** The normalised frame position shown at output position (u, v). */
export function sourcePoint(m: Homography, u: number, v: number): { x: number; y: number } {
  const [a, b, c, d, e, f, g, h] = m
  const w = g * u + h * v + 1
  return { x: (a * u + b * v + c) / w, y: (d * u + e * v + f) / w }
}

const distance = (p: CropPoint, q: CropPoint) => Math.hypot(p.x - q.x, p.y - q.y)

/**
 * The station's aspect ratio at the camera's own sampling of its region,
 * never larger than the output size and never smaller than 1 × 1.
 */
export function nativeOutputSize(crop: Pick<CameraCrop, 'points' | 'outputWidth' | 'outputHeight'>): { width: number; height: number } {
  const [tl, tr, br, bl] = crop.points
  const output = cropOutputSize(crop)
  const quadWidth = (distance(tl, tr) + distance(bl, br)) / 2
  const quadHeight = (distance(tl, bl) + distance(tr, br)) / 2
  const scale = Math.min(quadWidth / output.width, quadHeight / output.height, 1)
  return {
    width: Math.max(1, Math.floor(output.width * scale + 0.5)),
    height: Math.max(1, Math.floor(output.height * scale + 0.5)),
  }
}

/** The renderer's surface size for a crop and target. */
export function rendererSize(crop: Pick<CameraCrop, 'points' | 'outputWidth' | 'outputHeight'>, target: Pick<StreamTarget, 'nativeSize'>): { width: number; height: number } {
  return target.nativeSize ? nativeOutputSize(crop) : cropOutputSize(crop)
}

/** The enhancement uniforms of one render; the neutral set is a plain bilinear warp. */
export interface EnhancementValues {
  sharpness: number
  contrast: number
  localContrast: number
  temporalDenoise: number
  illuminationBalance: number
  autoTone: number
  brightness: number
  gamma: number
}

export const NEUTRAL_ENHANCEMENT: Readonly<EnhancementValues> = Object.freeze({
  sharpness: 0,
  contrast: 1,
  localContrast: 0,
  temporalDenoise: 0,
  illuminationBalance: 0,
  autoTone: 0,
  brightness: 0,
  gamma: 1,
})

type NumericKey = Exclude<keyof Enhancement, 'enabled'>

function saved(record: Partial<Enhancement> | undefined, key: NumericKey): number {
  const value = record?.[key]
  return typeof value === 'number' ? value : DEFAULT_ENHANCEMENT[key]
}

/**
 * The values a render uses: the viewer's sharpness, contrast and local
 * contrast when given (0 or more), else the station's saved ones; the whole
 * set only for an "enhanced" target whose station keeps enhancement on or
 * whose viewer overrides something. Brightness and gamma come from the
 * viewer alone.
 */
export function resolveEnhancement(crop: Pick<CameraCrop, 'enhancement'>, target: Pick<StreamTarget, 'mode' | 'sharpness' | 'contrast' | 'localContrast' | 'brightness' | 'gamma'>): EnhancementValues {
  const record = crop.enhancement
  const enhanced = target.mode === 'enhanced'
  const pick = (given: number, key: NumericKey) => (given >= 0 ? given : saved(record, key))
  const override = target.sharpness >= 0 || target.contrast >= 0 || target.localContrast >= 0 || target.brightness !== 0 || target.gamma !== 1
  const active = enhanced && (record?.enabled !== false || override)
  const values: EnhancementValues = active
    ? {
        sharpness: pick(target.sharpness, 'sharpness'),
        contrast: pick(target.contrast, 'contrast'),
        localContrast: pick(target.localContrast, 'localContrast'),
        temporalDenoise: saved(record, 'temporalDenoise'),
        illuminationBalance: saved(record, 'illuminationBalance'),
        autoTone: saved(record, 'autoTone'),
        brightness: 0,
        gamma: 1,
      }
    : { ...NEUTRAL_ENHANCEMENT }
  if (enhanced) {
    values.brightness = target.brightness
    values.gamma = target.gamma
  }
  return values
}
