// CameraSource: one machine's bound camera in the web view, shared by all of
// its stations' streams and stills. It opens the camera, restores the
// camera settings saved with the ruling station's crop, then on every video
// frame hands the page's imaging (stationImaging.ts) one frame with the
// images of every wanted stream whose next frame is due, and posts each
// image to the local API as it comes; it reports failures per stream and
// makes the PNG stills of screenshots the same way.
import { failureText } from '../failureText'
import { localApi } from '../localApi'
import { withTimeLimit } from './timeLimit'
import type { CameraBinding, CameraCrop } from './cameraRecords'
import { ownValue } from './cameraRecords'
import { CAMERA_CLOSED, CameraSwitchCancelled, openCameraStream, stopTracks } from './cameraOpen'
import { restoreCameraSettings } from './cameraSettingsRestore'
import { type CameraControls, appCameraControls, autoMeterExposure, meterStationRegion, sleep } from './exposureMetering'
import { type ImageJob, type StationImaging, pageImaging } from './stationImaging'
import { waitForVideoFrame } from './stationRenderer'
import { type StreamTarget, captureTarget, targetStation } from './streamTarget'

export { CAMERA_CLOSED, CameraSwitchCancelled } from './cameraOpen'
export { EXPOSURE_NOT_KEPT } from './cameraSettingsRestore'
export const CONFIG_SWITCHED = '摄像头配置已切换'
export const CAMERA_DISCONNECTED = '摄像头连接已断开'
export const NO_CAMERA_ACCESS = '当前桌面环境无法访问摄像头'
export const SIMULATED_CAMERA_NO_STREAM = '模拟摄像头不能提供 MJPEG 流'
export const STABLE_PICTURE_TIMEOUT = '等待摄像头稳定画面超时'
export const RAW_PICTURE_NOT_READY = '摄像头尚未输出完整画面'
export const FRAME_POST_TIMEOUT = '帧发布失败：本地服务超时未应答'

/** A frame post unanswered this long is given up, so its stream can carry on. */
export const FRAME_POST_TIME_LIMIT_MS = 5000

/** One machine's camera, its stations' crops and the station the operator works on. */
export interface SourceConfig {
  camera: CameraBinding
  crops: Record<string, CameraCrop>
  activeStationId?: number
}

/** Everything a source reaches outside itself; tests replace it. */
export interface SourceEnvironment {
  /** Monotonic time in ms. */
  now(): number
  sleep(ms: number): Promise<void>
  fetch(url: string, init?: RequestInit): Promise<Response>
  /** Absent when the web view offers no camera access. */
  getUserMedia?: (constraints: MediaStreamConstraints) => Promise<MediaStream>
  createVideo(): HTMLVideoElement
  waitForVideoFrame(video: HTMLVideoElement): Promise<void>
  /** Draws and encodes the images of streams and stills (shared by every source of the page). */
  imaging: StationImaging
  controls(): CameraControls
  autoMeterExposure: typeof autoMeterExposure
  meterStationRegion(video: HTMLVideoElement, crop: CameraCrop): { p90: number; clipped: number }
}

export function browserEnvironment(): SourceEnvironment {
  const media = typeof navigator !== 'undefined' ? navigator.mediaDevices : undefined
  return {
    now: () => performance.now(),
    sleep,
    fetch: (url, init) => fetch(url, init),
    getUserMedia: media?.getUserMedia ? (constraints) => media.getUserMedia(constraints) : undefined,
    createVideo: () => {
      const video = document.createElement('video')
      video.muted = true
      video.playsInline = true
      return video
    },
    waitForVideoFrame,
    get imaging() {
      return pageImaging()
    },
    controls: appCameraControls,
    autoMeterExposure,
    meterStationRegion,
  }
}

/** The time a still may take in all, as long as the screenshot request waits for it. */
export const STILL_TIME_LIMIT_MS = 25_000
const START_INTERVAL_MS = 2000
const LIVE_STREAM_WAIT_MS = 12_000
const MAX_CAPTURE_RENDERERS = 2

function stationNumbers(crops: Record<string, CameraCrop>): number[] {
  return Object.keys(crops)
    .filter((key) => /^-?\d+$/.test(key))
    .map(Number)
    .sort((a, b) => a - b)
}

function cropOf(crops: Record<string, CameraCrop>, station: number): CameraCrop | undefined {
  const crop = ownValue(crops as Record<string, unknown>, String(station))
  return crop && typeof crop === 'object' ? (crop as CameraCrop) : undefined
}

