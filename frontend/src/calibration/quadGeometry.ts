// The station quad on the calibration stage as pure functions: where the four
// corners start, how they are fitted to a camera frame, how drags move them
// and which moves are refused, how zoom and pan map the stage to the frame,
// and the figures shown beside the stage.
import type { CameraCrop, CropPoint } from '../imaging/cameraRecords'

export interface Size {
  width: number
  height: number
}

export interface Vec {
  x: number
  y: number
}

/** Zoom factor and pan offset (stage pixels) of the stage's picture layer. */
export interface StageView {
  zoom: number
  pan: Vec
}

/** The frame size while no camera plays, and the space of crops saved without a coordinate space. */
export const MOCK_FRAME: Readonly<Size> = Object.freeze({ width: 1280, height: 720 })

export const MIN_ZOOM = 1
export const MAX_ZOOM = 6

/** Rounds to the nearest integer, halves upwards. */
export const roundHalfUp = (value: number) => Math.floor(value + 0.5)

export const clamp = (value: number, low: number, high: number) => Math.min(Math.max(value, low), high)

const copy = (points: readonly CropPoint[]): CropPoint[] => points.map((p) => ({ x: p.x, y: p.y }))

/** The default quad on a w × h frame; (420, 92) (860, 92) (860, 616) (420, 616) on 1280 × 720. */
export function defaultQuad(width: number, height: number): CropPoint[] {
  const x = (v: number) => roundHalfUp((width * v) / 1280)
  const y = (v: number) => roundHalfUp((height * v) / 720)
  return [
    { x: x(420), y: y(92) },
    { x: x(860), y: y(92) },
    { x: x(860), y: y(616) },
    { x: x(420), y: y(616) },
  ]
}

const isCoordinate = (p: unknown): p is CropPoint =>
  typeof p === 'object' && p !== null && Number.isFinite((p as CropPoint).x) && Number.isFinite((p as CropPoint).y)

/**
 * The four corners of a saved crop as copies: its 4 points, or points 0, 2, 4
 * and 6 of the older 8-point form; null for anything else, including points
 * that are not finite numbers, which would put the corners nowhere.
 */
export function cropCorners(crop: Pick<CameraCrop, 'points'> | null | undefined): CropPoint[] | null {
  const points: unknown = crop?.points
  if (!Array.isArray(points)) return null
  const corners = points.length === 4 ? points : points.length === 8 ? [points[0], points[2], points[4], points[6]] : null
  if (!corners || !corners.every(isCoordinate)) return null
  return copy(corners)
}

/** The points when the view is made: the saved corners, else the default quad on 1280 × 720. */
export function initialPoints(crop?: CameraCrop | null): CropPoint[] {
  return cropCorners(crop) ?? defaultQuad(MOCK_FRAME.width, MOCK_FRAME.height)
}

const positive = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value) && value > 0

/**
 * The points fitted to a w × h frame: the saved corners scaled from their
 * source size ("source-pixels", a missing source side counting as the frame's)
 * or from the 1280 × 720 space, rounded; the default quad without a saved crop.
 */
export function fitPoints(crop: CameraCrop | null | undefined, width: number, height: number): CropPoint[] {
  const corners = cropCorners(crop)
  if (!corners || !crop) return defaultQuad(width, height)
  const source: Size =
    crop.coordinateSpace === 'source-pixels'
      ? { width: positive(crop.sourceWidth) ? crop.sourceWidth : width, height: positive(crop.sourceHeight) ? crop.sourceHeight : height }
      : MOCK_FRAME
  const fx = width / source.width
  const fy = height / source.height
  return corners.map((p) => ({ x: roundHalfUp(p.x * fx), y: roundHalfUp(p.y * fy) }))
}

/** Margins kept between a corner and the frame's edge: 12 pixels at 1280 × 720, scaled with the frame. */
export function margins(frame: Size): Vec {
  return { x: (12 * frame.width) / 1280, y: (12 * frame.height) / 720 }
}

/** Whether the quad turns the same way at every corner, with no three corners on one line. */
export function isStrictlyConvex(points: readonly CropPoint[]): boolean {
  if (points.length !== 4) return false
  let sign = 0
  for (let i = 0; i < 4; i++) {
    const a = points[i]
    const b = points[(i + 1) % 4]
    const c = points[(i + 2) % 4]
    const cross = (b.x - a.x) * (c.y - b.y) - (b.y - a.y) * (c.x - b.x)
    // Written so that NaN fails too.
    if (!(cross > 0 || cross < 0)) return false
    const s = Math.sign(cross)
    if (sign !== 0 && s !== sign) return false
    sign = s
  }
  return true
}

