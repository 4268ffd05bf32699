import { describe, expect, it } from 'vitest'
import {
  DEGENERATE_QUAD,
  NEUTRAL_ENHANCEMENT,
  computeHomography,
  nativeOutputSize,
  rendererSize,
  resolveEnhancement,
  sourcePoint,
} from '../../../src/imaging/stationGeometry'
import { type StreamTarget, captureTarget } from '../../../src/imaging/streamTarget'

const corners = [
  [0, 0],
  [1, 0],
  [1, 1],
  [0, 1],
] as const

describe('computeHomography', () => {
  it.each([
    ['axis-aligned rectangle', [{ x: 100, y: 50 }, { x: 500, y: 50 }, { x: 500, y: 450 }, { x: 100, y: 450 }]],
    ['skewed phone quad', [{ x: 212, y: 61 }, { x: 455, y: 98 }, { x: 421, y: 430 }, { x: 160, y: 388 }]],
    ['quad lying on its side (first corner bottom left in the picture)', [{ x: 80, y: 400 }, { x: 90, y: 60 }, { x: 560, y: 70 }, { x: 550, y: 410 }]],
    ['mirrored order', [{ x: 500, y: 50 }, { x: 100, y: 50 }, { x: 120, y: 430 }, { x: 480, y: 440 }]],
    ['corners outside the frame', [{ x: -40, y: -30 }, { x: 700, y: 10 }, { x: 660, y: 500 }, { x: 5, y: 470 }]],
  ])('takes the output corners to the crop corners: %s', (_name, points) => {
    const m = computeHomography(points, 640, 480)
    corners.forEach(([u, v], i) => {
      const p = sourcePoint(m, u, v)
      expect(p.x * 640).toBeCloseTo(points[i].x, 6)
      expect(p.y * 480).toBeCloseTo(points[i].y, 6)
    })
  })

  it('maps the output centre to the crossing of a parallelogram\'s diagonals', () => {
    const m = computeHomography([{ x: 100, y: 100 }, { x: 300, y: 120 }, { x: 320, y: 320 }, { x: 120, y: 300 }], 400, 400)
    const c = sourcePoint(m, 0.5, 0.5)
    expect(c.x * 400).toBeCloseTo(210, 6)
    expect(c.y * 400).toBeCloseTo(210, 6)
  })

  it.each([
    ['corners on one line', [{ x: 0, y: 0 }, { x: 10, y: 10 }, { x: 20, y: 20 }, { x: 30, y: 30 }]],
    ['all corners in one place', [{ x: 5, y: 5 }, { x: 5, y: 5 }, { x: 5, y: 5 }, { x: 5, y: 5 }]],
    ['a NaN corner', [{ x: NaN, y: 0 }, { x: 100, y: 0 }, { x: 100, y: 100 }, { x: 0, y: 100 }]],
    ['an infinite corner', [{ x: 0, y: 0 }, { x: Infinity, y: 0 }, { x: 100, y: 100 }, { x: 0, y: 100 }]],
    ['too few corners', [{ x: 0, y: 0 }, { x: 100, y: 0 }, { x: 100, y: 100 }]],
  ])('refuses a degenerate quad: %s', (_name, points) => {
    expect(() => computeHomography(points, 640, 480)).toThrow(DEGENERATE_QUAD)
  })

  it('refuses a frame without a size', () => {
    expect(() => computeHomography([{ x: 0, y: 0 }, { x: 1, y: 0 }, { x: 1, y: 1 }, { x: 0, y: 1 }], 0, 0)).toThrow(DEGENERATE_QUAD)
  })
})

