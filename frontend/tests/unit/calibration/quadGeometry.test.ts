import { describe, expect, it } from 'vitest'
import type { CameraCrop, CropPoint } from '../../../src/imaging/cameraRecords'
import {
  type Size,
  type StageView,
  DOM_DELTA_LINE,
  DOM_DELTA_PAGE,
  DOM_DELTA_PIXEL,
  clampPan,
  cornerAt,
  defaultQuad,
  dragCorner,
  dragQuad,
  fitPoints,
  guides,
  handleRadii,
  initialPoints,
  isStrictlyConvex,
  margins,
  panDragView,
  pinchView,
  pointerToFrame,
  pointsLabel,
  quadFigures,
  shadePath,
  startPinch,
  wheelDelta,
  wheelZoom,
  zoomAbout,
  zoomText,
} from '../../../src/calibration/quadGeometry'

const pts = (...xy: [number, number][]): CropPoint[] => xy.map(([x, y]) => ({ x, y }))
const HD: Size = { width: 1280, height: 720 }
const square = pts([100, 100], [300, 100], [300, 300], [100, 300])

function crop(points: CropPoint[], over: Partial<CameraCrop> = {}): CameraCrop {
  return { points, outputWidth: 1080, outputHeight: 2400, sourceWidth: 1280, sourceHeight: 720, ...over }
}

describe('default quad', () => {
  it.each([
    [1280, 720, pts([420, 92], [860, 92], [860, 616], [420, 616])],
    [1920, 1080, pts([630, 138], [1290, 138], [1290, 924], [630, 924])],
    // 61.33 and 410.67 round to the nearest pixel.
    [640, 480, pts([210, 61], [430, 61], [430, 411], [210, 411])],
  ])('on %i × %i', (w, h, expected) => {
    expect(defaultQuad(w, h)).toEqual(expected)
  })
})

describe('initial points', () => {
  const four = pts([1, 2], [3, 4], [5, 6], [7, 8])
  it.each([
    ['a saved 4-point crop', crop(four), four],
    ['the corners of an 8-point crop', crop(pts([1, 2], [0, 0], [3, 4], [0, 0], [5, 6], [0, 0], [7, 8], [0, 0])), four],
    ['no crop: the default quad on 1280 × 720', undefined, defaultQuad(1280, 720)],
    ['a crop of 3 points', crop(pts([1, 2], [3, 4], [5, 6])), defaultQuad(1280, 720)],
    ['a crop whose points are not numbers', crop([{ x: 'a', y: 1 }, ...pts([3, 4], [5, 6], [7, 8])] as unknown as CropPoint[]), defaultQuad(1280, 720)],
  ])('%s', (_name, saved, expected) => {
    expect(initialPoints(saved)).toEqual(expected)
  })

  it('copies the saved points, so dragging never edits the saved crop', () => {
    const saved = crop(pts([10, 10], [20, 10], [20, 20], [10, 20]))
    const points = initialPoints(saved)
    points[0].x = 99
    expect(saved.points[0].x).toBe(10)
  })
})

describe('fitting to the frame', () => {
  const q = pts([400, 100], [900, 120], [880, 600], [410, 610])
  it.each([
    ['1920 × 1080 crop on a 3840 × 2160 frame doubles every point',
      crop(pts([400, 100], [900, 120], [880, 600], [410, 610]), { sourceWidth: 1920, sourceHeight: 1080, coordinateSpace: 'source-pixels' }), 3840, 2160,
      pts([800, 200], [1800, 240], [1760, 1200], [820, 1220])],
    ['source pixels at the same size stay', crop(q, { coordinateSpace: 'source-pixels' }), 1280, 720, q],
    ['without a coordinate space: the 1280 × 720 space', crop(q, { sourceWidth: 3840, sourceHeight: 2160 }), 1920, 1080,
      pts([600, 150], [1350, 180], [1320, 900], [615, 915])],
    ['legacy 8 points in the 1280 × 720 space', crop(pts([400, 100], [0, 0], [900, 120], [0, 0], [880, 600], [0, 0], [410, 610], [0, 0])), 640, 360,
      pts([200, 50], [450, 60], [440, 300], [205, 305])],
    ['missing source size counts as the frame size (factor 1)',
      crop(q, { coordinateSpace: 'source-pixels', sourceWidth: undefined as unknown as number, sourceHeight: 0 }), 1920, 1080, q],
    ['halves round upwards', crop(pts([1, 1], [3, 1], [3, 3], [1, 3])), 1920, 1080, pts([2, 2], [5, 2], [5, 5], [2, 5])],
    ['no crop: the default quad on the frame', undefined, 1920, 1080, defaultQuad(1920, 1080)],
  ])('%s', (_name, saved, w, h, expected) => {
    expect(fitPoints(saved, w, h)).toEqual(expected)
  })
})

