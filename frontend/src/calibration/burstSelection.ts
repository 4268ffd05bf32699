// The pure part of a station still: the station's box in the frame, the
// brightness and sharpness of a frame's 96 × 96 sample picture, the choice of
// the best frames of a burst, and the affine map of one triangle onto another.
import type { CropPoint } from '../imaging/cameraRecords'

export const SMALL_STILL_REGION = '工位截图区域过小'

/** Side of the square sample picture a burst frame is analysed at. */
export const ANALYSIS_SIZE = 96
/** How many frames a burst keeps, best first. */
export const BURST_KEEP = 5

export interface Box {
  left: number
  top: number
  width: number
  height: number
}

/**
 * The box around the points with a 3-pixel margin, cut at the frame; fails
 * when it is narrower or lower than 8 pixels.
 */
export function burstBox(points: readonly CropPoint[], frameWidth: number, frameHeight: number): Box {
  const xs = points.map((p) => p.x)
  const ys = points.map((p) => p.y)
  const left = Math.max(0, Math.floor(Math.min(...xs)) - 3)
  const top = Math.max(0, Math.floor(Math.min(...ys)) - 3)
  const right = Math.min(frameWidth, Math.ceil(Math.max(...xs)) + 3)
  const bottom = Math.min(frameHeight, Math.ceil(Math.max(...ys)) + 3)
  const width = right - left
  const height = bottom - top
  if (!(width >= 8 && height >= 8)) throw new Error(SMALL_STILL_REGION)
  return { left, top, width, height }
}

/** The points as fractions of the box. */
export function relativePoints(points: readonly CropPoint[], box: Box): CropPoint[] {
  return points.map((p) => ({ x: (p.x - box.left) / box.width, y: (p.y - box.top) / box.height }))
}

export interface FrameMeasures {
  /** Mean Rec. 709 luma, 0..1. */
  brightness: number
  /** Sum of absolute Laplacian responses of the luma over the inner samples. */
  sharpness: number
}

/** Measures a size × size RGBA sample picture. */
export function measureFrame(rgba: ArrayLike<number>, size = ANALYSIS_SIZE): FrameMeasures {
  const luma = new Float64Array(size * size)
  let sum = 0
  for (let i = 0; i < size * size; i++) {
    const l = (0.2126 * rgba[i * 4] + 0.7152 * rgba[i * 4 + 1] + 0.0722 * rgba[i * 4 + 2]) / 255
    luma[i] = l
    sum += l
  }
  let sharpness = 0
  for (let y = 1; y < size - 1; y++) {
    for (let x = 1; x < size - 1; x++) {
      const i = y * size + x
      sharpness += Math.abs(4 * luma[i] - luma[i - 1] - luma[i + 1] - luma[i - size] - luma[i + size])
    }
  }
  return { brightness: sum / (size * size), sharpness }
}

/**
 * The best frames of a burst, best first: scored by sharpness, lowered by the
 * distance of their brightness from the burst's median; equal scores keep
 * their capture order.
 */
export function selectBurstFrames<T extends FrameMeasures>(analyses: readonly T[]): T[] {
  if (analyses.length === 0) return []
  const sorted = analyses.map((a) => a.brightness).sort((a, b) => a - b)
  const median = sorted[Math.floor(sorted.length / 2)]
  const score = (a: FrameMeasures) => a.sharpness / (1 + Math.abs(a.brightness - median) * 24)
  return analyses
    .map((analysis, order) => ({ analysis, order, score: score(analysis) }))
    .sort((a, b) => b.score - a.score || a.order - b.order)
    .slice(0, BURST_KEEP)
    .map((entry) => entry.analysis)
}

export type Triangle = readonly [CropPoint, CropPoint, CropPoint]

/** x' = a x + c y + e, y' = b x + d y + f: the canvas transform order. */
export interface AffineMap {
  a: number
  b: number
  c: number
  d: number
  e: number
  f: number
}

/** The affine map that takes the source triangle onto the destination; none for a flat source. */
export function solveAffine(source: Triangle, destination: Triangle): AffineMap | undefined {
  const [s0, s1, s2] = source
  const det = s0.x * (s1.y - s2.y) + s1.x * (s2.y - s0.y) + s2.x * (s0.y - s1.y)
  if (Math.abs(det) < 1e-8) return undefined
  const solve = (m0: number, m1: number, m2: number): [number, number] => [
    (m0 * (s1.y - s2.y) + m1 * (s2.y - s0.y) + m2 * (s0.y - s1.y)) / det,
    (m0 * (s2.x - s1.x) + m1 * (s0.x - s2.x) + m2 * (s1.x - s0.x)) / det,
  ]
  const [d0, d1, d2] = destination
  const [a, c] = solve(d0.x, d1.x, d2.x)
  const [b, d] = solve(d0.y, d1.y, d2.y)
  return { a, b, c, d, e: d0.x - a * s0.x - c * s0.y, f: d0.y - b * s0.x - d * s0.y }
}
