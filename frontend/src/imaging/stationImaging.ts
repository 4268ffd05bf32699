// The page's station imaging: draws and encodes the images of every stream
// and still. Where workers offer WebGL on an OffscreenCanvas, a small pool
// of workers does it off the page's thread, each with one graphics context
// for all the streams assigned to it, so the number of contexts stays
// bounded whatever the number of streams, and streams on different workers
// are drawn in parallel. Otherwise one context on the page's thread does it.
// Where only one thread at a time gets WebGL (WebKitGTK), a worker after the
// first finds none: the pool then keeps its first worker alone.
import { type ImageJob, ImagingCore } from './imagingCore'
import type { WorkerReply, WorkerRequest } from './imagingProtocol'
import { rendererSize } from './stationGeometry'
import { type Surface, offscreenSurface } from './stationImager'
import { SURFACE_ATTRIBUTES } from './webgl'

export type { ImageJob } from './imagingCore'

export const IMAGING_TIMEOUT = '工位画面生成超时'
export const IMAGING_WORKER_FAILED = '工位画面生成线程已退出'

/**
 * Streams of one camera share a worker up to this many, and up to this many
 * output pixels in all, so that the camera's frame is uploaded once for all
 * of them; beyond it they spread to more workers, which then draw and encode
 * in parallel. Small wall images share; full-size ones spread.
 */
export const STREAMS_PER_WORKER = 8
export const PIXELS_PER_WORKER = 1_500_000

/** An image unfinished after this long is given up and its worker replaced. */
export const IMAGE_TIME_LIMIT_MS = 10_000

/**
 * Once the workers that held the engine's WebGL have ended, the page's thread
 * asks for its own context this often, for at most this long: the engine
 * gives it only when an ended worker's thread has gone, a moment after.
 */
export const PAGE_CONTEXT_RETRY_MS = 50
export const PAGE_CONTEXT_WAIT_MS = 5000

export interface StationImaging {
  /**
   * Draws and encodes one image per job from the video's current frame; the
   * promises settle per job. A job's key keeps its blend state until released.
   */
  renderFrame(video: HTMLVideoElement, jobs: readonly ImageJob[]): Promise<Blob>[]
  /** Forgets the keys' blend state. */
  release(keys: readonly string[]): void
  /**
   * Ends the workers, if any, and goes on on the page's thread: the page's
   * own WebGL needs them gone (below). Images asked meanwhile wait for the
   * page's context. False when there was none to end.
   */
  moveToPage(): boolean
  close(): void
  /** "workers" or "page" once known. */
  readonly mode: Promise<'workers' | 'page'>
}

export interface ImagingOptions {
  /** Workers at most; by default one less than the cores, between 1 and 6. */
  maxWorkers?: number
  /** False keeps everything on the page's thread. */
  useWorkers?: boolean
}

// An OffscreenCanvas where it has WebGL, else a canvas element.
function pageSurface(): Surface {
  if (typeof OffscreenCanvas !== 'undefined') {
    const surface = offscreenSurface()
    if (surface.gl) return surface
  }
  const canvas = document.createElement('canvas')
  return { canvas, gl: canvas.getContext('webgl', SURFACE_ATTRIBUTES) }
}

function videoSize(video: HTMLVideoElement): { width: number; height: number } {
  return { width: video.videoWidth, height: video.videoHeight }
}

// The output pixels of a job's image: what its drawing and encoding cost.
function pixels(job: ImageJob, frame: { width: number; height: number }): number {
  if (job.raw || !job.crop) return frame.width * frame.height
  const { width, height } = rendererSize(job.crop, job.target)
  return width * height
}

function plain<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T)
}

let frameSerial = 0
const nextFrameId = () => `f${++frameSerial}`

const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

// Each job's result of a batch of images that waits for `ready` first.
function after(ready: Promise<void>, jobs: readonly ImageJob[], run: () => Promise<Blob>[]): Promise<Blob>[] {
  const results = ready.then(run)
  return jobs.map((_, i) => results.then((images) => images[i]))
}

/**
 * Everything on the page's thread, one graphics context. Taking over from
 * workers (`freed` settles once the last of them has ended), its images wait
 * until the page's thread has WebGL, within PAGE_CONTEXT_WAIT_MS.
 */
