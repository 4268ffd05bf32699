// The coordinator and its camera sources on a fake clock, with a fake camera,
// fake renderers and a fake local API.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { CameraConfig } from '../../../src/imaging/cameraConfigStore'
import type { CameraBinding, CameraCrop } from '../../../src/imaging/cameraRecords'
import { EXPOSURE_NOT_KEPT, FRAME_POST_TIMEOUT, SIMULATED_CAMERA_NO_STREAM, type SourceEnvironment } from '../../../src/imaging/cameraSource'
import type { ExposureControl } from '../../../src/model/cameraControls'
import { type ActiveCamera, CameraStreamCoordinator } from '../../../src/imaging/streamCoordinator'
import type { StationImaging } from '../../../src/imaging/stationImaging'
import type { StreamTarget } from '../../../src/imaging/streamTarget'

const API = 'http://127.0.0.1:9099'
const FRAME_INTERVAL_MS = 10

interface Post {
  id: string
  start: number
  end: number
}

// The local API as the page sees it: a targets listing, frame posts that take
// a chosen time and answer a chosen status, error posts.
class FakeApi {
  targets: StreamTarget[] = []
  frames: Post[] = []
  errors: Array<{ id: string; message: string; at: number }> = []
  polls = 0
  postDelay = new Map<string, number>()
  postStatus = new Map<string, number>()
  inFlight = new Map<string, number>()
  maxInFlight = new Map<string, number>()
  /** Frame posts begun, answered or not. */
  attempts = new Map<string, number>()
  /** Streams whose frame posts are never answered. */
  hang = new Set<string>()
  /** Targets polls still to leave unanswered. */
  hangingPolls = 0

  fetch = async (url: string, init?: RequestInit): Promise<Response> => {
    const path = url.slice(API.length)
    if (path === '/internal/camera/stream/targets') {
      this.polls++
      if (this.hangingPolls > 0) {
        this.hangingPolls--
        return new Promise<Response>(() => {})
      }
      return Response.json({ ok: true, targets: this.targets })
    }
    if (path === '/internal/camera/stream/error') {
      const body = JSON.parse(String(init?.body))
      this.errors.push({ ...body, at: Date.now() })
      return new Response(null, { status: 204 })
    }
    const id = decodeURIComponent(path.replace('/internal/camera/stream/frame?id=', ''))
    const start = Date.now()
    this.attempts.set(id, (this.attempts.get(id) ?? 0) + 1)
    if (this.hang.has(id)) return new Promise<Response>(() => {})
    this.inFlight.set(id, (this.inFlight.get(id) ?? 0) + 1)
    this.maxInFlight.set(id, Math.max(this.maxInFlight.get(id) ?? 0, this.inFlight.get(id)!))
    const delay = this.postDelay.get(id) ?? 0
    if (delay) await new Promise((resolve) => setTimeout(resolve, delay))
    this.inFlight.set(id, this.inFlight.get(id)! - 1)
    const status = this.postStatus.get(id) ?? 204
    if (status === 404) this.targets = this.targets.filter((t) => t.id !== id)
    this.frames.push({ id, start, end: Date.now() })
    return new Response(null, { status })
  }

  framesOf(id: string): Post[] {
    return this.frames.filter((f) => f.id === id)
  }

  errorsOf(id: string): string[] {
    return this.errors.filter((e) => e.id === id).map((e) => e.message)
  }
}

function target(deviceId: string, stationId: number | undefined, over: Partial<StreamTarget> = {}): StreamTarget {
  const id = over.id ?? `${deviceId}-${stationId ?? 'camera'}-${over.fps ?? 15}`
  const t: StreamTarget = {
    id,
    deviceId,
    raw: false,
    mode: 'enhanced',
    format: 'jpeg',
    nativeSize: false,
    fps: 15,
    quality: 85,
    brightness: 0,
    contrast: -1,
    gamma: 1,
    sharpness: -1,
    localContrast: -1,
    ...over,
  }
  if (stationId !== undefined && stationId !== 0) t.stationId = stationId
  return t
}

const camera = (deviceId: string): CameraBinding => ({ id: deviceId, name: `Cam ${deviceId}`, deviceId })