export class CameraSource {
  readonly video: HTMLVideoElement
  stream: MediaStream | undefined
  targets = new Map<string, StreamTarget>()
  /** Stream id → the imaging key that holds the stream's blend state. */
  readonly renderers = new Map<string, string>()
  readonly captureRenderers = new Map<number, { signature: string; key: string }>()
  private keySerial = 0
  stopped = false
  running = false
  // Monotonic, so a clock change cannot stall or hurry the retries.
  private lastStartAt = -Infinity
  readonly nextFrameAt = new Map<string, number>()
  readonly lastErrors = new Map<string, string>()
  private configSignature: string
  controlsSignature = ''
  ready = false
  startupError = ''
  controlsRevision = 0
  private readonly captureJobs = new Map<string, Promise<Blob>>()
  readonly publishing = new Set<string>()
  config: SourceConfig

  constructor(
    readonly apiBase: string,
    readonly deviceId: string,
    config: SourceConfig,
    private readonly env: SourceEnvironment = browserEnvironment(),
  ) {
    this.config = config
    this.configSignature = JSON.stringify(config)
    this.video = env.createVideo()
  }

  /** Whether the binding names this source's camera. */
  usesCamera(binding: CameraBinding): boolean {
    return binding.deviceId === this.config.camera.deviceId
  }

  update(targets: readonly StreamTarget[], config: SourceConfig): void {
    const oldKey = this.cameraControlsKey()
    const text = JSON.stringify(config)
    if (text !== this.configSignature) {
      this.closeStreamRenderers()
      this.configSignature = text
    }
    this.config = config
    if (this.cameraControlsKey() !== oldKey) {
      this.controlsRevision++
      this.ready = false
    }
    const wanted = new Set(targets.map((t) => t.id))
    for (const [id, key] of this.renderers) {
      if (wanted.has(id)) continue
      this.env.imaging.release([key])
      this.renderers.delete(id)
    }
    for (const id of this.nextFrameAt.keys()) if (!wanted.has(id)) this.nextFrameAt.delete(id)
    this.targets = new Map(targets.map((t) => [t.id, t]))
  }

  updateConfig(config: SourceConfig): void {
    this.update([...this.targets.values()], config)
  }

  /** Opens the camera and runs the frame loop until a failure or `stop`; retried at most every 2 s. */
  async start(): Promise<void> {
    if (this.running || this.stopped) return
    const now = this.env.now()
    if (now - this.lastStartAt < START_INTERVAL_MS) return
    this.lastStartAt = now
    this.running = true
    this.startupError = ''
    try {
      await this.openCamera()
      while (!this.stopped) {
        await this.env.waitForVideoFrame(this.video)
        if (this.stopped) break
        if (this.videoTrack()?.readyState === 'ended') throw new Error(CAMERA_DISCONNECTED)
        await this.synchronizeControls()
        if (this.stopped) break
        this.publishDueFrames()
      }
    } catch (failure) {
      this.startupError = failureText(failure).trim()
      if (!this.stopped) this.reportError(this.startupError)
    } finally {
      this.closeCamera()
      this.running = false
    }
  }

  stop(): void {
    this.stopped = true
    this.controlsRevision++
    this.closeCamera()
  }

  private videoTrack(): MediaStreamTrack | undefined {
    return this.stream?.getVideoTracks()[0]
  }

  /** The camera size to ask for: the first crop's saved source size, else 3840 × 2160. */
  preferredSize(): { width: number; height: number } {
    for (const station of stationNumbers(this.config.crops)) {
      const crop = cropOf(this.config.crops, station)
      if (crop?.sourceWidth && crop.sourceHeight) return { width: crop.sourceWidth, height: crop.sourceHeight }
    }
    return { width: 3840, height: 2160 }
  }

  private async openCamera(): Promise<void> {
    const getUserMedia = this.env.getUserMedia
    if (!getUserMedia) throw new Error(NO_CAMERA_ACCESS)
    if (this.config.camera.simulated) throw new Error(SIMULATED_CAMERA_NO_STREAM)
    const { width, height } = this.preferredSize()
    const stream = await openCameraStream(
      getUserMedia,
      { deviceId: this.config.camera.deviceId, width, height, frameRate: { ideal: 30, max: 30 } },
      () => this.stopped,
    )
    this.stream = stream
    this.video.srcObject = stream
    await this.video.play()
    if (this.stopped) throw new Error(CAMERA_CLOSED)
    await this.env.waitForVideoFrame(this.video)
    await this.env.sleep(160)
    await this.synchronizeControls()
  }

