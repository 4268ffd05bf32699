// The imaging engine's move from its workers to the page's thread, with fake
// workers, a fake engine that gives WebGL to one thread at a time, and a fake
// drawing core; on a fake clock.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { ImageJob } from '../../../src/imaging/imagingCore'
import type { WorkerReply, WorkerRequest } from '../../../src/imaging/imagingProtocol'
import type { Surface } from '../../../src/imaging/stationImager'
import { NO_WEBGL } from '../../../src/imaging/stationRenderer'
import { PAGE_CONTEXT_RETRY_MS, PAGE_CONTEXT_WAIT_MS, type StationImaging, createStationImaging } from '../../../src/imaging/stationImaging'

// The web engine: WebGL belongs to the thread that took it until that thread
// has gone, which happens `releaseAfterMs` after its worker was ended.
const engine = {
  holder: '' as '' | 'worker' | 'page',
  releaseAfterMs: 0,
  /** Set: the page's thread never gets WebGL. */
  noPageWebGL: false,
  take(thread: 'worker' | 'page'): boolean {
    if (thread === 'page' && engine.noPageWebGL) return false
    if (engine.holder && engine.holder !== thread) return false
    engine.holder = thread
    return true
  },
}

// An imaging worker whose images are answered when the test says.
class FakeWorker extends EventTarget {
  static made: FakeWorker[] = []
  static probeAnswer = true
  frames: Array<{ jobIds: number[] }> = []
  ended = false

  constructor() {
    super()
    FakeWorker.made.push(this)
  }

  postMessage(message: WorkerRequest): void {
    if (message.type === 'probe') {
      if (FakeWorker.probeAnswer) this.reply({ type: 'probe', webgl: engine.take('worker'), videoFrames: false })
    } else if (message.type === 'frame') {
      this.frames.push({ jobIds: message.jobs.map((job) => job.jobId) })
    }
  }

  /** Finishes the images of the oldest frame it holds. */
  finishFrame(): void {
    const frame = this.frames.shift()
    for (const jobId of frame?.jobIds ?? []) this.reply({ type: 'done', jobId, blob: new Blob([], { type: 'image/worker' }) })
  }

  terminate(): void {
    this.ended = true
    setTimeout(() => {
      if (engine.holder === 'worker') engine.holder = ''
    }, engine.releaseAfterMs)
  }

  private reply(data: WorkerReply): void {
    setTimeout(() => this.dispatchEvent(new MessageEvent('message', { data })))
  }
}

class FakeOffscreenCanvas {
  width = 1
  height = 1
  getContext(kind: string): unknown {
    return kind === 'webgl' && engine.take('page') ? {} : null
  }
}

const draws = vi.hoisted(() => ({ count: 0 }))

// The drawing core: the surface's context is asked for at the first image and
// again after an image that had none, as StationImager does.
vi.mock('../../../src/imaging/imagingCore', () => ({
  ImagingCore: class {
    private surface: Surface | undefined
    constructor(private readonly makeSurface: () => Surface) {}
    run(): Promise<Blob> {
      draws.count++
      this.surface ??= this.makeSurface()
      if (!this.surface.gl) {
        this.surface = undefined
        return Promise.reject(new Error(NO_WEBGL))
      }
      return Promise.resolve(new Blob([], { type: 'image/page' }))
    }
    release(): void {}
    close(): void {}
  },
}))

const video = { videoWidth: 640, videoHeight: 480 } as HTMLVideoElement
const job = (key: string): ImageJob => ({ key, raw: true, target: {} as ImageJob['target'] })

// Where each image came from, or its failure.
function outcomes(images: Promise<Blob>[]): Promise<string[]> {
  return Promise.all(images.map((image) => image.then((blob) => blob.type.slice('image/'.length), (failure: Error) => `failed: ${failure.message}`)))
}

beforeEach(() => {
  vi.useFakeTimers()
  engine.holder = ''
  engine.releaseAfterMs = 300
  engine.noPageWebGL = false
  FakeWorker.made = []
  FakeWorker.probeAnswer = true
  vi.stubGlobal('Worker', FakeWorker)
  vi.stubGlobal('OffscreenCanvas', FakeOffscreenCanvas)
  vi.stubGlobal('createImageBitmap', async () => ({ close() {} }))
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null)
})

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