describe('nativeOutputSize', () => {
  const rect = (w: number, h: number) => [{ x: 10, y: 10 }, { x: 10 + w, y: 10 }, { x: 10 + w, y: 10 + h }, { x: 10, y: 10 + h }]
  it.each([
    ['a quad at half the output size', rect(540, 1200), 1080, 2400, 540, 1200],
    ['a quad larger than the output', rect(1600, 3000), 1080, 2400, 1080, 2400],
    ['the narrower side rules', rect(540, 2400), 1080, 2400, 540, 1200],
    ['a quad under one pixel', rect(0.2, 0.3), 1080, 2400, 1, 1],
    ['halves round upwards', rect(101, 1000), 202, 2000, 101, 1000],
    ['a trapezoid uses the mean edge lengths', [{ x: 0, y: 0 }, { x: 400, y: 0 }, { x: 350, y: 800 }, { x: 50, y: 800 }], 1080, 2400, 350, 778],
  ])('%s', (_name, points, outputWidth, outputHeight, width, height) => {
    expect(nativeOutputSize({ points, outputWidth, outputHeight })).toEqual({ width, height })
  })

  it('is the renderer size only for a native-size target', () => {
    const crop = { points: rect(540, 1200), outputWidth: 1080, outputHeight: 2400 }
    expect(rendererSize(crop, { nativeSize: true })).toEqual({ width: 540, height: 1200 })
    expect(rendererSize(crop, { nativeSize: false })).toEqual({ width: 1080, height: 2400 })
  })

  // A crop saved by an older page, or edited by hand, may lack its output size.
  it.each([
    ['no output size', {}, { width: 1080, height: 2400 }, { width: 540, height: 1200 }],
    ['only a width', { outputWidth: 720 }, { width: 720, height: 2400 }, { width: 360, height: 1200 }],
    ['sizes that are no whole number', { outputWidth: '1080', outputHeight: 0.5 }, { width: 1080, height: 2400 }, { width: 540, height: 1200 }],
    ['a side beyond any screen', { outputWidth: 1e9, outputHeight: 2400 }, { width: 1080, height: 2400 }, { width: 540, height: 1200 }],
  ])('%s reads as the default output size', (_name, size, full, native) => {
    const crop = { points: rect(540, 1200), ...size } as unknown as Parameters<typeof rendererSize>[0]
    expect(rendererSize(crop, { nativeSize: false })).toEqual(full)
    expect(rendererSize(crop, { nativeSize: true })).toEqual(native)
  })
})

describe('resolveEnhancement', () => {
  const target = (over: Partial<StreamTarget> = {}): StreamTarget => ({ ...captureTarget('M', 1), format: 'jpeg', quality: 85, ...over })
  const savedOn = { enabled: true, sharpness: 0.9, contrast: 1.2, temporalDenoise: 0.5, illuminationBalance: 0.3, localContrast: 0.2, autoTone: 0.1 }
  const savedWhole = { sharpness: 0.9, contrast: 1.2, localContrast: 0.2, temporalDenoise: 0.5, illuminationBalance: 0.3, autoTone: 0.1, brightness: 0, gamma: 1 }
  const defaults = { sharpness: 0.7, contrast: 1.06, localContrast: 0.14, temporalDenoise: 0.8, illuminationBalance: 0.45, autoTone: 0.35, brightness: 0, gamma: 1 }

  it.each([
    ['enhanced with the saved values', savedOn, {}, savedWhole],
    ['no saved record counts as enabled, with the defaults', undefined, {}, defaults],
    ['rectified is the plain warp whatever is saved', savedOn, { mode: 'rectified', brightness: 0.3, gamma: 2 }, NEUTRAL_ENHANCEMENT],
    ['raw is the plain warp', savedOn, { mode: 'raw' }, NEUTRAL_ENHANCEMENT],
    ['saved off and nothing overridden is the plain warp', { ...savedOn, enabled: false }, {}, NEUTRAL_ENHANCEMENT],
    ['saved off with a brightness applies the whole saved set', { ...savedOn, enabled: false }, { brightness: 0.2 }, { ...savedWhole, brightness: 0.2 }],
    ['saved off with a gamma applies it too', { ...savedOn, enabled: false }, { gamma: 1.5 }, { ...savedWhole, gamma: 1.5 }],
    ['a target sharpness of 0 overrides a saved 0.9', { ...savedOn, enabled: false }, { sharpness: 0 }, { ...savedWhole, sharpness: 0 }],
    ['target contrast and local contrast win', savedOn, { contrast: 2, localContrast: 1 }, { ...savedWhole, contrast: 2, localContrast: 1 }],
    ['a saved 0 counts as present', { sharpness: 0, autoTone: 0 }, {}, { ...defaults, sharpness: 0, autoTone: 0 }],
  ])('%s', (_name, enhancement, over, expected) => {
    expect(resolveEnhancement({ enhancement }, target(over as Partial<StreamTarget>))).toEqual(expected)
  })
})