  private closeCamera(): void {
    this.ready = false
    // A camera opened again (unplugged, ended track) starts from its own defaults: restore everything.
    this.controlsSignature = ''
    stopTracks(this.stream)
    this.stream = undefined
    this.video.srcObject = null
    this.closeStreamRenderers()
    this.env.imaging.release([...this.captureRenderers.values()].map((entry) => entry.key))
    this.captureRenderers.clear()
    this.lastErrors.clear()
  }

  private closeStreamRenderers(): void {
    this.env.imaging.release([...this.renderers.values()])
    this.renderers.clear()
  }

  /** The crop whose camera settings rule the whole camera: the active station's, else the lowest station's. */
  controlCrop(): CameraCrop | undefined {
    const active = this.config.activeStationId
    if (active !== undefined) {
      const crop = cropOf(this.config.crops, active)
      if (crop) return crop
    }
    for (const station of stationNumbers(this.config.crops)) {
      const crop = cropOf(this.config.crops, station)
      if (crop) return crop
    }
    return undefined
  }

  /** Changes whenever the camera's settings must be restored again. */
  cameraControlsKey(): string {
    const crop = this.controlCrop()
    return JSON.stringify([
      this.config.activeStationId ?? null,
      crop?.capture ?? null,
      crop?.capture?.autoMetering === true ? crop.points : null,
    ])
  }

  private async synchronizeControls(): Promise<void> {
    while (!this.stopped && this.cameraControlsKey() !== this.controlsSignature) {
      this.ready = false
      try {
        await this.restoreCameraControls()
      } catch (failure) {
        if (failure instanceof CameraSwitchCancelled) continue
        throw failure
      }
    }
    if (this.stopped) throw new CameraSwitchCancelled(CAMERA_CLOSED)
    this.ready = true
  }

  private async restoreCameraControls(): Promise<void> {
    const revision = this.controlsRevision
    const track = this.videoTrack()
    const check = () => {
      if (this.stopped || this.controlsRevision !== revision) throw new CameraSwitchCancelled(CONFIG_SWITCHED)
      if (track?.readyState === 'ended') throw new Error(CAMERA_DISCONNECTED)
    }
    const env = this.env
    check()
    const key = this.cameraControlsKey()
    const crop = this.controlCrop()
    const name = this.config.camera.name
    if (!crop) {
      await env.sleep(1000)
      check()
      this.controlsSignature = key
      return
    }
    await restoreCameraSettings(env, {
      video: this.video,
      track,
      crop,
      cameraName: name,
      controls: env.controls(),
      check,
      stopped: () => this.stopped,
    })
    check()
    this.controlsSignature = key
  }

  /**
   * Begins a frame for every wanted stream that is due and has no frame in
   * flight. All of them are drawn from the same video frame, taken once.
   */
  publishDueFrames(): void {
    const now = this.env.now()
    const due: Array<{ target: StreamTarget; job: ImageJob }> = []
    for (const target of this.targets.values()) {
      const id = target.id
      const dueAt = this.nextFrameAt.get(id) ?? 0
      if (this.publishing.has(id) || dueAt > now) continue
      // A frame late by less than one interval keeps the stream's cadence, so a camera whose frames
      // fall between due times still gives the asked rate on average; a later one starts afresh.
      const interval = 1000 / target.fps
      this.nextFrameAt.set(id, now - dueAt < interval ? dueAt + interval : now + interval)
      try {
        due.push({ target, job: target.raw ? this.rawJob(target) : this.stationJob(target) })
      } catch (failure) {
        this.reportError(failureText(failure), id)
      }
    }
    if (due.length === 0) return
    const revision = this.controlsRevision
    const images = this.env.imaging.renderFrame(
      this.video,
      due.map((entry) => entry.job),
    )
    due.forEach(({ target }, i) => {
      const id = target.id
      this.publishing.add(id)
      void this.publishTarget(target, images[i], revision).finally(() => this.publishing.delete(id))
    })
  }

  private async publishTarget(target: StreamTarget, rendered: Promise<Blob>, revision: number): Promise<void> {
    const id = target.id
    try {
      const image = await rendered
      if (this.stopped || !this.ready || this.controlsRevision !== revision) return
      const response = await withTimeLimit(FRAME_POST_TIME_LIMIT_MS, FRAME_POST_TIMEOUT, (signal) =>
        this.env.fetch(localApi(this.apiBase).streamFrame(id), {
          method: 'POST',
          headers: { 'Content-Type': image.type },
          body: image,
          signal,
        }),
      )
      if (response.status === 404) {
        // No viewers left: the stream is gone until a later listing names it again.
        this.targets.delete(id)
        this.lastErrors.delete(id)
        return
      }
      if (!response.ok) throw new Error(`帧发布失败：HTTP ${response.status}`)
      this.lastErrors.delete(id)
    } catch (failure) {
      this.reportError(failureText(failure), id)
    }
  }