class PageImaging implements StationImaging {
  readonly mode = Promise.resolve('page' as const)
  // The surface found while waiting: the core's first context.
  private found: Surface | undefined
  private waiting: Promise<void> | undefined
  private closed = false
  private readonly core = new ImagingCore(() => {
    const surface = this.found ?? pageSurface()
    this.found = undefined
    return surface
  })

  constructor(freed?: Promise<void>) {
    if (!freed) return
    const waiting = freed.then(() => this.awaitContext())
    this.waiting = waiting
    void waiting.then(() => {
      if (this.waiting === waiting) this.waiting = undefined
    })
  }

  // Counted in tries, so that a hold of the page's thread does not use the wait up.
  private async awaitContext(): Promise<void> {
    for (let waited = 0; !this.closed; waited += PAGE_CONTEXT_RETRY_MS) {
      const surface = pageSurface()
      if (surface.gl) {
        this.found = surface
        return
      }
      // Still none: the images fail as without WebGL.
      if (waited >= PAGE_CONTEXT_WAIT_MS) return
      await pause(PAGE_CONTEXT_RETRY_MS)
    }
  }

  // Images are drawn in a task of their own, as a worker would: a still asked
  // for meanwhile shares the one on its way (CameraSource.capture) instead of
  // adding another to the page's thread. From the video, its frame of then:
  // the newest picture.
  renderFrame(video: HTMLVideoElement, jobs: readonly ImageJob[]): Promise<Blob>[] {
    return after(this.waiting ?? pause(0), jobs, () => this.drawSource(video, videoSize(video), false, jobs))
  }

  renderSource(source: TexImageSource, size: { width: number; height: number }, flipped: boolean, jobs: readonly ImageJob[]): Promise<Blob>[] {
    return after(this.waiting ?? pause(0), jobs, () => this.drawSource(source, size, flipped, jobs))
  }

  private drawSource(source: TexImageSource, size: { width: number; height: number }, flipped: boolean, jobs: readonly ImageJob[]): Promise<Blob>[] {
    const frame = { id: nextFrameId(), source, ...size, flipped }
    return jobs.map((job) => this.core.run(frame, job))
  }

  release(keys: readonly string[]): void {
    this.core.release(keys)
  }

  moveToPage(): boolean {
    return false
  }

  close(): void {
    this.closed = true
    this.found = undefined
    this.core.close()
  }
}

interface Pending {
  resolve(blob: Blob): void
  reject(failure: Error): void
  timer: ReturnType<typeof setTimeout>
}

interface Slot {
  worker: Worker
  keys: Set<string>
  /** Keys per group. */
  groups: Map<string, number>
  /** Output pixels of its keys' images. */
  load: number
  pending: Map<number, Pending>
  /** Takes no more work and ends once its images in flight are done. */
  retiring?: boolean
  /** Whether the worker has WebGL, as its probe said; undefined until it answers. */
  webgl?: boolean
  /** Settles with `webgl` when the probe answers (false when the worker fails first). */
  probed: Promise<boolean>
  answered(webgl: boolean): void
}

/** A pool of imaging workers; falls back to the page's thread when the first worker has no WebGL. */
class WorkerImaging implements StationImaging {
  readonly mode: Promise<'workers' | 'page'>
  private settledMode: 'workers' | 'page' | undefined
  // Frames go to the workers as VideoFrames where they can upload them (no copy on this thread), else as ImageBitmaps.
  private videoFrames = false
  private readonly slots: Slot[] = []
  private readonly assigned = new Map<string, { slot: Slot; group: string; pixels: number }>()
  private page: PageImaging | undefined
  private jobSerial = 0
  private closed = false
  private settle: (webgl: boolean, videoFrames?: boolean, freed?: Promise<void>) => void = () => {}
  // Waiting for every worker to have ended.
  private emptied: Array<() => void> = []

