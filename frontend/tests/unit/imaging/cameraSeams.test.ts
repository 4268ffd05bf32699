// The camera-engine parts that the camera sources and the calibration view
// share: opening a camera, and writing a saved exposure until the camera holds it.
import { describe, expect, it } from 'vitest'
import { CAMERA_CLOSED, CameraSwitchCancelled, openCameraStream } from '../../../src/imaging/cameraOpen'
import type { ExposureSetting } from '../../../src/imaging/cameraRecords'
import { applyWebSettings, restoreExposure } from '../../../src/imaging/cameraSettingsRestore'
import type { ExposureControl } from '../../../src/model/cameraControls'

function fakeStream() {
  const track = { stopped: false, stop() { this.stopped = true } }
  return { track, stream: { getTracks: () => [track] } as unknown as MediaStream }
}

describe('openCameraStream', () => {
  it('asks for the exact size first, then the fallback size as ideal, with the device and frame rate both times', async () => {
    const asked: MediaStreamConstraints[] = []
    const { stream } = fakeStream()
    const got = await openCameraStream(
      async (constraints) => {
        asked.push(constraints)
        if (asked.length === 1) throw new Error('OverconstrainedError')
        return stream
      },
      { deviceId: 'cam-1', width: 3840, height: 2160, fallbackWidth: 1920, fallbackHeight: 1080, frameRate: { ideal: 30 } },
    )
    expect(got).toBe(stream)
    expect(asked).toEqual([
      { audio: false, video: { deviceId: { exact: 'cam-1' }, frameRate: { ideal: 30 }, width: { exact: 3840 }, height: { exact: 2160 } } },
      { audio: false, video: { deviceId: { exact: 'cam-1' }, frameRate: { ideal: 30 }, width: { ideal: 1920 }, height: { ideal: 1080 } } },
    ])
  })

  it('names no device when the binding has no device id', async () => {
    const asked: MediaStreamConstraints[] = []
    await openCameraStream(async (c) => (asked.push(c), fakeStream().stream), { deviceId: '', width: 640, height: 480, frameRate: { ideal: 30, max: 30 } })
    expect(asked[0].video).not.toHaveProperty('deviceId')
  })

  it('gives up when cancelled: before the second request, and with the opened stream stopped', async () => {
    let cancelled = false
    const refused = openCameraStream(async () => {
      cancelled = true
      throw new Error('NotReadableError')
    }, { width: 640, height: 480, frameRate: { ideal: 30 } }, () => cancelled)
    await expect(refused).rejects.toThrow(CAMERA_CLOSED)

    const { track, stream } = fakeStream()
    const opened = openCameraStream(async () => stream, { width: 640, height: 480, frameRate: { ideal: 30 } }, () => true)
    await expect(opened).rejects.toBeInstanceOf(CameraSwitchCancelled)
    expect(track.stopped).toBe(true)
  })
})

describe('restoreExposure', () => {
  const control = (over: Partial<ExposureControl> = {}): ExposureControl => ({ supported: true, manual: false, value: 100, min: 1, max: 5000, step: 1, ...over })
  // A camera that keeps a written value from the given write on (0: never).
  function camera(keepsFrom: number, start: ExposureControl = control()) {
    let current = start
    const writes: Array<[boolean, number]> = []
    return {
      writes,
      controls: {
        GetCameraExposure: async () => ({ ...current }),
        SetCameraExposure: async (_name: string, manual: boolean, value: number) => {
          writes.push([manual, value])
          if (keepsFrom > 0 && writes.length >= keepsFrom) current = { ...current, manual, value }
        },
      },
    }
  }
  const sleep = async () => {}

  it.each([
    ['kept at once', 1, { manual: true, value: 300 }, [[true, 300]], true],
    ['kept on the second write', 2, { manual: true, value: 300 }, [[true, 300], [true, 300]], true],
    ['never kept', 0, { manual: true, value: 300 }, [[true, 300], [true, 300]], false],
    ['a value off the grid is snapped', 1, { manual: true, value: 299.6 }, [[true, 300]], true],
    ['a NaN value is no setting', 1, { manual: true, value: NaN }, [], false],
    ['an infinite value is no setting', 1, { manual: true, value: Infinity }, [], false],
  ] as Array<[string, number, ExposureSetting, Array<[boolean, number]>, boolean]>)('%s', async (_name, keepsFrom, saved, writes, kept) => {
    const cam = camera(keepsFrom)
    const result = await restoreExposure(cam.controls, 'Cam', saved, { sleep })
    expect(cam.writes).toEqual(writes)
    expect(result.kept).toBe(kept)
  })

  it('leaves an unsupported control alone', async () => {
    const cam = camera(1, control({ supported: false }))
    const result = await restoreExposure(cam.controls, 'Cam', { manual: true, value: 300 }, { sleep })
    expect(cam.writes).toEqual([])
    expect(result).toMatchObject({ kept: false, control: { supported: false } })
  })

  it('stops between steps when the check throws', async () => {
    const cam = camera(1)
    let checks = 0
    const check = () => {
      if (++checks > 1) throw new CameraSwitchCancelled('switched')
    }
    await expect(restoreExposure(cam.controls, 'Cam', { manual: true, value: 300 }, { sleep, check })).rejects.toThrow('switched')
    expect(cam.writes).toEqual([])
  })
})

describe('applyWebSettings', () => {
  it('applies the saved settings as one advanced set, and nothing when there are none', async () => {
    const applied: MediaTrackConstraints[] = []
    const track = { applyConstraints: async (c: MediaTrackConstraints) => void applied.push(c) } as unknown as MediaStreamTrack
    expect(await applyWebSettings(track, { exposureMode: 'manual', exposureTime: 120 })).toBe(true)
    expect(await applyWebSettings(track, {})).toBe(false)
    expect(await applyWebSettings(undefined, { brightness: 3 })).toBe(false)
    expect(applied).toEqual([{ advanced: [{ exposureMode: 'manual', exposureTime: 120 }] }])
  })
})