  private rawJob(target: StreamTarget): ImageJob {
    const { videoWidth: width, videoHeight: height } = this.video
    if (!width || !height) throw new Error(RAW_PICTURE_NOT_READY)
    return { key: this.streamKey(target.id), group: this.deviceId, raw: true, target }
  }

  private stationJob(target: StreamTarget): ImageJob {
    const station = targetStation(target)
    const crop = cropOf(this.config.crops, station)
    if (!crop) throw new Error(`工位 ${station} 尚未保存摄像头区域`)
    this.validateCrop(crop)
    return { key: this.streamKey(target.id), group: this.deviceId, raw: false, crop, target }
  }

  private streamKey(id: string): string {
    let key = this.renderers.get(id)
    if (!key) {
      key = this.imagingKey(id)
      this.renderers.set(id, key)
    }
    return key
  }

  // Unique on the page: several sources share one imaging engine.
  private imagingKey(name: string): string {
    return `${this.deviceId}\n${++this.keySerial}\n${name}`
  }

  private validateCrop(crop: CameraCrop): void {
    const { videoWidth, videoHeight } = this.video
    if (crop.sourceWidth !== videoWidth || crop.sourceHeight !== videoHeight) {
      throw new Error(`工位标定使用 ${crop.sourceWidth} × ${crop.sourceHeight}，摄像头当前输出 ${videoWidth} × ${videoHeight}`)
    }
  }

  /** Posts a failure for one stream, or for every current stream; once per distinct text per stream. */
  reportError(text: string, streamId?: string): void {
    const ids = streamId !== undefined ? [streamId] : [...this.targets.keys()]
    for (const id of ids) {
      if (!text || this.lastErrors.get(id) === text) continue
      this.lastErrors.set(id, text)
      void this.env
        .fetch(localApi(this.apiBase).streamError, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ id, message: text }),
        })
        .catch(() => {})
    }
  }

  /** The camera's media stream once its saved settings are restored (waits at most 12 s). */
  async liveStream(): Promise<MediaStream> {
    if (this.stopped) throw new Error(CAMERA_CLOSED)
    void this.start()
    const begin = this.env.now()
    for (;;) {
      if (this.ready && this.stream && this.cameraControlsKey() === this.controlsSignature) return this.stream
      if (this.startupError) throw new Error(this.startupError)
      if (this.stopped || this.env.now() - begin >= LIVE_STREAM_WAIT_MS) throw new Error(STABLE_PICTURE_TIMEOUT)
      await this.env.sleep(20)
    }
  }

  /** A PNG still of the station; simultaneous stills of one station and crop share one render. */
  capture(station: number, crop: CameraCrop): Promise<Blob> {
    const key = JSON.stringify([station, crop, this.controlsRevision])
    const running = this.captureJobs.get(key)
    if (running) return running
    const job = this.captureFrame(station, crop).finally(() => this.captureJobs.delete(key))
    this.captureJobs.set(key, job)
    return job
  }

  private async captureFrame(station: number, crop: CameraCrop): Promise<Blob> {
    const begin = this.env.now()
    for (;;) {
      await this.liveStream()
      const target = captureTarget(this.deviceId, station)
      this.validateCrop(crop)
      const signature = JSON.stringify(crop)
      let entry = this.captureRenderers.get(station)
      if (!entry || entry.signature !== signature) {
        if (entry) this.env.imaging.release([entry.key])
        this.captureRenderers.delete(station)
        if (this.captureRenderers.size >= MAX_CAPTURE_RENDERERS) {
          const [oldest, made] = this.captureRenderers.entries().next().value!
          this.env.imaging.release([made.key])
          this.captureRenderers.delete(oldest)
        }
        entry = { signature, key: this.imagingKey(target.id) }
        this.captureRenderers.set(station, entry)
      }
      const revision = this.controlsRevision
      const [rendered] = this.env.imaging.renderFrame(this.video, [{ key: entry.key, group: this.deviceId, raw: false, crop, target }])
      const image = await rendered
      if (this.stopped) throw new Error(CAMERA_CLOSED)
      if (this.controlsRevision === revision && this.ready) return image
      // The settings changed under the still: render it again, but not past the screenshot's own limit.
      if (this.env.now() - begin >= STILL_TIME_LIMIT_MS) throw new Error(STABLE_PICTURE_TIMEOUT)
    }
  }
}