function crop(over: Partial<CameraCrop> = {}): CameraCrop {
  return {
    points: [{ x: 100, y: 60 }, { x: 500, y: 80 }, { x: 480, y: 420 }, { x: 120, y: 400 }],
    outputWidth: 180,
    outputHeight: 400,
    sourceWidth: 640,
    sourceHeight: 480,
    coordinateSpace: 'source-pixels',
    capture: { frames: 5, autoMetering: false, antiFlickerHz: 50 },
    ...over,
  }
}

// A camera in the web view: tracks that can end, a video of a fixed size.
class FakeCameras {
  opened: Array<{ deviceId?: string; constraints: MediaTrackConstraints }> = []
  tracks: Array<{ readyState: string; stop: () => void; deviceId?: string }> = []
  videoSize = { width: 640, height: 480 }
  refuseExact = false

  getUserMedia = async (constraints: MediaStreamConstraints): Promise<MediaStream> => {
    const video = constraints.video as MediaTrackConstraints
    if (this.refuseExact && typeof video.width === 'object' && 'exact' in video.width) throw new Error('OverconstrainedError')
    const deviceId = (video.deviceId as { exact?: string } | undefined)?.exact
    this.opened.push({ deviceId, constraints: video })
    const track = {
      readyState: 'live',
      deviceId,
      stop() {
        this.readyState = 'ended'
      },
      applyConstraints: async () => {},
      getSettings: () => ({}),
      getCapabilities: () => ({}),
    }
    this.tracks.push(track)
    return { getTracks: () => [track], getVideoTracks: () => [track] } as unknown as MediaStream
  }

  live(): number {
    return this.tracks.filter((t) => t.readyState === 'live').length
  }
}

interface Harness {
  api: FakeApi
  cameras: FakeCameras
  env: SourceEnvironment
  renderersMade: string[]
  renderersClosed: number
  videosMade: number
  controls: { GetCameraExposure?: (name: string) => Promise<ExposureControl>; SetCameraExposure?: (...a: unknown[]) => Promise<unknown> }
}

// Images made at once; a key seen for the first time counts as a renderer made, a released one as closed.
function fakeImaging(h: Harness): StationImaging {
  const known = new Set<string>()
  return {
    mode: Promise.resolve('page'),
    moveToPage: () => false,
    renderFrame: (_video, jobs) =>
      jobs.map((job) => {
        if (!job.raw && !known.has(job.key)) {
          known.add(job.key)
          h.renderersMade.push(job.target.id)
        }
        return Promise.resolve(new Blob(['frame'], { type: job.target.format === 'png' ? 'image/png' : 'image/jpeg' }))
      }),
    release: (keys) => {
      for (const key of keys) if (known.delete(key)) h.renderersClosed++
    },
    close: () => {},
  }
}

function harness(): Harness {
  const api = new FakeApi()
  const cameras = new FakeCameras()
  const h: Harness = {
    api,
    cameras,
    renderersMade: [],
    renderersClosed: 0,
    videosMade: 0,
    controls: {},
    env: undefined as unknown as SourceEnvironment,
  }
  const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))
  h.env = {
    now: () => Date.now(),
    sleep,
    fetch: (url, init) => api.fetch(url, init),
    getUserMedia: (c) => cameras.getUserMedia(c),
    createVideo: () => {
      h.videosMade++
      return {
        srcObject: null,
        get videoWidth() {
          return cameras.videoSize.width
        },
        get videoHeight() {
          return cameras.videoSize.height
        },
        play: async () => {},
      } as unknown as HTMLVideoElement
    },
    waitForVideoFrame: () => sleep(FRAME_INTERVAL_MS),
    imaging: fakeImaging(h),
    controls: () => h.controls,
    autoMeterExposure: async () => ({ supported: false, adjusted: false, p90: 0.5, clipped: 0 }),
    meterStationRegion: () => ({ p90: 0.5, clipped: 0 }),
  }
  return h
}

let store: CameraConfig
let active: ActiveCamera | undefined
let coordinator: CameraStreamCoordinator | undefined

function start(h: Harness): CameraStreamCoordinator {
  coordinator = new CameraStreamCoordinator(API, () => structuredClone(store), () => active, h.env)
  coordinator.start()
  return coordinator
}

beforeEach(() => {
  vi.useFakeTimers()
  store = {}
  active = undefined
})

afterEach(() => {
  coordinator?.stop()
  coordinator = undefined
  vi.useRealTimers()
})

