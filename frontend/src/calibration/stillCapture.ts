// A station still rendered by the calibration view itself, when it owns its
// camera: a burst of frames of the station's box, the sharpest frame near the
// burst's median brightness, and a two-triangle affine warp of the station's
// quad onto the output rectangle, as a PNG data URL.
import type { CameraCrop, CropPoint } from '../imaging/cameraRecords'
import { waitForVideoFrame } from '../imaging/stationRenderer'
import {
  ANALYSIS_SIZE,
  type FrameMeasures,
  type Triangle,
  burstBox,
  measureFrame,
  relativePoints,
  selectBurstFrames,
  solveAffine,
} from './burstSelection'

export const NEEDS_FOUR_POINTS = '工位需要四个透视校准点'
export const CANNOT_READ_FRAME = '无法读取摄像头帧'
export const CANNOT_ANALYSE_FRAME = '无法分析摄像头帧'
export const NO_PREVIEW_CANVAS = '无法创建截图预览画布'
export const BAD_CANVAS_SIZE = '摄像头增强画布尺寸无效'
export const CANNOT_READ_PICTURE = '无法读取摄像头画面'
export const NO_PICTURE_COPY = '无法创建摄像头画面副本'

/** Frames a burst takes. */
export const BURST_FRAMES = 9

export interface FrameAnalysis extends FrameMeasures {
  /** The station's box of one frame, 1:1. */
  frame: HTMLCanvasElement
  /** The 96 × 96 RGBA sample picture. */
  pixels: Uint8ClampedArray
}

export interface Burst {
  /** The best five frames, best first. */
  frames: FrameAnalysis[]
  /** The crop's points as fractions of the box. */
  points: CropPoint[]
  width: number
  height: number
}

type StillSource = HTMLVideoElement | HTMLCanvasElement

const isVideo = (source: StillSource): source is HTMLVideoElement =>
  typeof HTMLVideoElement !== 'undefined' && source instanceof HTMLVideoElement

function canvasOf(width: number, height: number): HTMLCanvasElement {
  const canvas = document.createElement('canvas')
  canvas.width = width
  canvas.height = height
  return canvas
}

/** The station's still of the source's current picture, `outputWidth` × `outputHeight`. */
export async function renderStillCapture(source: StillSource, crop: CameraCrop): Promise<string> {
  if (!Array.isArray(crop.points) || crop.points.length !== 4) throw new Error(NEEDS_FOUR_POINTS)
  const from = isVideo(source) ? source : await copyCanvas(source)
  const burst = await collectBurst(from, crop)
  return warpFallback2D(burst.frames[0].frame, burst.points, crop.outputWidth, crop.outputHeight)
}

/** Nine frames of the station's box (each after a new video frame), analysed and the best kept. */
export async function collectBurst(source: StillSource, crop: Pick<CameraCrop, 'points'>): Promise<Burst> {
  const width = isVideo(source) ? source.videoWidth : source.width
  const height = isVideo(source) ? source.videoHeight : source.height
  const box = burstBox(crop.points, width, height)
  const analyses: FrameAnalysis[] = []
  for (let i = 0; i < BURST_FRAMES; i++) {
    if (isVideo(source)) await waitForVideoFrame(source)
    const frame = canvasOf(box.width, box.height)
    const context = frame.getContext('2d', { alpha: false })
    if (!context) throw new Error(CANNOT_READ_FRAME)
    context.drawImage(source, box.left, box.top, box.width, box.height, 0, 0, box.width, box.height)
    analyses.push(analyzeFrame(frame))
  }
  return { frames: selectBurstFrames(analyses), points: relativePoints(crop.points, box), width: box.width, height: box.height }
}

/** The frame's brightness and sharpness, measured on a 96 × 96 picture of it. */
export function analyzeFrame(frame: HTMLCanvasElement): FrameAnalysis {
  const sample = canvasOf(ANALYSIS_SIZE, ANALYSIS_SIZE)
  const context = sample.getContext('2d', { alpha: false, willReadFrequently: true })
  if (!context) throw new Error(CANNOT_ANALYSE_FRAME)
  context.drawImage(frame, 0, 0, ANALYSIS_SIZE, ANALYSIS_SIZE)
  const pixels = context.getImageData(0, 0, ANALYSIS_SIZE, ANALYSIS_SIZE).data
  return { frame, pixels, ...measureFrame(pixels) }
}

/**
 * The quad (points as fractions of the frame) warped onto a width × height
 * picture in two affine pieces, split along the diagonal p0 p2; exact at the
 * four corners and along that diagonal.
 */
export function warpFallback2D(frame: HTMLCanvasElement, points: readonly CropPoint[], width: number, height: number): string {
  const canvas = canvasOf(width, height)
  const context = canvas.getContext('2d', { alpha: false })
  if (!context) throw new Error(NO_PREVIEW_CANVAS)
  context.imageSmoothingEnabled = true
  context.drawImage(frame, 0, 0, width, height)
  const [p0, p1, p2, p3] = points.map((p) => ({ x: p.x * frame.width, y: p.y * frame.height }))
  const c0 = { x: 0, y: 0 }
  const c1 = { x: width, y: 0 }
  const c2 = { x: width, y: height }
  const c3 = { x: 0, y: height }
  drawAffineTriangle(context, frame, [p0, p1, p2], [c0, c1, c2])
  drawAffineTriangle(context, frame, [p0, p2, p3], [c0, c2, c3])
  return canvas.toDataURL('image/png')
}

/** Draws the source triangle of the image onto the destination triangle; nothing for a flat source. */
export function drawAffineTriangle(context: CanvasRenderingContext2D, image: CanvasImageSource, source: Triangle, destination: Triangle): void {
  const m = solveAffine(source, destination)
  if (!m) return
  const [d0, d1, d2] = destination
  context.save()
  context.beginPath()
  context.moveTo(d0.x, d0.y)
  context.lineTo(d1.x, d1.y)
  context.lineTo(d2.x, d2.y)
  context.closePath()
  context.clip()
  context.setTransform(m.a, m.b, m.c, m.d, m.e, m.f)
  context.drawImage(image, 0, 0)
  context.restore()
}

/** A new canvas holding the canvas's picture (taken through a PNG, so later drawing on the original does not reach it). */
export async function copyCanvas(canvas: HTMLCanvasElement): Promise<HTMLCanvasElement> {
  if (!canvas.width || !canvas.height) throw new Error(BAD_CANVAS_SIZE)
  const url = canvas.toDataURL('image/png')
  const image = await new Promise<HTMLImageElement>((resolve, reject) => {
    const img = new Image()
    img.onload = () => resolve(img)
    img.onerror = () => reject(new Error(CANNOT_READ_PICTURE))
    img.src = url
  })
  const copy = canvasOf(canvas.width, canvas.height)
  const context = copy.getContext('2d', { alpha: false })
  if (!context) throw new Error(NO_PICTURE_COPY)
  context.drawImage(image, 0, 0)
  return copy
}