describe('margins scale with the frame', () => {
  it.each([
    [1280, 720, 12, 12],
    [1920, 1080, 18, 18],
    [3840, 2160, 36, 36],
    [640, 480, 6, 8],
  ])('%i × %i', (width, height, x, y) => {
    expect(margins({ width, height })).toEqual({ x, y })
  })
})

describe('strict convexity', () => {
  it.each([
    ['clockwise square', square, true],
    ['counter-clockwise square', [...square].reverse(), true],
    ['skewed phone quad', pts([212, 61], [455, 98], [421, 430], [160, 388]), true],
    ['bow tie (two corners swapped)', pts([100, 100], [300, 100], [100, 300], [300, 300]), false],
    ['dart (one corner pushed inside)', pts([220, 220], [300, 100], [300, 300], [100, 300]), false],
    ['three corners on one line', pts([200, 200], [300, 100], [300, 300], [100, 300]), false],
    ['two corners on one spot', pts([100, 100], [100, 100], [300, 300], [100, 300]), false],
    ['all on one line', pts([0, 0], [10, 0], [20, 0], [30, 0]), false],
    ['not a number', pts([NaN, 100], [300, 100], [300, 300], [100, 300]), false],
  ])('%s', (_name, points, expected) => {
    expect(isStrictlyConvex(points)).toBe(expected)
  })
})

describe('corner drag', () => {
  it.each([
    ['a move inside the frame', 0, { x: 150, y: 80 }, HD, pts([150, 80], [300, 100], [300, 300], [100, 300])],
    ['rounded, halves upwards', 1, { x: 320.5, y: 90.4 }, HD, pts([100, 100], [321, 90], [300, 300], [100, 300])],
    ['beyond the top left: stops at the 12-pixel margin', 0, { x: -50, y: -50 }, HD, pts([12, 12], [300, 100], [300, 300], [100, 300])],
    ['beyond the bottom right of a 1920 × 1080 frame', 2, { x: 5000, y: 5000 }, { width: 1920, height: 1080 }, pts([100, 100], [300, 100], [1902, 1062], [100, 300])],
    ['just short of the line through its neighbours', 0, { x: 199, y: 199 }, HD, pts([199, 199], [300, 100], [300, 300], [100, 300])],
    ['onto the line through its neighbours: stays', 0, { x: 200, y: 200 }, HD, square],
    ['across the opposite diagonal: stays', 0, { x: 350, y: 350 }, HD, square],
    ['past a neighbour, crossing an edge: stays', 1, { x: 50, y: 200 }, HD, square],
  ])('%s', (_name, index, to, frame, expected) => {
    expect(dragCorner(square, index, to, frame)).toEqual(expected)
  })

  it('gives back the same points when refused, and new ones when taken', () => {
    expect(dragCorner(square, 0, { x: 350, y: 350 }, HD)).toBe(square)
    const moved = dragCorner(square, 0, { x: 90, y: 90 }, HD)
    expect(moved).not.toBe(square)
    expect(square[0]).toEqual({ x: 100, y: 100 })
  })
})