describe('frame pacing', () => {
  it('publishes each stream at its own rate, never two frames at a time, a slow post lowering the rate', async () => {
    const h = harness()
    store = { M1: { camera: camera('cam-1'), cameraCrops: { '1': crop(), '2': crop(), '3': crop() } } }
    const fast = target('M1', 1, { fps: 30 })
    const wall = target('M1', 2, { fps: 12 })
    const slow = target('M1', 3, { fps: 5 })
    const sluggish = target('M1', 1, { id: 'sluggish', fps: 15 })
    const whole = target('M1', undefined, { raw: true, mode: 'raw', fps: 10 })
    h.api.targets = [fast, wall, slow, sluggish, whole]
    h.api.postDelay.set('sluggish', 200)
    start(h)
    // Opening and settling the camera take about 1 s; then 6 s of frames.
    await vi.advanceTimersByTimeAsync(1500)
    const from = Date.now()
    const countFrom = (id: string) => h.api.framesOf(id).filter((f) => f.start >= from).length
    await vi.advanceTimersByTimeAsync(6000)

    // At most fps frames a second, and nearly all of them (video frames arrive every 10 ms).
    for (const t of [fast, wall, slow, whole]) {
      const n = countFrom(t.id)
      expect(n, t.id).toBeLessThanOrEqual(t.fps * 6 + 1)
      expect(n, t.id).toBeGreaterThanOrEqual(t.fps * 6 - 2)
    }
    // A post that takes 200 ms holds that stream to about 5 frames a second, without queueing.
    const sluggishFrames = countFrom('sluggish')
    expect(sluggishFrames).toBeLessThanOrEqual(31)
    expect(sluggishFrames).toBeGreaterThanOrEqual(25)
    for (const t of [...h.api.targets]) {
      expect(h.api.maxInFlight.get(t.id), t.id).toBe(1)
      // Never more than the asked rate in any second.
      const starts = h.api.framesOf(t.id).map((f) => f.start)
      for (let i = 0; i < starts.length; i++) {
        const inSecond = starts.filter((at) => at >= starts[i] && at < starts[i] + 1000).length
        expect(inSecond, t.id).toBeLessThanOrEqual(t.fps)
      }
    }
    // One camera for all of the machine's streams; one renderer per station stream.
    expect(h.cameras.opened).toHaveLength(1)
    expect(h.renderersMade.sort()).toEqual([fast.id, slow.id, 'sluggish', wall.id].sort())
  })

  it('gives a 12 fps stream its rate from a camera whose 30 frames a second fall between due times', async () => {
    const h = harness()
    h.env.waitForVideoFrame = () => new Promise((resolve) => setTimeout(resolve, 1000 / 30))
    store = { M1: { camera: camera('cam-1'), cameraCrops: { '1': crop() } } }
    const wall = target('M1', 1, { fps: 12, nativeSize: true })
    h.api.targets = [wall]
    start(h)
    await vi.advanceTimersByTimeAsync(1500)
    const from = Date.now()
    await vi.advanceTimersByTimeAsync(5000)
    const n = h.api.framesOf(wall.id).filter((f) => f.start >= from).length
    expect(n).toBeGreaterThanOrEqual(12 * 5 - 1)
    expect(n).toBeLessThanOrEqual(12 * 5 + 1)
  })

  it('drops a stream whose post is answered 404 until the listing names it again', async () => {
    const h = harness()
    store = { M1: { camera: camera('cam-1'), cameraCrops: { '1': crop() } } }
    const gone = target('M1', 1)
    h.api.targets = [gone]
    h.api.postStatus.set(gone.id, 404)
    start(h)
    await vi.advanceTimersByTimeAsync(3000)
    expect(h.api.framesOf(gone.id)).toHaveLength(1)
    expect(h.api.errorsOf(gone.id)).toEqual([])
    h.api.postStatus.delete(gone.id)
    h.api.targets = [gone]
    await vi.advanceTimersByTimeAsync(1000)
    expect(h.api.framesOf(gone.id).length).toBeGreaterThan(5)
  })

  it('reports a refused post once per text and keeps publishing', async () => {
    const h = harness()
    store = { M1: { camera: camera('cam-1'), cameraCrops: { '1': crop() } } }
    const t = target('M1', 1)
    h.api.targets = [t]
    h.api.postStatus.set(t.id, 400)
    start(h)
    await vi.advanceTimersByTimeAsync(3000)
    expect(h.api.framesOf(t.id).length).toBeGreaterThan(10)
    expect(h.api.errorsOf(t.id)).toEqual(['帧发布失败：HTTP 400'])
  })
})

