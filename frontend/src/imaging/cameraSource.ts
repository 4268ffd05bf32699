// CameraSource: one machine's bound camera in the web view, shared by all of
// its stations' streams and stills. It opens the camera, restores the
// camera settings saved with the ruling station's crop, then on every video
// frame renders each wanted stream whose next frame is due, encodes it and
// posts it to the local API; it reports failures per stream and renders the
// PNG stills of screenshots.
import { failureText } from '../failureText'
import { localApi } from '../localApi'
import type { CameraBinding, CameraCrop } from './cameraRecords'
import { ownValue } from './cameraRecords'
import {
  type CameraControls,
  appCameraControls,
  autoMeterExposure,
  exposureMatches,
  meterStationRegion,
  sleep,
  snapExposure,
} from './exposureMetering'
import { CONTEXT_LOST, StationStreamRenderer, encodeFrame, waitForVideoFrame } from './stationRenderer'
import { type StreamTarget, captureTarget, targetStation } from './streamTarget'

export const CAMERA_CLOSED = '摄像头已关闭'
export const CONFIG_SWITCHED = '摄像头配置已切换'
export const CAMERA_DISCONNECTED = '摄像头连接已断开'
export const NO_CAMERA_ACCESS = '当前桌面环境无法访问摄像头'
export const SIMULATED_CAMERA_NO_STREAM = '模拟摄像头不能提供 MJPEG 流'
export const EXPOSURE_NOT_KEPT = '摄像头未保持已保存的曝光设置，请重新连接摄像头'
export const STABLE_PICTURE_TIMEOUT = '等待摄像头稳定画面超时'
export const RAW_PICTURE_NOT_READY = '摄像头尚未输出完整画面'

/** Cancels a restore of camera settings: the configuration changed or the camera closed. */
export class CameraSwitchCancelled extends Error {}

/** One machine's camera, its stations' crops and the station the operator works on. */
export interface SourceConfig {
  camera: CameraBinding
  crops: Record<string, CameraCrop>
  activeStationId?: number
}