describe('whole-quad drag', () => {
  it.each([
    ['moves every corner', square, { x: 10, y: -5 }, HD, pts([110, 95], [310, 95], [310, 295], [110, 295])],
    ['rounds the moved corners', square, { x: 0.5, y: 0.4 }, HD, pts([101, 100], [301, 100], [301, 300], [101, 300])],
    ['against the left edge: left corners stop at the margin, the others move on', pts([20, 100], [300, 100], [300, 300], [20, 300]), { x: -30, y: 0 }, HD,
      pts([12, 100], [270, 100], [270, 300], [12, 300])],
    ['against the bottom of a 3840 × 2160 frame: margin 36', pts([100, 2000], [300, 2000], [300, 2100], [100, 2100]), { x: 0, y: 100 }, { width: 3840, height: 2160 },
      pts([100, 2100], [300, 2100], [300, 2124], [100, 2124])],
    ['squeezed flat against the margin: refused', pts([12, 100], [30, 100], [30, 300], [12, 300]), { x: -30, y: 0 }, HD,
      pts([12, 100], [30, 100], [30, 300], [12, 300])],
    ['squeezed flat into the top left corner: refused', pts([12, 12], [40, 12], [40, 40], [12, 40]), { x: -100, y: -100 }, HD,
      pts([12, 12], [40, 12], [40, 40], [12, 40])],
    ['squeezed but still convex: taken', pts([12, 100], [30, 100], [30, 300], [12, 300]), { x: -17, y: 0 }, HD,
      pts([12, 100], [13, 100], [13, 300], [12, 300])],
  ])('%s', (_name, points, delta, frame, expected) => {
    expect(dragQuad(points, delta, frame)).toEqual(expected)
  })
})

describe('zoom and pan', () => {
  const stage: Size = { width: 800, height: 450 }
  const at1: StageView = { zoom: 1, pan: { x: 0, y: 0 } }

  it.each([
    ['double about the centre', at1, 2, undefined, { zoom: 2, pan: { x: -400, y: -225 } }],
    ['double about the top left', at1, 2, { x: 0, y: 0 }, { zoom: 2, pan: { x: 0, y: 0 } }],
    ['double about a point', at1, 2, { x: 200, y: 100 }, { zoom: 2, pan: { x: -200, y: -100 } }],
    ['beyond 6 is 6', at1, 10, { x: 800, y: 450 }, { zoom: 6, pan: { x: -4000, y: -2250 } }],
    ['below 1 is 1 with no pan', { zoom: 3, pan: { x: -500, y: -300 } }, 0.5, { x: 100, y: 100 }, { zoom: 1, pan: { x: 0, y: 0 } }],
    ['zooming out at the left edge: the pan is clamped to 0', { zoom: 2, pan: { x: 0, y: 0 } }, 1.5, { x: 800, y: 450 }, { zoom: 1.5, pan: { x: 0, y: 0 } }],
    ['zooming out at the far edge: the pan is clamped to the far side', { zoom: 2, pan: { x: -800, y: -450 } }, 1.5, { x: 0, y: 0 }, { zoom: 1.5, pan: { x: -400, y: -225 } }],
  ])('%s', (_name, view, zoom, at, expected) => {
    const next = zoomAbout(view, zoom, stage, at)
    expect(next.zoom).toBeCloseTo(expected.zoom, 9)
    expect(next.pan.x).toBeCloseTo(expected.pan.x, 9)
    expect(next.pan.y).toBeCloseTo(expected.pan.y, 9)
  })

  it('keeps the picture point under the anchor while zooming within range', () => {
    const view: StageView = { zoom: 2, pan: { x: -300, y: -100 } }
    const anchor = { x: 520, y: 210 }
    const before = { x: (anchor.x - view.pan.x) / view.zoom, y: (anchor.y - view.pan.y) / view.zoom }
    const next = zoomAbout(view, 3.3, stage, anchor)
    expect((anchor.x - next.pan.x) / next.zoom).toBeCloseTo(before.x, 9)
    expect((anchor.y - next.pan.y) / next.zoom).toBeCloseTo(before.y, 9)
  })

  it.each([
    ['inside the range', { x: -100, y: -50 }, 2, { x: -100, y: -50 }],
    ['right of the stage edge', { x: 30, y: 20 }, 2, { x: 0, y: 0 }],
    ['beyond the far edge', { x: -900, y: -500 }, 2, { x: -800, y: -450 }],
    ['any pan at zoom 1', { x: -10, y: 10 }, 1, { x: 0, y: 0 }],
  ])('pan clamp: %s', (_name, pan, zoom, expected) => {
    expect(clampPan(pan, zoom, stage)).toEqual(expected)
  })

  it('a pan drag moves by the pointer travel, within the clamp', () => {
    expect(panDragView({ x: -100, y: -100 }, { x: 50, y: 50 }, { x: 80, y: 20 }, 2, stage)).toEqual({ x: -70, y: -130 })
    expect(panDragView({ x: -100, y: -100 }, { x: 50, y: 50 }, { x: 500, y: 500 }, 2, stage)).toEqual({ x: 0, y: 0 })
  })

  it.each([
    ['zoom 1', at1, { x: 410, y: 245 }, { x: 640, y: 360 }],
    ['zoom 2 panned', { zoom: 2, pan: { x: -400, y: -225 } }, { x: 410, y: 245 }, { x: 640, y: 360 }],
    ['top left of the stage at zoom 2', { zoom: 2, pan: { x: -400, y: -225 } }, { x: 10, y: 20 }, { x: 320, y: 180 }],
  ])('pointer to frame pixels: %s', (_name, view, pointer, expected) => {
    const rect = { left: 10, top: 20, width: 800, height: 450 }
    const p = pointerToFrame(pointer, rect, view, HD)
    expect(p.x).toBeCloseTo(expected.x, 9)
    expect(p.y).toBeCloseTo(expected.y, 9)
  })
})