function inFrame(x: number, y: number, frame: Size): CropPoint {
  const m = margins(frame)
  return {
    x: roundHalfUp(clamp(x, m.x, frame.width - m.x)),
    y: roundHalfUp(clamp(y, m.y, frame.height - m.y)),
  }
}

/**
 * Corner `index` dragged to frame position `to`, kept inside the margins.
 * The move is taken only while the quad stays strictly convex; otherwise the
 * points come back unchanged (the same array).
 */
export function dragCorner(points: CropPoint[], index: number, to: Vec, frame: Size): CropPoint[] {
  const candidate = copy(points)
  candidate[index] = inFrame(to.x, to.y, frame)
  return isStrictlyConvex(candidate) ? candidate : points
}

/**
 * The whole quad moved by `delta` frame pixels, each corner clamped to the
 * margins by itself, so a quad pushed against an edge is squeezed rather
 * than stopped. A move that would squeeze it flat (no longer strictly
 * convex) is refused like a corner drag: the points come back unchanged.
 */
export function dragQuad(points: CropPoint[], delta: Vec, frame: Size): CropPoint[] {
  const candidate = points.map((p) => inFrame(p.x + delta.x, p.y + delta.y, frame))
  return isStrictlyConvex(candidate) ? candidate : points
}

/** Whether two point lists hold the same positions. */
export function samePoints(a: readonly CropPoint[], b: readonly CropPoint[]): boolean {
  return a.length === b.length && a.every((p, i) => p.x === b[i].x && p.y === b[i].y)
}

// ---- zoom and pan ----

export const clampZoom = (zoom: number) => clamp(Number.isFinite(zoom) ? zoom : MIN_ZOOM, MIN_ZOOM, MAX_ZOOM)

/** The pan kept so that the zoomed picture always covers the stage. */
export function clampPan(pan: Vec, zoom: number, stage: Size): Vec {
  return {
    x: clamp(pan.x, stage.width * (1 - zoom), 0),
    y: clamp(pan.y, stage.height * (1 - zoom), 0),
  }
}

/**
 * Zoom to `zoom` about a stage point (the stage centre when none is given):
 * the picture point under it stays under it.
 */
export function zoomAbout(view: StageView, zoom: number, stage: Size, at?: Vec): StageView {
  const sx = at ? at.x : stage.width / 2
  const sy = at ? at.y : stage.height / 2
  const px = (sx - view.pan.x) / view.zoom
  const py = (sy - view.pan.y) / view.zoom
  const next = clampZoom(zoom)
  return { zoom: next, pan: clampPan({ x: sx - px * next, y: sy - py * next }, next, stage) }
}

export const DOM_DELTA_PIXEL = 0
export const DOM_DELTA_LINE = 1
export const DOM_DELTA_PAGE = 2

/** A wheel's vertical travel in pixels by its delta mode, clamped to ±240. */
export function wheelDelta(deltaY: number, deltaMode: number, stageHeight: number): number {
  const scale = deltaMode === DOM_DELTA_LINE ? 16 : deltaMode === DOM_DELTA_PAGE ? stageHeight : 1
  const delta = deltaY * scale
  return Number.isFinite(delta) ? clamp(delta, -240, 240) : 0
}

/** The zoom a wheel travel asks for: zoom × e^(−0.0018 × delta), clamped by `zoomAbout`. */
export const wheelZoom = (zoom: number, delta: number) => zoom * Math.exp(-0.0018 * delta)

export const ZOOM_OUT_FACTOR = 0.8
export const ZOOM_IN_FACTOR = 1.2

/** The middle zoom button's text. */
export const zoomText = (zoom: number) => `${roundHalfUp(zoom * 100)}%`

/** A pointer position in a stage's on-screen rectangle. */
export interface StageRect extends Size {
  left: number
  top: number
}

/** A pointer (client coordinates) in frame pixels. */
export function pointerToFrame(pointer: Vec, rect: StageRect, view: StageView, frame: Size): Vec {
  return {
    x: ((pointer.x - rect.left - view.pan.x) / view.zoom) * (frame.width / rect.width),
    y: ((pointer.y - rect.top - view.pan.y) / view.zoom) * (frame.height / rect.height),
  }
}

/** A pan drag: the pan it started with moved by the pointer's travel since its start. */
export function panDragView(startPan: Vec, startPointer: Vec, pointer: Vec, zoom: number, stage: Size): Vec {
  return clampPan({ x: startPan.x + pointer.x - startPointer.x, y: startPan.y + pointer.y - startPointer.y }, zoom, stage)
}

export interface Pinch {
  startDistance: number
  startZoom: number
  /** The picture point under the fingers' midpoint, in unzoomed stage pixels. */
  anchor: Vec
}

