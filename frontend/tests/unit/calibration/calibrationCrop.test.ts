import { describe, expect, it } from 'vitest'
import {
  type CropInputs,
  buildCrop,
  exposureAtPosition,
  exposurePosition,
  exposureSliderUsable,
  exposureText,
  memoOf,
  modeWarningText,
  rangeOf,
  sameCrop,
  stillWaitMs,
} from '../../../src/calibration/calibrationCrop'
import { DEFAULT_ENHANCEMENT } from '../../../src/imaging/cameraRecords'

const control = (over: Record<string, unknown> = {}) => ({ supported: true, manual: true, value: 100, min: 1, max: 10000, step: 1, ...over })

describe('exposure slider', () => {
  it.each([
    ['the bottom end', control(), 1, 0],
    ['the top end', control(), 10000, 1000],
    ['a quarter of the decades', control(), 10, 250],
    ['half way on a log scale', control({ min: 4, max: 400 }), 40, 500],
    ['a value above the range sits at the top', control(), 20000, 1000],
    ['min 0 shows position 0', control({ min: 0 }), 500, 0],
    ['negative min shows position 0', control({ min: -5 }), 500, 0],
    ['max equal to min shows position 0', control({ min: 50, max: 50 }), 50, 0],
    ['max below min shows position 0', control({ min: 50, max: 10 }), 20, 0],
    ['a value that is not a number shows position 0', control(), Number.NaN, 0],
  ])('position of %s', (_, c, value, position) => {
    expect(exposurePosition(c, value)).toBe(position)
  })

  it.each([
    ['position 0 is min', control(), 0, 1],
    ['position 1000 is max', control(), 1000, 10000],
    ['position 500 of 1..10000 is 100', control(), 500, 100],
    ['snapped to the step from min', control({ min: 3, max: 2003, step: 10 }), 400, 43],
    ['snapped to listed values', control({ values: [10, 40, 160, 640] }), 400, 40],
  ])('value at %s', (_, c, position, value) => {
    expect(exposureAtPosition(c, position)).toBe(value)
  })

  it.each([
    ['min 0', control({ min: 0 })],
    ['max not above min', control({ min: 8, max: 8 })],
    ['max infinite', control({ max: Infinity })],
    ['min not a number', control({ min: Number.NaN })],
  ])('a control the slider cannot map gives no value and is not usable: %s', (_, c) => {
    expect(exposureSliderUsable(c)).toBe(false)
    for (const position of [0, 500, 1000]) expect(exposureAtPosition(c, position)).toBeUndefined()
  })

  it('every position of a usable control gives a finite value in range, never falling as the slider rises', () => {
    const c = control({ min: 3, max: 2047, step: 1 })
    let last = 0
    for (let p = 0; p <= 1000; p++) {
      const v = exposureAtPosition(c, p)!
      expect(Number.isFinite(v) && v >= 3 && v <= 2047 && v >= last).toBe(true)
      last = v
    }
  })

  it('shows the value and milliseconds', () => {
    expect(exposureText(156)).toBe('156 · 15.6 ms')
    expect(exposureText(3)).toBe('3 · 0.3 ms')
  })
})