  constructor(private maxWorkers: number) {
    const first = this.addSlot()
    this.mode = new Promise<'workers' | 'page'>((resolve) => {
      const settle = (this.settle = (webgl: boolean, videoFrames = false, freed?: Promise<void>) => {
        if (this.settledMode) return
        this.videoFrames = videoFrames && typeof VideoFrame !== 'undefined'
        this.settledMode = webgl ? 'workers' : 'page'
        if (!webgl) {
          for (const slot of [...this.slots]) this.dropSlot(slot, IMAGING_WORKER_FAILED)
          this.page = new PageImaging(freed)
        }
        resolve(this.settledMode)
      })
      if (!first) return settle(false)
      first.worker.addEventListener('message', (event: MessageEvent<WorkerReply>) => {
        if (event.data.type === 'probe') settle(event.data.webgl, event.data.videoFrames)
      })
      first.worker.addEventListener('error', () => settle(false))
      // A worker that never answers leaves the work to the page's thread.
      setTimeout(() => settle(false), IMAGE_TIME_LIMIT_MS)
    })
  }

  private addSlot(): Slot | undefined {
    let worker: Worker
    try {
      worker = new Worker(new URL('./imagingWorker.ts', import.meta.url), { type: 'module' })
    } catch {
      return undefined
    }
    let answered: (webgl: boolean) => void = () => {}
    const probed = new Promise<boolean>((resolve) => (answered = resolve))
    const slot: Slot = { worker, keys: new Set(), groups: new Map(), load: 0, pending: new Map(), probed, answered }
    worker.addEventListener('message', (event: MessageEvent<WorkerReply>) => this.answer(slot, event.data))
    worker.addEventListener('error', (event) => {
      event.preventDefault()
      this.dropSlot(slot, IMAGING_WORKER_FAILED)
    })
    this.slots.push(slot)
    // Every worker is asked first: its frames wait for the answer.
    this.post(slot, { type: 'probe' })
    return slot
  }

  private post(slot: Slot, message: WorkerRequest, transfer: Transferable[] = []): void {
    slot.worker.postMessage(message, transfer)
  }

  private answer(slot: Slot, reply: WorkerReply): void {
    if (reply.type === 'probe') {
      slot.webgl = reply.webgl
      return slot.answered(reply.webgl)
    }
    const pending = slot.pending.get(reply.jobId)
    if (!pending) return
    slot.pending.delete(reply.jobId)
    clearTimeout(pending.timer)
    if (reply.type === 'done') pending.resolve(reply.blob)
    else pending.reject(new Error(reply.message))
    if (slot.retiring && slot.pending.size === 0) this.dropSlot(slot, IMAGING_WORKER_FAILED)
  }

  // A worker that failed or hangs: its images fail, its streams move to other workers.
  private dropSlot(slot: Slot, text: string): void {
    const index = this.slots.indexOf(slot)
    if (index < 0) return
    this.slots.splice(index, 1)
    slot.worker.terminate()
    if (this.slots.length === 0) for (const resolve of this.emptied.splice(0)) resolve()
    slot.answered(false)
    for (const key of slot.keys) this.assigned.delete(key)
    for (const pending of slot.pending.values()) {
      clearTimeout(pending.timer)
      pending.reject(new Error(text))
    }
    slot.pending.clear()
  }

  // A stream stays with its worker (its blend state lives there). A new one joins a worker that
  // serves its group and has room, else an idle or new worker, else the least busy.
  private slotFor(key: string, group: string, pixels: number): Slot | undefined {
    const known = this.assigned.get(key)
    if (known) return known.slot
    const leastBusy = (slots: Slot[]) => slots.reduce<Slot | undefined>((best, slot) => (!best || slot.load < best.load ? slot : best), undefined)
    const room = (slot: Slot) => slot.keys.size < STREAMS_PER_WORKER && slot.load + pixels <= PIXELS_PER_WORKER
    const working = this.slots.filter((slot) => !slot.retiring)
    let chosen = leastBusy(working.filter((slot) => (slot.groups.get(group) ?? 0) > 0 && room(slot)))
    chosen ??= working.find((slot) => slot.keys.size === 0)
    if (!chosen && working.length < this.maxWorkers) chosen = this.addSlot()
    chosen ??= leastBusy(working)
    if (!chosen) return undefined
    this.assign(chosen, key, group, pixels)
    return chosen
  }

  private assign(slot: Slot, key: string, group: string, pixels: number): void {
    slot.keys.add(key)
    slot.groups.set(group, (slot.groups.get(group) ?? 0) + 1)
    slot.load += pixels
    this.assigned.set(key, { slot, group, pixels })
  }