describe('wheel', () => {
  it.each([
    ['pixels as they are', 100, DOM_DELTA_PIXEL, 100],
    ['lines × 16', 3, DOM_DELTA_LINE, 48],
    ['pages × stage height', 0.1, DOM_DELTA_PAGE, 45],
    ['clamped to 240', 1000, DOM_DELTA_PIXEL, 240],
    ['clamped to −240', -20, DOM_DELTA_LINE, -240],
    ['a page is clamped too', -1, DOM_DELTA_PAGE, -240],
    ['not a number is no travel', NaN, DOM_DELTA_PIXEL, 0],
  ])('delta: %s', (_name, deltaY, mode, expected) => {
    expect(wheelDelta(deltaY, mode, 450)).toBeCloseTo(expected, 9)
  })

  it('zooms by e^(−0.0018 × delta): wheel up zooms in', () => {
    expect(wheelZoom(1, -100)).toBeCloseTo(Math.exp(0.18), 12)
    expect(wheelZoom(2, 240)).toBeCloseTo(2 * Math.exp(-0.432), 12)
  })

  it('never leaves 1..6, and the picture keeps covering the stage', () => {
    const stage = { width: 800, height: 450 }
    let view: StageView = { zoom: 1, pan: { x: 0, y: 0 } }
    const at = { x: 700, y: 40 }
    for (let i = 0; i < 40; i++) view = zoomAbout(view, wheelZoom(view.zoom, wheelDelta(-10, DOM_DELTA_LINE, 450)), stage, at)
    expect(view.zoom).toBe(6)
    for (let i = 0; i < 40; i++) {
      view = zoomAbout(view, wheelZoom(view.zoom, wheelDelta(5, DOM_DELTA_LINE, 450)), stage, { x: 10 * i, y: 400 })
      expect(view.pan.x).toBeLessThanOrEqual(0)
      expect(view.pan.x).toBeGreaterThanOrEqual(stage.width * (1 - view.zoom))
      expect(view.pan.y).toBeGreaterThanOrEqual(stage.height * (1 - view.zoom))
    }
    expect(view).toEqual({ zoom: 1, pan: { x: 0, y: 0 } })
  })

  it.each([
    [1, '100%'],
    [1.2, '120%'],
    [1.445, '145%'],
    [6, '600%'],
  ])('zoom text at %d', (zoom, text) => {
    expect(zoomText(zoom)).toBe(text)
  })
})

describe('pinch', () => {
  const rect = { left: 10, top: 20, width: 800, height: 450 }

  it('zooms by the finger distance and keeps the anchor under the midpoint', () => {
    const view: StageView = { zoom: 2, pan: { x: -200, y: -100 } }
    const pinch = startPinch({ x: 300, y: 200 }, { x: 400, y: 200 }, rect, view)
    expect(pinch).toEqual({ startDistance: 100, startZoom: 2, anchor: { x: 270, y: 140 } })
    const next = pinchView(pinch, { x: 250, y: 220 }, { x: 400, y: 220 }, rect)
    expect(next.zoom).toBe(3)
    // The midpoint (325, 220) shows the anchor: 325 − 10 − 270 × 3 = −495, 220 − 20 − 140 × 3 = −220.
    expect(next.pan).toEqual({ x: -495, y: -220 })
  })

  it.each([
    ['fingers on one spot start from distance 1', { x: 100, y: 100 }, { x: 100, y: 100 }, { x: 0, y: 0 }, { x: 300, y: 0 }, 6],
    ['fingers closing below zoom 1', { x: 100, y: 100 }, { x: 300, y: 100 }, { x: 190, y: 100 }, { x: 210, y: 100 }, 1],
  ])('%s', (_name, a, b, a2, b2, zoom) => {
    const pinch = startPinch(a, b, rect, { zoom: 1, pan: { x: 0, y: 0 } })
    const next = pinchView(pinch, a2, b2, rect)
    expect(next.zoom).toBe(zoom)
    expect(clampPan(next.pan, next.zoom, rect)).toEqual(next.pan)
  })
})