describe('sources', () => {
  it('keeps one source per machine, opened with the binding and the first crop\'s size', async () => {
    const h = harness()
    store = {
      M1: { camera: camera('cam-1'), cameraCrops: { '2': crop({ sourceWidth: 1280, sourceHeight: 720 }), '1': crop() } },
      M2: { camera: camera('cam-2'), cameraCrops: {} },
    }
    h.cameras.videoSize = { width: 640, height: 480 }
    h.api.targets = [target('M1', 1), target('M1', 2), target('M2', 0)]
    start(h)
    await vi.advanceTimersByTimeAsync(2000)
    expect(coordinator!.sources.size).toBe(2)
    expect(h.cameras.opened.map((o) => o.deviceId).sort()).toEqual(['cam-1', 'cam-2'])
    const m1 = h.cameras.opened.find((o) => o.deviceId === 'cam-1')!.constraints
    expect(m1).toMatchObject({ width: { exact: 640 }, height: { exact: 480 }, frameRate: { ideal: 30, max: 30 } })
    const m2 = h.cameras.opened.find((o) => o.deviceId === 'cam-2')!.constraints
    expect(m2).toMatchObject({ width: { exact: 3840 }, height: { exact: 2160 } })
    // Station 0 has no crop on M2; station 2 of M1 was saved at another size.
    expect(h.api.errorsOf(target('M2', 0).id)).toEqual(['工位 0 尚未保存摄像头区域'])
    expect(h.api.errorsOf(target('M1', 2).id)).toEqual(['工位标定使用 1280 × 720，摄像头当前输出 640 × 480'])
    expect(h.api.framesOf(target('M1', 1).id).length).toBeGreaterThan(5)
  })

  it('asks again with ideal sizes when the exact size is refused', async () => {
    const h = harness()
    h.cameras.refuseExact = true
    store = { M1: { camera: camera('cam-1'), cameraCrops: { '1': crop() } } }
    h.api.targets = [target('M1', 1)]
    start(h)
    await vi.advanceTimersByTimeAsync(2000)
    expect(h.cameras.opened[0].constraints).toMatchObject({ width: { ideal: 640 }, height: { ideal: 480 } })
  })

  it('posts the unbound text to every stream of a machine without a camera on every poll', async () => {
    const h = harness()
    h.api.targets = [target('NOCAM', 1), target('NOCAM', 2)]
    start(h)
    await vi.advanceTimersByTimeAsync(1000)
    expect(h.api.polls).toBeGreaterThanOrEqual(3)
    expect(h.api.errorsOf(target('NOCAM', 1).id).length).toBe(h.api.polls)
    expect(new Set(h.api.errorsOf(target('NOCAM', 2).id))).toEqual(new Set(['Brimal NOCAM 尚未绑定摄像头']))
    expect(coordinator!.sources.size).toBe(0)
  })

  it('reports a simulated camera to the machine\'s streams and never opens it', async () => {
    const h = harness()
    store = { M1: { camera: { id: 'usb-camera-demo', name: '模拟摄像头', deviceId: 'simulation', simulated: true }, cameraCrops: { '1': crop() } } }
    h.api.targets = [target('M1', 1)]
    start(h)
    await vi.advanceTimersByTimeAsync(1000)
    expect(h.cameras.opened).toEqual([])
    expect(h.api.errorsOf(target('M1', 1).id)[0]).toBe('模拟摄像头不能提供 MJPEG 流')
  })

  it('reports a simulated camera once per stream while it stays listed, without rebuilding anything', async () => {
    const h = harness()
    store = { M1: { camera: { id: 'usb-camera-demo', name: '模拟摄像头', deviceId: 'simulation', simulated: true }, cameraCrops: { '1': crop() } } }
    const [one, two] = [target('M1', 1), target('M1', 2)]
    h.api.targets = [one, two]
    start(h)
    await vi.advanceTimersByTimeAsync(3000)
    expect(h.api.polls).toBeGreaterThan(5)
    expect(h.api.errorsOf(one.id)).toEqual([SIMULATED_CAMERA_NO_STREAM])
    expect(h.api.errorsOf(two.id)).toEqual([SIMULATED_CAMERA_NO_STREAM])
    expect(h.videosMade).toBe(0)
    // A stream that left the listing and came back (a new viewer) hears it again.
    h.api.targets = [two]
    await vi.advanceTimersByTimeAsync(1000)
    h.api.targets = [one, two]
    await vi.advanceTimersByTimeAsync(1000)
    expect(h.api.errorsOf(one.id)).toEqual([SIMULATED_CAMERA_NO_STREAM, SIMULATED_CAMERA_NO_STREAM])
    expect(h.api.errorsOf(two.id)).toEqual([SIMULATED_CAMERA_NO_STREAM])
  })

  it('keeps a camera open without viewers, stops it when unbound, and opens the new one when rebound', async () => {
    const h = harness()
    store = { M1: { camera: camera('cam-1'), cameraCrops: { '1': crop() } } }
    h.api.targets = [target('M1', 1)]
    start(h)
    await vi.advanceTimersByTimeAsync(2000)
    h.api.targets = []
    await vi.advanceTimersByTimeAsync(1000)
    expect(h.cameras.live()).toBe(1)
    expect(h.renderersClosed).toBe(1)

    // Bound to another camera: the old one closes; the new one opens once a viewer wants it.
    store = { M1: { camera: camera('cam-9'), cameraCrops: { '1': crop() } } }
    await vi.advanceTimersByTimeAsync(1000)
    expect(h.cameras.live()).toBe(0)
    h.api.targets = [target('M1', 1)]
    await vi.advanceTimersByTimeAsync(1000)
    expect(h.cameras.opened.map((o) => o.deviceId)).toEqual(['cam-1', 'cam-9'])
    expect(h.cameras.tracks[0].readyState).toBe('ended')
    expect(h.cameras.live()).toBe(1)

    store = {}
    await vi.advanceTimersByTimeAsync(1000)
    expect(h.cameras.live()).toBe(0)
    expect(coordinator!.sources.size).toBe(0)
    expect(h.api.errorsOf(target('M1', 1).id)).toContain('Brimal M1 尚未绑定摄像头')
  })

  it('keeps the active machine\'s camera warm while it has crops', async () => {
    const h = harness()
    store = { M1: { camera: camera('cam-1'), cameraCrops: { '1': crop() } }, M2: { camera: camera('cam-2') } }
    active = { deviceId: 'M1', stationId: 1 }
    start(h)
    await vi.advanceTimersByTimeAsync(1000)
    expect(h.cameras.opened.map((o) => o.deviceId)).toEqual(['cam-1'])
    active = { deviceId: 'M2' }
    await vi.advanceTimersByTimeAsync(1000)
    expect(h.cameras.opened.map((o) => o.deviceId)).toEqual(['cam-1'])
  })

  it('retries a failed start at most every 2 s', async () => {
    const h = harness()
    let attempts = 0
    h.env.getUserMedia = async () => {
      attempts++
      throw new Error('NotReadableError')
    }
    store = { M1: { camera: camera('cam-1'), cameraCrops: { '1': crop() } } }
    h.api.targets = [target('M1', 1)]
    start(h)
    await vi.advanceTimersByTimeAsync(4500)
    expect(attempts).toBe(3 * 2) // three starts, each with the exact and the ideal request
    expect(h.api.errorsOf(target('M1', 1).id)).toEqual(['NotReadableError', 'NotReadableError', 'NotReadableError'])
  })

  it('stops every camera and every poll', async () => {
    const h = harness()
    store = { M1: { camera: camera('cam-1'), cameraCrops: { '1': crop() } } }
    h.api.targets = [target('M1', 1)]
    start(h)
    await vi.advanceTimersByTimeAsync(2000)
    coordinator!.stop()
    const polls = h.api.polls
    const frames = h.api.frames.length
    await vi.advanceTimersByTimeAsync(2000)
    expect(h.api.polls).toBe(polls)
    expect(h.api.frames.length).toBe(frames)
    expect(h.cameras.live()).toBe(0)
  })

  it('a stop and a start while a poll is out keep one chain of polls', async () => {
    const h = harness()
    start(h)
    coordinator!.stop()
    coordinator!.start()
    await vi.advanceTimersByTimeAsync(3000)
    // One poll at once, then one every 300 ms.
    expect(h.api.polls).toBeLessThanOrEqual(12)
  })
})