  // A worker with WebGL to take over from `blind`, which has none: on an engine that gives WebGL
  // to one thread at a time, only the worker that holds it can draw. The pool keeps that one
  // alone from now on; the other workers' streams move to it, and they end once their images
  // in flight are done.
  private keeperFor(blind: Slot): Slot | undefined {
    if (this.settledMode !== 'workers') return undefined
    const keeper = this.slots.find((slot) => slot !== blind && slot.webgl && !slot.retiring)
    if (!keeper) return undefined
    this.maxWorkers = 1
    for (const slot of [...this.slots]) {
      if (slot === keeper) continue
      for (const key of [...slot.keys]) {
        const { group, pixels } = this.assigned.get(key)!
        this.unassign(key)
        this.assign(keeper, key, group, pixels)
      }
      slot.retiring = true
      if (slot.pending.size === 0) this.dropSlot(slot, IMAGING_WORKER_FAILED)
    }
    return keeper
  }

  // Moves the images of `entries` from `from` to `to`, their time limit starting again.
  private moveJobs(from: Slot, to: Slot, entries: ReadonlyArray<{ jobId: number }>): void {
    for (const { jobId } of entries) {
      const pending = from.pending.get(jobId)
      if (!pending) continue
      from.pending.delete(jobId)
      clearTimeout(pending.timer)
      pending.timer = setTimeout(() => this.dropSlot(to, IMAGING_TIMEOUT), IMAGE_TIME_LIMIT_MS)
      to.pending.set(jobId, pending)
    }
    if (from.retiring && from.pending.size === 0) this.dropSlot(from, IMAGING_WORKER_FAILED)
  }

  private unassign(key: string): Slot | undefined {
    const known = this.assigned.get(key)
    if (!known) return undefined
    this.assigned.delete(key)
    known.slot.keys.delete(key)
    known.slot.load -= known.pixels
    const left = (known.slot.groups.get(known.group) ?? 1) - 1
    if (left > 0) known.slot.groups.set(known.group, left)
    else known.slot.groups.delete(known.group)
    return known.slot
  }

  renderFrame(video: HTMLVideoElement, jobs: readonly ImageJob[]): Promise<Blob>[] {
    if (this.closed) return jobs.map(() => Promise.reject(new Error(IMAGING_WORKER_FAILED)))
    if (this.settledMode === 'page') return this.page!.renderFrame(video, jobs)
    const size = videoSize(video)
    if (!this.settledMode) {
      // The frame is taken now, upside down as the program expects its uploads.
      const taken = createImageBitmap(video, { imageOrientation: 'flipY' })
      const ready = this.mode.then(async () => {
        const picture = await taken
        // The page's thread, as settled or as moved to since.
        if (this.settledMode === 'page') {
          const results = this.page!.renderSource(picture, size, true, jobs)
          void Promise.allSettled(results).then(() => picture.close())
          return results
        }
        return this.dispatch(jobs, size, () => createImageBitmap(picture), picture)
      })
      return jobs.map((_, i) => ready.then((results) => results[i]))
    }
    if (this.videoFrames) {
      let frame: VideoFrame
      try {
        frame = new VideoFrame(video)
      } catch (failure) {
        return jobs.map(() => Promise.reject(failure instanceof Error ? failure : new Error(String(failure))))
      }
      return this.dispatch(jobs, size, async () => frame.clone(), frame)
    }
    return this.dispatch(jobs, size, () => createImageBitmap(video, { imageOrientation: 'flipY' }))
  }

