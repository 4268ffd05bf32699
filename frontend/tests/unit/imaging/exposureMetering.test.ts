import { describe, expect, it, vi } from 'vitest'
import type { CameraCrop } from '../../../src/imaging/cameraRecords'
import type { ExposureControl } from '../../../src/model/cameraControls'
import {
  type CameraControls,
  type MeterReading,
  type MeteringTools,
  autoMeterExposure,
  exposureMatches,
  meterBox,
  meterPixels,
  pointInPolygon,
  snapExposure,
} from '../../../src/imaging/exposureMetering'

const square = [{ x: 0.25, y: 0.25 }, { x: 0.75, y: 0.25 }, { x: 0.75, y: 0.75 }, { x: 0.25, y: 0.75 }]

describe('pointInPolygon', () => {
  it.each([
    [0.5, 0.5, square, true],
    [0.1, 0.5, square, false],
    [0.5, 0.9, square, false],
    // A bow tie: its crossing region counts by the even-odd rule.
    [0.5, 0.2, [{ x: 0, y: 0 }, { x: 1, y: 1 }, { x: 1, y: 0 }, { x: 0, y: 1 }], false],
    [0.9, 0.5, [{ x: 0, y: 0 }, { x: 1, y: 1 }, { x: 1, y: 0 }, { x: 0, y: 1 }], true],
  ])('(%d, %d) inside: %s', (x, y, polygon, inside) => {
    expect(pointInPolygon(x, y, polygon)).toBe(inside)
  })
})

describe('meterBox', () => {
  it('is cut at the frame edges and rounded outwards', () => {
    expect(meterBox([{ x: -20.5, y: 10.2 }, { x: 700, y: 12 }, { x: 690, y: 500 }, { x: 3.7, y: 479.1 }], 640, 480)).toEqual({
      left: 0,
      top: 10,
      right: 640,
      bottom: 480,
    })
  })
})

// A 96 × 96 RGBA picture whose pixel (column, row) has the grey level given.
function picture(level: (column: number, row: number) => number): Uint8ClampedArray {
  const data = new Uint8ClampedArray(96 * 96 * 4)
  for (let row = 0; row < 96; row++) {
    for (let column = 0; column < 96; column++) {
      const i = (row * 96 + column) * 4
      data[i] = data[i + 1] = data[i + 2] = level(column, row)
      data[i + 3] = 255
    }
  }
  return data
}

describe('meterPixels', () => {
  it.each<[string, (c: number, r: number) => number, { x: number; y: number }[], MeterReading]>([
    ['a polygon covering no sample position reads 0, on target', () => 255, [{ x: 0, y: 0 }, { x: 0.01, y: 0 }, { x: 0.01, y: 0.01 }], { p90: 0, clipped: 0 }],
    ['all white clips everywhere', () => 255, square, { p90: 1, clipped: 1 }],
    ['samples outside the polygon never count', (c, r) => (c >= 24 && c < 72 && r >= 24 && r < 72 ? 102 : 255), square, { p90: 0.4, clipped: 0 }],
    // Columns 3..91 in steps of 2: the right tenth of the columns is white.
    ['a narrow white band clips without moving p90', (c) => (c >= 87 ? 255 : 51), [{ x: 0, y: 0 }, { x: 1, y: 0 }, { x: 1, y: 1 }, { x: 0, y: 1 }], { p90: 0.2, clipped: 3 / 45 }],
    ['a wider white band reaches p90', (c) => (c >= 83 ? 255 : 51), [{ x: 0, y: 0 }, { x: 1, y: 0 }, { x: 1, y: 1 }, { x: 0, y: 1 }], { p90: 1, clipped: 5 / 45 }],
  ])('%s', (_name, level, polygon, expected) => {
    const reading = meterPixels(picture(level), polygon)
    expect(reading.p90).toBeCloseTo(expected.p90, 6)
    expect(reading.clipped).toBeCloseTo(expected.clipped, 6)
  })

  it('weighs the channels by Rec. 709 luma', () => {
    const data = new Uint8ClampedArray(96 * 96 * 4)
    for (let i = 0; i < data.length; i += 4) data.set([255, 0, 0, 255], i)
    expect(meterPixels(data, square).p90).toBeCloseTo(0.2126, 6)
  })
})

describe('snapExposure', () => {
  it.each<[string, Partial<ExposureControl>, number, number]>([
    ['a tie in log2 goes to the later entry', { min: 1, max: 10, step: 1, values: [2, 8] }, 4, 8],
    ['300 over [200, 400] gives 400', { min: 1, max: 5000, step: 1, values: [200, 400] }, 300, 400],
    ['300 on a step of 3 from 1 gives 301', { min: 1, max: 5000, step: 3 }, 300, 301],
    ['a half step rounds upwards', { min: 0, max: 100, step: 10 }, 15, 20],
    ['a step of 0 counts as 1', { min: 0, max: 100, step: 0 }, 41.4, 41],
    ['clamped to the maximum', { min: 1, max: 5000, step: 3 }, 9000, 4999],
    ['clamped to the minimum', { min: 50, max: 5000, step: 1 }, 3, 50],
    ['a listed entry is given as it is, even outside min and max', { min: 10, max: 20, step: 1, values: [5, 400] }, 15, 5],
  ])('%s', (_name, control, value, expected) => {
    expect(snapExposure({ min: 0, max: 0, step: 1, ...control }, value)).toBe(expected)
  })
})