const midpoint = (a: Vec, b: Vec): Vec => ({ x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 })

export function startPinch(a: Vec, b: Vec, rect: StageRect, view: StageView): Pinch {
  const mid = midpoint(a, b)
  return {
    startDistance: Math.max(Math.hypot(a.x - b.x, a.y - b.y), 1),
    startZoom: view.zoom,
    anchor: { x: (mid.x - rect.left - view.pan.x) / view.zoom, y: (mid.y - rect.top - view.pan.y) / view.zoom },
  }
}

export function pinchView(pinch: Pinch, a: Vec, b: Vec, rect: StageRect): StageView {
  const mid = midpoint(a, b)
  const zoom = clampZoom((pinch.startZoom * Math.hypot(a.x - b.x, a.y - b.y)) / pinch.startDistance)
  return { zoom, pan: clampPan({ x: mid.x - rect.left - pinch.anchor.x * zoom, y: mid.y - rect.top - pinch.anchor.y * zoom }, zoom, rect) }
}

// ---- overlay ----

/** Radii in frame pixels of an ellipse that is `radius` screen pixels round on the zoomed stage. */
export function handleRadii(radius: number, frame: Size, stage: Size, zoom: number): Vec {
  if (!(stage.width > 0 && stage.height > 0)) return { x: 2 * radius, y: (10 * radius) / 9 }
  return { x: (radius * frame.width) / stage.width / zoom, y: (radius * frame.height) / stage.height / zoom }
}

export const MARKER_RADIUS = 5
export const GRAB_RADIUS = 9

/**
 * The corner whose grab ellipse (radii in frame pixels) holds the frame
 * point, the nearest one when several do; null when none does.
 */
export function cornerAt(points: readonly CropPoint[], p: Vec, radii: Vec): number | null {
  let best: number | null = null
  let bestDistance = Infinity
  points.forEach((corner, i) => {
    const d = ((p.x - corner.x) / radii.x) ** 2 + ((p.y - corner.y) / radii.y) ** 2
    if (d <= 1 && d < bestDistance) {
      best = i
      bestDistance = d
    }
  })
  return best
}

/** The shade: the frame rectangle and the quad as one path, to be filled even-odd. */
export function shadePath(points: readonly CropPoint[], frame: Size): string {
  const quad = points.map((p, i) => `${i === 0 ? 'M' : 'L'}${p.x} ${p.y}`).join(' ')
  return `M0 0 H${frame.width} V${frame.height} H0 Z ${quad} Z`
}

export const polygonPoints = (points: readonly CropPoint[]) => points.map((p) => `${p.x},${p.y}`).join(' ')

/** The two guides: top edge's midpoint to the bottom edge's, left edge's midpoint to the right edge's. */
export function guides(points: readonly CropPoint[]): [Vec, Vec][] {
  const [p0, p1, p2, p3] = points
  return [
    [midpoint(p0, p1), midpoint(p3, p2)],
    [midpoint(p0, p3), midpoint(p1, p2)],
  ]
}

/** The overlay's accessible label. */
export const pointsLabel = (points: readonly CropPoint[]) => `工位选区四点：${points.map((p) => `${p.x},${p.y}`).join('；')}`

// ---- figures beside the stage ----

export interface QuadFigures {
  /** Mean length of the top and bottom edges, in frame pixels. */
  width: number
  /** Mean length of the left and right edges, in frame pixels. */
  height: number
  /** Frame pixels per output pixel, the smaller of the two directions. */
  ratio: number
  pixelsText: string
  ratioText: string
  /** The output is enlarged (fewer frame pixels than output pixels). */
  low: boolean
  outputText: string
}

const length = (a: Vec, b: Vec) => Math.hypot(a.x - b.x, a.y - b.y)

const oneDecimal = (value: number) => (roundHalfUp(value * 10) / 10).toFixed(1)

export function quadFigures(points: readonly CropPoint[], output: Size): QuadFigures {
  const [p0, p1, p2, p3] = points
  const width = (length(p0, p1) + length(p3, p2)) / 2
  const height = (length(p0, p3) + length(p1, p2)) / 2
  const ratio = Math.min(width / output.width, height / output.height)
  const low = ratio < 1
  const ratioText = `${roundHalfUp(ratio * 100)}% · ${low ? `输出会放大 ${oneDecimal(1 / Math.max(ratio, 0.01))} 倍` : '原生像素充足'}`
  return {
    width,
    height,
    ratio,
    pixelsText: `${roundHalfUp(width)} × ${roundHalfUp(height)} px`,
    ratioText,
    low,
    outputText: `${output.width} × ${output.height} px`,
  }
}