  // One message per worker with its own copy of the frame and all its jobs of this frame;
  // `first` is used for the first worker, `copy` makes one for each other.
  private dispatch(
    jobs: readonly ImageJob[],
    size: { width: number; height: number },
    copy: () => Promise<VideoFrame | ImageBitmap>,
    first?: VideoFrame | ImageBitmap,
  ): Promise<Blob>[] {
    const frameId = nextFrameId()
    const groups = new Map<Slot, Array<{ job: ImageJob; index: number }>>()
    const results: Promise<Blob>[] = new Array(jobs.length)
    jobs.forEach((job, index) => {
      const slot = this.slotFor(job.key, job.group ?? '', pixels(job, size))
      if (!slot) {
        results[index] = Promise.reject(new Error(IMAGING_WORKER_FAILED))
        return
      }
      const group = groups.get(slot)
      if (group) group.push({ job, index })
      else groups.set(slot, [{ job, index }])
    })
    let spare = first
    for (const [slot, group] of groups) {
      const entries = group.map(({ job, index }) => {
        const jobId = ++this.jobSerial
        results[index] = new Promise<Blob>((resolve, reject) => {
          const timer = setTimeout(() => this.dropSlot(slot, IMAGING_TIMEOUT), IMAGE_TIME_LIMIT_MS)
          slot.pending.set(jobId, { resolve, reject, timer })
        })
        // Plain copies: a crop may come from the console's reactive state, which cannot be posted.
        return { key: job.key, group: job.group, raw: job.raw, crop: plain(job.crop), target: plain(job.target), jobId }
      })
      const picture = spare ? Promise.resolve(spare) : copy()
      spare = undefined
      const fail = (failure: unknown, from = slot) => {
        for (const { jobId } of entries) {
          const pending = from.pending.get(jobId)
          if (!pending) continue
          from.pending.delete(jobId)
          clearTimeout(pending.timer)
          pending.reject(failure instanceof Error ? failure : new Error(String(failure)))
        }
      }
      void Promise.all([picture, slot.probed]).then(([frame, webgl]) => {
        if (!this.slots.includes(slot)) return frame.close()
        const keeper = webgl ? undefined : this.keeperFor(slot)
        if (keeper) this.moveJobs(slot, keeper, entries)
        const to = keeper ?? slot
        try {
          this.post(to, { type: 'frame', frameId, picture: frame, jobs: entries }, [frame])
        } catch (failure) {
          frame.close()
          fail(failure, to)
        }
      }, fail)
    }
    spare?.close()
    return results
  }

  release(keys: readonly string[]): void {
    if (this.page) this.page.release(keys)
    const bySlot = new Map<Slot, string[]>()
    for (const key of keys) {
      const slot = this.unassign(key)
      if (slot) bySlot.set(slot, [...(bySlot.get(slot) ?? []), key])
    }
    for (const [slot, released] of bySlot) this.post(slot, { type: 'release', keys: released })
  }

  // Settles once no worker is left.
  private allEnded(): Promise<void> {
    if (this.slots.length === 0) return Promise.resolve()
    return new Promise((resolve) => this.emptied.push(resolve))
  }

  moveToPage(): boolean {
    if (this.closed || this.settledMode === 'page') return false
    if (!this.settledMode) {
      // The first worker may have made a context for its probe: it is ended here.
      this.settle(false, false, Promise.resolve())
      return true
    }
    // New frames are drawn on the page's thread; each worker ends once its
    // images in flight are done (a failed image would end its viewers'
    // streams), and the page's images wait for the context they gave back.
    this.settledMode = 'page'
    this.page = new PageImaging(this.allEnded())
    for (const slot of [...this.slots]) {
      slot.retiring = true
      if (slot.pending.size === 0) this.dropSlot(slot, IMAGING_WORKER_FAILED)
    }
    return true
  }

  close(): void {
    this.closed = true
    for (const slot of [...this.slots]) this.dropSlot(slot, IMAGING_WORKER_FAILED)
    this.page?.close()
  }
}

export function defaultWorkerCount(): number {
  const cores = typeof navigator !== 'undefined' && navigator.hardwareConcurrency ? navigator.hardwareConcurrency : 2
  return Math.max(1, Math.min(cores - 1, 6))
}

export function createStationImaging(options: ImagingOptions = {}): StationImaging {
  const workers = options.useWorkers !== false && typeof Worker !== 'undefined' && typeof OffscreenCanvas !== 'undefined' && typeof createImageBitmap !== 'undefined'
  return workers ? new WorkerImaging(options.maxWorkers ?? defaultWorkerCount()) : new PageImaging()
}

let shared: StationImaging | undefined

/** The page's one imaging engine, made on first use. */
export function pageImaging(): StationImaging {
  shared ??= createStationImaging()
  return shared
}

/**
 * The page's own thread needs WebGL (the calibration view's live enhancer).
 * Some web views (WebKitGTK with WebGL in workers on) give WebGL to one
 * thread at a time, and a worker that made a context keeps the page's
 * `getContext('webgl')` at null while it lives: the imaging's workers end and
 * the imaging goes on on the page's thread for the rest of the page's life.
 * False when there were no workers to end.
 */
export function moveImagingToPage(): boolean {
  return shared?.moveToPage() ?? false
}