async function workingImaging(): Promise<StationImaging> {
  const imaging = createStationImaging({ maxWorkers: 1 })
  await vi.advanceTimersByTimeAsync(0)
  expect(await imaging.mode).toBe('workers')
  return imaging
}

describe("moving the imaging to the page's thread", () => {
  const cases = [
    { name: 'the worker ends at once and its thread goes a moment later', releaseAfterMs: 300, inFlight: false, want: ['page', 'page'] },
    { name: 'the worker first finishes its image in flight', releaseAfterMs: 300, inFlight: true, want: ['worker', 'page', 'page'] },
    { name: "the worker's thread takes long to go", releaseAfterMs: 3000, inFlight: true, want: ['worker', 'page', 'page'] },
    {
      name: "the page's thread still has no WebGL once the wait is over",
      releaseAfterMs: 300,
      inFlight: true,
      noPageWebGL: true,
      want: ['worker', `failed: ${NO_WEBGL}`, `failed: ${NO_WEBGL}`],
    },
  ]
  for (const { name, releaseAfterMs, inFlight, noPageWebGL, want } of cases) {
    it(`loses no image to the hand-over: ${name}`, async () => {
      engine.releaseAfterMs = releaseAfterMs
      engine.noPageWebGL = noPageWebGL ?? false
      const imaging = await workingImaging()
      const before = inFlight ? imaging.renderFrame(video, [job('a')]) : []
      await vi.advanceTimersByTimeAsync(0)
      expect(imaging.moveToPage()).toBe(true)
      const worker = FakeWorker.made[0]
      // Asked while the worker still holds WebGL: they wait for it.
      const during = [imaging.renderFrame(video, [job('a')])[0], imaging.renderFrame(video, [job('b')])[0]]
      await vi.advanceTimersByTimeAsync(100)
      expect(worker.ended).toBe(!inFlight)
      if (inFlight) {
        worker.finishFrame()
        await vi.advanceTimersByTimeAsync(0)
        expect(worker.ended).toBe(true)
      }
      const settled = outcomes([...before, ...during])
      await vi.advanceTimersByTimeAsync(releaseAfterMs + PAGE_CONTEXT_WAIT_MS + 2 * PAGE_CONTEXT_RETRY_MS)
      expect(await settled).toEqual(want)
      expect(engine.holder).toBe(noPageWebGL ? '' : 'page')
    })
  }

  it('ends a worker that has not answered its probe yet, and draws on the page once its thread has gone', async () => {
    FakeWorker.probeAnswer = false
    const imaging = createStationImaging({ maxWorkers: 1 })
    const images = imaging.renderFrame(video, [job('a')])
    // The worker took WebGL for its probe; its answer is still on the way.
    engine.take('worker')
    expect(imaging.moveToPage()).toBe(true)
    expect(FakeWorker.made[0].ended).toBe(true)
    const settled = outcomes(images)
    await vi.advanceTimersByTimeAsync(engine.releaseAfterMs + PAGE_CONTEXT_RETRY_MS)
    expect(await settled).toEqual(['page'])
    expect(await imaging.mode).toBe('page')
  })

  it("draws on the page's thread in a task of its own, not in the asking one", async () => {
    const imaging = createStationImaging({ useWorkers: false })
    draws.count = 0
    const settled = outcomes(imaging.renderFrame(video, [job('a'), job('b')]))
    expect(draws.count).toBe(0)
    await vi.advanceTimersByTimeAsync(0)
    expect(await settled).toEqual(['page', 'page'])
    expect(draws.count).toBe(2)
  })

  it('fails at once without WebGL when it never had workers', async () => {
    engine.noPageWebGL = true
    const imaging = createStationImaging({ useWorkers: false })
    const settled = outcomes(imaging.renderFrame(video, [job('a')]))
    await vi.advanceTimersByTimeAsync(0)
    expect(await settled).toEqual([`failed: ${NO_WEBGL}`])
  })
})