/** What a source draws a stream with. */
export interface FrameRenderer {
  render(video: HTMLVideoElement): HTMLCanvasElement
  close(): void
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
  createRenderer(crop: CameraCrop, target: StreamTarget): FrameRenderer
  encodeFrame(canvas: HTMLCanvasElement, target: StreamTarget): Promise<Blob>
  createRawSurface(): { canvas: HTMLCanvasElement; context: CanvasRenderingContext2D | null }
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
    createRenderer: (crop, target) => new StationStreamRenderer(crop, target),
    encodeFrame,
    createRawSurface: () => {
      const canvas = document.createElement('canvas')
      return { canvas, context: canvas.getContext('2d', { alpha: false }) }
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

function stopTracks(stream: MediaStream | undefined): void {
  for (const track of stream?.getTracks() ?? []) track.stop()
}

export class CameraSource {
  readonly video: HTMLVideoElement
  stream: MediaStream | undefined
  targets = new Map<string, StreamTarget>()
  readonly renderers = new Map<string, FrameRenderer>()
  readonly captureRenderers = new Map<number, { signature: string; renderer: FrameRenderer }>()
  private rawCanvas: HTMLCanvasElement | undefined
  private rawContext: CanvasRenderingContext2D | null = null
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
    for (const [id, renderer] of this.renderers) {
      if (wanted.has(id)) continue
      renderer.close()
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
    const base: MediaTrackConstraints = { frameRate: { ideal: 30, max: 30 } }
    if (this.config.camera.deviceId) base.deviceId = { exact: this.config.camera.deviceId }
    let stream: MediaStream
    try {
      stream = await getUserMedia({ audio: false, video: { ...base, width: { exact: width }, height: { exact: height } } })
    } catch {
      if (this.stopped) throw new Error(CAMERA_CLOSED)
      stream = await getUserMedia({ audio: false, video: { ...base, width: { ideal: width }, height: { ideal: height } } })
    }
    if (this.stopped) {
      stopTracks(stream)
      throw new CameraSwitchCancelled(CAMERA_CLOSED)
    }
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
    stopTracks(this.stream)
    this.stream = undefined
    this.video.srcObject = null
    this.closeStreamRenderers()
    for (const { renderer } of this.captureRenderers.values()) renderer.close()
    this.captureRenderers.clear()
    this.lastErrors.clear()
  }

  private closeStreamRenderers(): void {
    for (const renderer of this.renderers.values()) renderer.close()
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
    const capture = crop.capture ?? {}
    if (track && capture.web && Object.keys(capture.web).length > 0) {
      await track.applyConstraints({ advanced: [capture.web as MediaTrackConstraintSet] })
      check()
    }
    const controls = env.controls()
    const savedExposure = capture.exposure
    if (savedExposure && controls.SetCameraExposure) {
      const read = controls.GetCameraExposure ? await controls.GetCameraExposure(name) : undefined
      check()
      if (read?.supported) {
        const value = snapExposure(read, savedExposure.value)
        for (let attempt = 1; ; attempt++) {
          check()
          await controls.SetCameraExposure(name, savedExposure.manual, value)
          check()
          await env.sleep(180)
          check()
          const again = await controls.GetCameraExposure!(name)
          check()
          if (!again?.supported || exposureMatches(again, savedExposure)) break
          if (attempt >= 2) throw new Error(EXPOSURE_NOT_KEPT)
        }
      }
    }
    if (capture.gain && controls.SetCameraGain) {
      check()
      await controls.SetCameraGain(name, capture.gain.automatic, capture.gain.value)
      check()
    }
    await env.sleep(200)
    check()
    await env.autoMeterExposure(this.video, crop, name, controls, track, check)
    check()
    if (savedExposure?.manual === true) {
      await env.sleep(500)
      await env.waitForVideoFrame(this.video)
    } else {
      let previous = env.meterStationRegion(this.video, crop)
      const begin = env.now()
      let stable = 0
      while (env.now() - begin < 2500 && !this.stopped) {
        await env.sleep(120)
        check()
        await env.waitForVideoFrame(this.video)
        const reading = env.meterStationRegion(this.video, crop)
        const steady = Math.abs(reading.p90 - previous.p90) < 0.025 && Math.abs(reading.clipped - previous.clipped) < 0.02
        stable = steady ? stable + 1 : 0
        previous = reading
        if (env.now() - begin >= 750 && stable >= 3) break
      }
    }
    check()
    this.controlsSignature = key
  }

  /**
   * Begins a frame for every wanted stream that is due and has no frame in
   * flight. All of them read the same video frame in this turn.
   */
  publishDueFrames(): void {
    const now = this.env.now()
    for (const target of this.targets.values()) {
      const id = target.id
      if (this.publishing.has(id) || (this.nextFrameAt.get(id) ?? 0) > now) continue
      this.nextFrameAt.set(id, now + 1000 / target.fps)
      this.publishing.add(id)
      void this.publishTarget(target).finally(() => this.publishing.delete(id))
    }
  }

  private async publishTarget(target: StreamTarget): Promise<void> {
    const id = target.id
    try {
      const revision = this.controlsRevision
      const canvas = target.raw ? this.renderRaw() : this.renderStation(target)
      const image = await this.env.encodeFrame(canvas, target)
      if (this.stopped || !this.ready || this.controlsRevision !== revision) return
      const response = await this.env.fetch(localApi(this.apiBase).streamFrame(id), {
        method: 'POST',
        headers: { 'Content-Type': image.type },
        body: image,
      })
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

  private renderRaw(): HTMLCanvasElement {
    if (!this.rawCanvas) {
      const surface = this.env.createRawSurface()
      this.rawCanvas = surface.canvas
      this.rawContext = surface.context
    }
    const { videoWidth: width, videoHeight: height } = this.video
    if (!width || !height || !this.rawContext) throw new Error(RAW_PICTURE_NOT_READY)
    if (this.rawCanvas.width !== width) this.rawCanvas.width = width
    if (this.rawCanvas.height !== height) this.rawCanvas.height = height
    this.rawContext.drawImage(this.video, 0, 0, width, height)
    return this.rawCanvas
  }

  private renderStation(target: StreamTarget): HTMLCanvasElement {
    const station = targetStation(target)
    const crop = cropOf(this.config.crops, station)
    if (!crop) throw new Error(`工位 ${station} 尚未保存摄像头区域`)
    this.validateCrop(crop)
    let renderer = this.renderers.get(target.id)
    if (!renderer) {
      renderer = this.env.createRenderer(crop, target)
      this.renderers.set(target.id, renderer)
    }
    return this.renderWith(renderer, () => this.renderers.delete(target.id))
  }

  // A renderer whose graphics context is lost is dropped, so the next frame builds a fresh one.
  private renderWith(renderer: FrameRenderer, forget: () => void): HTMLCanvasElement {
    try {
      return renderer.render(this.video)
    } catch (failure) {
      if (failureText(failure) === CONTEXT_LOST) {
        renderer.close()
        forget()
      }
      throw failure
    }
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
        entry?.renderer.close()
        this.captureRenderers.delete(station)
        if (this.captureRenderers.size >= MAX_CAPTURE_RENDERERS) {
          const [oldest, made] = this.captureRenderers.entries().next().value!
          made.renderer.close()
          this.captureRenderers.delete(oldest)
        }
        entry = { signature, renderer: this.env.createRenderer(crop, target) }
        this.captureRenderers.set(station, entry)
      }
      const revision = this.controlsRevision
      const canvas = this.renderWith(entry.renderer, () => this.captureRenderers.delete(station))
      const image = await this.env.encodeFrame(canvas, target)
      if (this.stopped) throw new Error(CAMERA_CLOSED)
      if (this.controlsRevision === revision && this.ready) return image
      // The settings changed under the still: render it again, but not past the screenshot's own limit.
      if (this.env.now() - begin >= STILL_TIME_LIMIT_MS) throw new Error(STABLE_PICTURE_TIMEOUT)
    }
  }
}