describe('overlay', () => {
  it.each([
    ['before the stage has a size', 9, { width: 0, height: 0 }, 1, { x: 18, y: 10 }],
    ['stage at half the frame size', 9, { width: 640, height: 360 }, 1, { x: 18, y: 18 }],
    ['zoom 2 halves it', 9, { width: 640, height: 360 }, 2, { x: 9, y: 9 }],
    ['marker on a stage of another aspect', 5, { width: 1280, height: 360 }, 1, { x: 5, y: 10 }],
  ])('handle radii %s', (_name, radius, stage, zoom, expected) => {
    expect(handleRadii(radius, HD, stage, zoom)).toEqual(expected)
  })

  it('label, guides and shade', () => {
    expect(pointsLabel(defaultQuad(1280, 720))).toBe('工位选区四点：420,92；860,92；860,616；420,616')
    expect(guides(square)).toEqual([
      [{ x: 200, y: 100 }, { x: 200, y: 300 }],
      [{ x: 100, y: 200 }, { x: 300, y: 200 }],
    ])
    expect(shadePath(square, HD)).toBe('M0 0 H1280 V720 H0 Z M100 100 L300 100 L300 300 L100 300 Z')
  })
})

describe('the corner under a point', () => {
  const quad = [{ x: 100, y: 100 }, { x: 200, y: 100 }, { x: 200, y: 200 }, { x: 100, y: 200 }]
  it.each<[string, { x: number; y: number }, { x: number; y: number }, number | null]>([
    ['on a corner', { x: 200, y: 200 }, { x: 9, y: 9 }, 2],
    ['on the ellipse\'s edge', { x: 109, y: 100 }, { x: 9, y: 5 }, 0],
    ['just outside it', { x: 100, y: 106 }, { x: 9, y: 5 }, null],
    ['inside two ellipses: the nearer corner', { x: 160, y: 100 }, { x: 60, y: 9 }, 1],
    ['far from every corner', { x: 150, y: 150 }, { x: 9, y: 9 }, null],
  ])('%s', (_, p, radii, corner) => {
    expect(cornerAt(quad, p, radii)).toBe(corner)
  })
})

describe('figures beside the stage', () => {
  it.each([
    ['the default quad on a 1080 × 2400 screen', defaultQuad(1280, 720), { width: 1080, height: 2400 }, '440 × 524 px', '22% · 输出会放大 4.6 倍', true],
    ['exactly one frame pixel per output pixel', square, { width: 200, height: 200 }, '200 × 200 px', '100% · 原生像素充足', false],
    ['more frame pixels than output', square, { width: 100, height: 150 }, '200 × 200 px', '133% · 原生像素充足', false],
    ['a skewed quad averages opposite edges', pts([0, 0], [30, 40], [30, 140], [0, 100]), { width: 50, height: 50 }, '50 × 100 px', '100% · 原生像素充足', false],
    ['one output pixel short of native', square, { width: 201, height: 200 }, '200 × 200 px', '100% · 输出会放大 1.0 倍', true],
    ['tiny quad: enlargement shown at most 100 times', pts([0, 0], [2, 0], [2, 2], [0, 2]), { width: 1080, height: 2400 }, '2 × 2 px', '0% · 输出会放大 100.0 倍', true],
  ])('%s', (_name, points, output, pixelsText, ratioText, low) => {
    const f = quadFigures(points, output)
    expect(f.pixelsText).toBe(pixelsText)
    expect(f.ratioText).toBe(ratioText)
    expect(f.low).toBe(low)
    expect(f.outputText).toBe(`${output.width} × ${output.height} px`)
  })
})