describe('buildCrop', () => {
  const inputs = (over: Partial<CropInputs> = {}): CropInputs => ({
    points: [{ x: 1, y: 2 }, { x: 30, y: 2 }, { x: 30, y: 40 }, { x: 1, y: 40 }],
    resolution: '720x1600',
    frame: { width: 640, height: 480 },
    modeWarning: '',
    enhancement: { ...DEFAULT_ENHANCEMENT },
    capture: { autoMetering: true, antiFlickerHz: 60 },
    web: { focusMode: 'manual', brightness: 3, exposureTime: 120, unknownKey: 5 } as never,
    exposure: control({ manual: false, value: 156 }),
    ...over,
  })

  it('writes the keys in their order, with the ten web keys that have a value and the shown exposure', () => {
    const outcome = buildCrop(inputs())
    expect('crop' in outcome).toBe(true)
    const text = JSON.stringify((outcome as { crop: unknown }).crop)
    expect(text).toBe(
      '{"points":[{"x":1,"y":2},{"x":30,"y":2},{"x":30,"y":40},{"x":1,"y":40}],"outputWidth":720,"outputHeight":1600,' +
        '"sourceWidth":640,"sourceHeight":480,"coordinateSpace":"source-pixels",' +
        '"enhancement":{"enabled":true,"sharpness":0.7,"contrast":1.06,"temporalDenoise":0.8,"illuminationBalance":0.45,"localContrast":0.14,"autoTone":0.35},' +
        '"capture":{"frames":5,"autoMetering":true,"antiFlickerHz":60,"web":{"exposureTime":120,"brightness":3,"focusMode":"manual"},"exposure":{"manual":false,"value":156}}}',
    )
  })

  it.each([
    ['no exposure control', null],
    ['an unsupported exposure control', control({ supported: false })],
  ])('leaves exposure out with %s', (_, exposure) => {
    const outcome = buildCrop(inputs({ exposure })) as { crop: { capture: Record<string, unknown> } }
    expect(Object.keys(outcome.crop.capture)).toEqual(['frames', 'autoMetering', 'antiFlickerHz', 'web'])
  })

  it.each([
    ['a frame without a width', { frame: { width: 0, height: 480 } }, '摄像头画面尚未准备好，暂时无法保存选区。'],
    ['a frame without a height', { frame: { width: 640, height: 0 } }, '摄像头画面尚未准备好，暂时无法保存选区。'],
    ['a standing mode warning', { modeWarning: 'x' }, '摄像头当前采集模式与原标定不同。请重连摄像头，或先重置选区后重新标定。'],
  ])('refuses %s', (_, over, refusal) => {
    expect(buildCrop(inputs(over))).toEqual({ refusal })
  })

  it('takes the default output size for a resolution that is not digits x digits', () => {
    const outcome = buildCrop(inputs({ resolution: '720X1600' })) as { crop: { outputWidth: number; outputHeight: number } }
    expect([outcome.crop.outputWidth, outcome.crop.outputHeight]).toEqual([1080, 2400])
  })

  it('compares crops by their JSON text', () => {
    const a = (buildCrop(inputs()) as { crop: never }).crop
    const b = (buildCrop(inputs({ web: { brightness: 4 } })) as { crop: never }).crop
    expect(sameCrop(a, JSON.parse(JSON.stringify(a)))).toBe(true)
    expect(sameCrop(a, b)).toBe(false)
    expect(sameCrop(undefined, a)).toBe(false)
  })
})

describe('mode warning', () => {
  it.each([
    [undefined, { width: 640, height: 480 }, ''],
    [{ width: 640, height: 480 }, { width: 640, height: 480 }, ''],
    [{ width: 1920, height: 1080 }, { width: 640, height: 480 }, '此工位标定使用 1920 × 1080，摄像头当前输出 640 × 480。画面范围可能不同，请重连摄像头或重新标定。'],
  ])('saved %j, frame %j', (saved, frame, text) => {
    expect(modeWarningText(saved, frame)).toBe(text)
  })
})

describe('still wait', () => {
  const crop = (capture: Record<string, unknown>) => ({ points: [], outputWidth: 1, outputHeight: 1, sourceWidth: 1, sourceHeight: 1, capture })
  it.each([
    ['manual at 50 Hz', { antiFlickerHz: 50, exposure: { manual: true, value: 10 } }, 500],
    ['manual at 60 Hz', { antiFlickerHz: 60, exposure: { manual: true, value: 10 } }, 500],
    ['manual at 5 Hz', { antiFlickerHz: 5, exposure: { manual: true, value: 10 } }, 600],
    ['automatic', { antiFlickerHz: 50, exposure: { manual: false, value: 10 } }, 800],
    ['no exposure', { antiFlickerHz: 50 }, 800],
  ])('%s', (_, capture, ms) => {
    expect(stillWaitMs(crop(capture))).toBe(ms)
  })
})

describe('memo and ranges', () => {
  it('keeps exposure only from a supported control', () => {
    expect(memoOf({ gain: 3 }, control({ manual: false, value: 9 }))).toEqual({ web: { gain: 3 }, exposure: { manual: false, value: 9 } })
    expect(memoOf({ gain: 3 }, control({ supported: false }))).toEqual({ web: { gain: 3 } })
  })

  it.each([
    [{ brightness: { min: 0, max: 255, step: 1 } }, { min: 0, max: 255, step: 1 }],
    [{ brightness: { min: -64, max: 64 } }, { min: -64, max: 64, step: 1 }],
    [{ brightness: { min: 0 } }, undefined],
    [{ brightness: 'x' }, undefined],
    [{}, undefined],
  ])('range of %j', (capabilities, range) => {
    expect(rangeOf(capabilities, 'brightness')).toEqual(range)
  })
})