describe('nothing waits for ever', () => {
  it('gives up a frame post that is never answered, reports it once, and the stream carries on', async () => {
    const h = harness()
    store = { M1: { camera: camera('cam-1'), cameraCrops: { '1': crop(), '2': crop() } } }
    const stuck = target('M1', 1)
    const other = target('M1', 2)
    h.api.targets = [stuck, other]
    h.api.hang.add(stuck.id)
    start(h)
    await vi.advanceTimersByTimeAsync(13_000)
    expect(h.api.attempts.get(stuck.id)).toBeGreaterThanOrEqual(2)
    expect(h.api.errorsOf(stuck.id)).toEqual([FRAME_POST_TIMEOUT])
    // Once answered again, it publishes at its rate.
    h.api.hang.delete(stuck.id)
    await vi.advanceTimersByTimeAsync(6000)
    expect(h.api.framesOf(stuck.id).length).toBeGreaterThan(10)
    expect(h.api.framesOf(other.id).length).toBeGreaterThan(100)
  })

  it('gives up a targets poll that is never answered and polls again', async () => {
    const h = harness()
    store = { M1: { camera: camera('cam-1'), cameraCrops: { '1': crop() } } }
    h.api.targets = [target('M1', 1)]
    h.api.hangingPolls = 1
    start(h)
    await vi.advanceTimersByTimeAsync(8000)
    expect(h.api.polls).toBeGreaterThan(3)
    expect(h.api.framesOf(target('M1', 1).id).length).toBeGreaterThan(5)
  })
})