describe('exposureMatches', () => {
  const read = (over: Partial<ExposureControl>): ExposureControl => ({ supported: true, manual: true, value: 300, min: 1, max: 5000, step: 1, ...over })
  it.each<[string, ExposureControl, { manual: boolean; value: number }, boolean]>([
    ['both automatic, any values', read({ manual: false, value: 7 }), { manual: false, value: 999 }, true],
    ['modes differ (read manual)', read({}), { manual: false, value: 300 }, false],
    ['modes differ (read automatic)', read({ manual: false }), { manual: true, value: 300 }, false],
    ['manual within one step', read({ value: 301 }), { manual: true, value: 300 }, true],
    ['manual two off on a step of 1', read({ value: 302 }), { manual: true, value: 300 }, false],
    ['manual compared with the snapped saved value', read({ value: 400, values: [200, 400] }), { manual: true, value: 310 }, true],
    ['a coarse step widens the window', read({ value: 330, step: 30 }), { manual: true, value: 300 }, true],
  ])('%s', (_name, control, saved, expected) => {
    expect(exposureMatches(control, saved)).toBe(expected)
  })
})

// ---- autoMeterExposure ----

const crop = (capture: CameraCrop['capture']): CameraCrop => ({
  points: [{ x: 0, y: 0 }, { x: 10, y: 0 }, { x: 10, y: 10 }, { x: 0, y: 10 }],
  outputWidth: 10,
  outputHeight: 10,
  sourceWidth: 10,
  sourceHeight: 10,
  capture,
})

const video = {} as HTMLVideoElement
const clipping: MeterReading = { p90: 1, clipped: 0.3 }
const fine: MeterReading = { p90: 0.7, clipped: 0 }

function tools(readings: MeterReading[]): MeteringTools & { readings: number } {
  const t = {
    readings: 0,
    meter: () => readings[Math.min(t.readings++, readings.length - 1)],
    waitForFrame: async () => {},
    sleep: async () => {},
  }
  return t
}

// A native exposure control that starts at `value` and keeps what is set.
function nativeControls(start: Partial<ExposureControl>): CameraControls & { sets: number[] } {
  let control: ExposureControl = { supported: true, manual: true, value: 331, min: 3, max: 5000, step: 1, ...start }
  const sets: number[] = []
  return {
    sets,
    GetCameraExposure: vi.fn(async () => ({ ...control })),
    SetCameraExposure: vi.fn(async (_name: string, manual: boolean, value: number) => {
      sets.push(value)
      control = { ...control, manual, value }
    }),
  }
}

describe('autoMeterExposure, native path', () => {
  it('lowers 331 to 200 at 50 Hz (271 floored to the grid of 100), then stops on target', async () => {
    const controls = nativeControls({ value: 331 })
    // p90 0.9 gives the factor 0.82 (0.76 / 0.9, clamped).
    const t = tools([clipping, { p90: 0.9, clipped: 0.2 }, fine])
    const result = await autoMeterExposure(video, crop({ autoMetering: true, antiFlickerHz: 50 }), 'Cam', controls, undefined, undefined, t)
    expect(controls.sets).toEqual([200])
    expect(result).toEqual({ supported: true, adjusted: true, ...fine })
  })

  it.each([
    ['below the grid the value is kept as computed (factor 0.76)', { value: 100 }, 50, [76, 58, 44]],
    ['never below the control minimum', { value: 100, min: 60 }, 50, [76, 60]],
    ['60 Hz uses a grid of 83', { value: 400 }, 60, [249, 166, 83]],
    ['listed values: 400 with a computed 300 moves to 200', { value: 400, values: [100, 200, 400] }, 50, [200, 100]],
    ['listed values: nothing below 100, the rounds stop', { value: 100, values: [100, 200, 400] }, 50, []],
  ])('%s', async (_name, start, hz, sets) => {
    const controls = nativeControls(start)
    const result = await autoMeterExposure(video, crop({ autoMetering: true, antiFlickerHz: hz }), 'Cam', controls, undefined, undefined, tools([clipping]))
    expect(controls.sets).toEqual(sets)
    expect(result.supported).toBe(true)
    expect(result.adjusted).toBe(sets.length > 0)
  })

  it('makes at most 3 changes and 5 readings', async () => {
    const controls = nativeControls({ value: 5000 })
    const t = tools([clipping])
    await autoMeterExposure(video, crop({ autoMetering: true }), 'Cam', controls, undefined, undefined, t)
    expect(controls.sets).toHaveLength(3)
    expect(t.readings).toBe(5)
  })

  it('leaves automatic exposure to the camera', async () => {
    const controls = nativeControls({ manual: false })
    const result = await autoMeterExposure(video, crop({ autoMetering: true }), 'Cam', controls, undefined, undefined, tools([clipping]))
    expect(controls.SetCameraExposure).not.toHaveBeenCalled()
    expect(result).toEqual({ supported: true, adjusted: false, ...clipping })
  })

  it('does nothing but read when the station does not ask for metering', async () => {
    const controls = nativeControls({})
    const result = await autoMeterExposure(video, crop({ autoMetering: false }), 'Cam', controls, undefined, undefined, tools([clipping]))
    expect(controls.GetCameraExposure).not.toHaveBeenCalled()
    expect(result).toEqual({ supported: false, adjusted: false, ...clipping })
  })

  it('a failing bound call gives unsupported with the first reading and what was adjusted so far', async () => {
    const controls = nativeControls({ value: 1000 })
    let reads = 0
    controls.GetCameraExposure = vi.fn(async () => {
      if (++reads > 1) throw new Error('camera gone')
      return { supported: true, manual: true, value: 1000, min: 1, max: 5000, step: 1 }
    })
    const result = await autoMeterExposure(video, crop({ autoMetering: true }), 'Cam', controls, undefined, undefined, tools([clipping, { p90: 0.99, clipped: 0.2 }]))
    expect(result).toEqual({ supported: false, adjusted: true, ...clipping })
  })

  it('a check that throws reaches the caller, also from within the rounds', async () => {
    const controls = nativeControls({ value: 1000 })
    let checks = 0
    const cancel = new Error('摄像头配置已切换')
    const check = () => {
      if (++checks === 5) throw cancel
    }
    await expect(autoMeterExposure(video, crop({ autoMetering: true }), 'Cam', controls, undefined, check, tools([clipping]))).rejects.toBe(cancel)
  })
})