describe('camera settings', () => {
  it('restores the saved settings again when the camera is opened again after it ended', async () => {
    const h = harness()
    let control: ExposureControl = { supported: true, manual: false, value: 100, min: 1, max: 5000, step: 1 }
    const sets: unknown[][] = []
    h.controls = {
      GetCameraExposure: async () => ({ ...control }),
      SetCameraExposure: async (...args: unknown[]) => {
        sets.push(args)
        control = { ...control, manual: args[1] as boolean, value: args[2] as number }
      },
    }
    store = { M1: { camera: camera('cam-1'), cameraCrops: { '1': crop({ capture: { frames: 5, autoMetering: false, antiFlickerHz: 50, exposure: { manual: true, value: 300 } } }) } } }
    h.api.targets = [target('M1', 1)]
    start(h)
    await vi.advanceTimersByTimeAsync(2000)
    expect(sets).toEqual([['Cam cam-1', true, 300]])
    // Unplugged: the track ends, the camera comes back with its own defaults.
    h.cameras.tracks[0].readyState = 'ended'
    control = { ...control, manual: false, value: 100 }
    await vi.advanceTimersByTimeAsync(4000)
    expect(h.cameras.opened).toHaveLength(2)
    expect(sets).toEqual([
      ['Cam cam-1', true, 300],
      ['Cam cam-1', true, 300],
    ])
    const from = Date.now()
    await vi.advanceTimersByTimeAsync(1000)
    expect(h.api.framesOf(target('M1', 1).id).filter((f) => f.start >= from).length).toBeGreaterThan(5)
  })

  it.each([
    ['a value of null (NaN written as JSON)', { manual: true, value: null }],
    ['a value that is text', { manual: true, value: '300' }],
    ['no value', { manual: false }],
  ])('ignores a stored exposure with %s and keeps the camera\'s own', async (_name, exposure) => {
    const h = harness()
    const sets: unknown[][] = []
    h.controls = {
      GetCameraExposure: async () => ({ supported: true, manual: false, value: 100, min: 1, max: 5000, step: 1 }),
      SetCameraExposure: async (...args: unknown[]) => void sets.push(args),
    }
    const capture = { frames: 5, autoMetering: false, antiFlickerHz: 50, exposure } as unknown as CameraCrop['capture']
    store = { M1: { camera: camera('cam-1'), cameraCrops: { '1': crop({ capture }) } } }
    h.api.targets = [target('M1', 1)]
    start(h)
    await vi.advanceTimersByTimeAsync(5000)
    expect(sets).toEqual([])
    expect(h.api.errorsOf(target('M1', 1).id)).toEqual([])
    expect(h.api.framesOf(target('M1', 1).id).length).toBeGreaterThan(20)
  })

  it('restores the ruling crop\'s saved exposure, snapped to the camera\'s grid, before publishing', async () => {
    const h = harness()
    let control: ExposureControl = { supported: true, manual: false, value: 156, min: 3, max: 2047, step: 1, values: [78, 156, 312, 625] }
    const sets: unknown[][] = []
    h.controls = {
      GetCameraExposure: async () => ({ ...control }),
      SetCameraExposure: async (...args: unknown[]) => {
        sets.push(args)
        control = { ...control, manual: args[1] as boolean, value: args[2] as number }
      },
    }
    store = {
      M1: {
        camera: camera('cam-1'),
        cameraCrops: {
          '1': crop({ capture: { frames: 5, autoMetering: false, antiFlickerHz: 50, exposure: { manual: true, value: 300 } } }),
          '2': crop({ capture: { frames: 5, autoMetering: false, antiFlickerHz: 50, exposure: { manual: true, value: 80 } } }),
        },
      },
    }
    h.api.targets = [target('M1', 2)]
    start(h)
    await vi.advanceTimersByTimeAsync(2000)
    expect(sets).toEqual([['Cam cam-1', true, 312]])
    expect(h.api.framesOf(target('M1', 2).id).length).toBeGreaterThan(3)

    // The operator opens station 2: its settings rule now, frames pause until they are restored.
    active = { deviceId: 'M1', stationId: 2 }
    await vi.advanceTimersByTimeAsync(2000)
    expect(sets).toEqual([
      ['Cam cam-1', true, 312],
      ['Cam cam-1', true, 78],
    ])
  })

  it('fails the start when the camera does not keep the saved exposure', async () => {
    const h = harness()
    const sets: unknown[][] = []
    h.controls = {
      GetCameraExposure: async () => ({ supported: true, manual: false, value: 100, min: 1, max: 5000, step: 1 }),
      SetCameraExposure: async (...args: unknown[]) => void sets.push(args),
    }
    store = { M1: { camera: camera('cam-1'), cameraCrops: { '1': crop({ capture: { frames: 5, autoMetering: false, antiFlickerHz: 50, exposure: { manual: true, value: 300 } } }) } } }
    h.api.targets = [target('M1', 1)]
    start(h)
    await vi.advanceTimersByTimeAsync(1500)
    expect(sets).toHaveLength(2)
    expect(h.api.errorsOf(target('M1', 1).id)).toEqual([EXPOSURE_NOT_KEPT])
    expect(h.api.framesOf(target('M1', 1).id)).toEqual([])
    expect(h.cameras.live()).toBe(0)
  })
})

describe('stills', () => {
  it('renders a PNG with the capture target and shares simultaneous stills of one station', async () => {
    const h = harness()
    store = { M1: { camera: camera('cam-1'), cameraCrops: { '1': crop() } } }
    start(h)
    const c = crop()
    const first = coordinator!.capture('M1', 1, c)
    const second = coordinator!.capture('M1', 1, c)
    await vi.advanceTimersByTimeAsync(2000)
    const [a, b] = await Promise.all([first, second])
    expect(a).toBe(b)
    expect(a.type).toBe('image/png')
    expect(h.renderersMade).toEqual(['capture-1'])
  })

  it('keeps at most two capture renderers per machine', async () => {
    const h = harness()
    const crops = { '1': crop(), '2': crop(), '3': crop() }
    store = { M1: { camera: camera('cam-1'), cameraCrops: crops } }
    start(h)
    for (const station of [1, 2, 3]) {
      const still = coordinator!.capture('M1', station, crops[String(station) as '1'])
      await vi.advanceTimersByTimeAsync(1500)
      await still
    }
    expect(h.renderersMade).toEqual(['capture-1', 'capture-2', 'capture-3'])
    expect(h.renderersClosed).toBe(1)
    expect([...coordinator!.sources.get('M1')!.captureRenderers.keys()]).toEqual([2, 3])
  })

  it('fails a still whose crop was saved at another camera size', async () => {
    const h = harness()
    store = { M1: { camera: camera('cam-1'), cameraCrops: { '1': crop() } } }
    start(h)
    const still = coordinator!.capture('M1', 1, crop({ sourceWidth: 1920, sourceHeight: 1080 }))
    const outcome = still.catch((e: Error) => e.message)
    await vi.advanceTimersByTimeAsync(2000)
    expect(await outcome).toBe('工位标定使用 1920 × 1080，摄像头当前输出 640 × 480')
  })
})