// A track with the web view's exposure and gain controls.
function fakeTrack(settings: Record<string, unknown>, capabilities: Record<string, unknown>) {
  const applied: unknown[] = []
  return {
    applied,
    track: {
      getSettings: () => settings,
      getCapabilities: () => capabilities,
      applyConstraints: vi.fn(async (constraints: MediaTrackConstraints) => {
        applied.push(constraints.advanced?.[0])
      }),
    } as unknown as MediaStreamTrack,
  }
}

describe('autoMeterExposure, track path', () => {
  it('lowers the gain to its minimum even when the first reading is on target', async () => {
    const { track, applied } = fakeTrack({ exposureTime: 500, gain: 40 }, { exposureTime: { min: 10 }, gain: { min: 2 } })
    const result = await autoMeterExposure(video, crop({ autoMetering: true }), 'Cam', {}, track, undefined, tools([fine]))
    expect(applied).toEqual([{ gain: 2 }])
    expect(result).toEqual({ supported: true, adjusted: false, ...fine })
  })

  it('lowers the exposure time by the clamped factor, unrounded, down to the minimum', async () => {
    const { track, applied } = fakeTrack({ exposureTime: 500 }, { exposureTime: { min: 300 } })
    const result = await autoMeterExposure(video, crop({ autoMetering: true }), 'Cam', {}, track, undefined, tools([clipping]))
    expect(applied).toEqual([
      { exposureMode: 'manual', exposureTime: 380 },
      { exposureMode: 'manual', exposureTime: 300 },
    ])
    expect(result.adjusted).toBe(true)
  })

  it.each([
    ['continuous exposure is left to the camera', { exposureMode: 'continuous', exposureTime: 500 }, { exposureTime: {} }, true],
    ['no exposure time in the capabilities', { exposureTime: 500 }, {}, false],
    ['no exposure time in the settings', {}, { exposureTime: {} }, false],
  ])('%s', async (_name, settings, capabilities, supported) => {
    const { track, applied } = fakeTrack(settings, capabilities)
    const result = await autoMeterExposure(video, crop({ autoMetering: true }), 'Cam', {}, track, undefined, tools([clipping]))
    expect(applied).toEqual([])
    expect(result).toEqual({ supported, adjusted: false, ...clipping })
  })

  it('takes the track path when the native control is unsupported', async () => {
    const controls = nativeControls({ supported: false })
    const { track, applied } = fakeTrack({ exposureTime: 500 }, { exposureTime: { min: 1 } })
    await autoMeterExposure(video, crop({ autoMetering: true }), 'Cam', controls, track, undefined, tools([clipping, clipping, fine]))
    expect(controls.SetCameraExposure).not.toHaveBeenCalled()
    expect(applied).toHaveLength(1)
  })

  it('without a track or controls nothing is supported', async () => {
    expect(await autoMeterExposure(video, crop({ autoMetering: true }), 'Cam', undefined, undefined, undefined, tools([fine]))).toEqual({
      supported: false,
      adjusted: false,
      ...fine,
    })
  })
})
