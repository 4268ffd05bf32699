// The console's stream coordinator: the page's frame producer for the local
// API's live streams and screenshots. It polls the API's wanted streams 300 ms
// after each answer, groups them by machine and keeps one camera source per
// machine whose bound camera is needed (CameraSource renders, encodes and
// posts the frames).
import { localApi } from '../localApi'
import { type CameraConfig, machineRecord } from './cameraConfigStore'
import type { CameraCrop } from './cameraRecords'
import { CameraSource, SIMULATED_CAMERA_NO_STREAM, type SourceConfig, type SourceEnvironment, browserEnvironment } from './cameraSource'
import { withTimeLimit } from './timeLimit'
import type { StreamTarget } from './streamTarget'

/** The machine the operator looks at, and the station last opened for calibration or preview on it. */
export interface ActiveCamera {
  deviceId: string
  stationId?: number
}

export const CAPTURE_SERVICE_NOT_READY = '摄像头采集服务尚未准备好'

export const POLL_INTERVAL_MS = 300
/** A targets listing unanswered this long is given up; the next poll follows as after any failure. */
export const POLL_TIME_LIMIT_MS = 5000
const POLL_TIMEOUT = 'targets listing timed out'

export interface StreamCoordinator {
  /** Starts polling the wanted streams; does nothing when already running. */
  start(): void
  /** Stops polling and closes every camera. */
  stop(): void
  /** The machine's shared camera stream, once its saved settings are restored. */
  liveStream(machineId: string): Promise<MediaStream>
  /** A PNG still of the station rendered through the shared camera. */
  capture(machineId: string, station: number, crop: CameraCrop): Promise<Blob>
}

export function unboundMachineText(machineId: string): string {
  return `Brimal ${machineId} 尚未绑定摄像头`
}

export class CameraStreamCoordinator implements StreamCoordinator {
  private timer: ReturnType<typeof setTimeout> | undefined
  private stopped = true
  // Each start begins a new chain of polls; a poll of an older chain ends it.
  private generation = 0
  readonly sources = new Map<string, CameraSource>()
  // Streams already told that their machine's camera is the simulated one, while they stay listed.
  private readonly simulatedReported = new Set<string>()

  /**
   * @param apiAddress base address of the local API
   * @param getCameraState reads the camera store afresh (bindings and crops)
   * @param getActiveCamera the console's active machine and station
   */
  constructor(
    readonly apiAddress: string,
    readonly getCameraState: () => CameraConfig,
    readonly getActiveCamera: () => ActiveCamera | undefined,
    private readonly env: SourceEnvironment = browserEnvironment(),
  ) {}

  get running(): boolean {
    return !this.stopped
  }

  start(): void {
    if (!this.stopped) return
    this.stopped = false
    void this.poll(++this.generation)
  }

  stop(): void {
    this.stopped = true
    this.generation++
    clearTimeout(this.timer)
    this.timer = undefined
    for (const source of this.sources.values()) source.stop()
    this.sources.clear()
    this.simulatedReported.clear()
  }

  private current(generation: number): boolean {
    return !this.stopped && generation === this.generation
  }

  async poll(generation = this.generation): Promise<void> {
    try {
      const listing = await withTimeLimit(POLL_TIME_LIMIT_MS, POLL_TIMEOUT, async (signal) => {
        const response = await this.env.fetch(localApi(this.apiAddress).streamTargets, { cache: 'no-store', signal })
        if (!response.ok) throw new Error(`HTTP ${response.status}`)
        return (await response.json()) as { targets?: unknown }
      })
      if (!this.current(generation)) return
      this.updateSources(Array.isArray(listing?.targets) ? (listing.targets as StreamTarget[]) : [])
    } catch {
      // The next poll tries again.
    }
    if (this.current(generation)) this.timer = setTimeout(() => void this.poll(generation), POLL_INTERVAL_MS)
  }

  updateSources(targets: readonly StreamTarget[]): void {
    const state = this.getCameraState()
    const groups = new Map<string, StreamTarget[]>()
    for (const target of targets) {
      const group = groups.get(target.deviceId)
      if (group) group.push(target)
      else groups.set(target.deviceId, [target])
    }
    // Keep the operator's camera warm while crops exist for it.
    const active = this.getActiveCamera()
    if (active) {
      const record = machineRecord(state, active.deviceId)
      if (record.camera && !record.camera.simulated && Object.keys(record.cameraCrops ?? {}).length > 0 && !groups.has(active.deviceId)) {
        groups.set(active.deviceId, [])
      }
    }
    for (const [machineId, source] of [...this.sources]) {
      const camera = machineRecord(state, machineId).camera
      if (!camera || camera.simulated || !source.usesCamera(camera)) {
        source.stop()
        this.sources.delete(machineId)
      } else if (!groups.has(machineId)) {
        groups.set(machineId, [])
      }
    }
    const listed = new Set(targets.map((t) => t.id))
    for (const id of this.simulatedReported) if (!listed.has(id)) this.simulatedReported.delete(id)
    for (const [machineId, group] of groups) {
      const camera = machineRecord(state, machineId).camera
      if (!camera) {
        for (const target of group) this.postError(target.id, unboundMachineText(machineId))
        continue
      }
      if (camera.simulated) {
        // The simulated camera is never opened; each of its streams hears so once.
        for (const target of group) {
          if (this.simulatedReported.has(target.id)) continue
          this.simulatedReported.add(target.id)
          this.postError(target.id, SIMULATED_CAMERA_NO_STREAM)
        }
        continue
      }
      const source = this.ensureSource(machineId, state)
      source.update(group, this.sourceConfig(machineId, state))
      void source.start()
    }
  }

  private postError(id: string, message: string): void {
    void this.env
      .fetch(localApi(this.apiAddress).streamError, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ id, message }),
      })
      .catch(() => {})
  }

  sourceConfig(machineId: string, state: CameraConfig = this.getCameraState()): SourceConfig {
    const record = machineRecord(state, machineId)
    if (!record.camera) throw new Error(unboundMachineText(machineId))
    const config: SourceConfig = { camera: record.camera, crops: record.cameraCrops ?? {} }
    const active = this.getActiveCamera()
    if (active && active.deviceId === machineId && active.stationId !== undefined) config.activeStationId = active.stationId
    return config
  }

  ensureSource(machineId: string, state: CameraConfig = this.getCameraState()): CameraSource {
    const config = this.sourceConfig(machineId, state)
    let source = this.sources.get(machineId)
    if (source && !source.usesCamera(config.camera)) {
      source.stop()
      this.sources.delete(machineId)
      source = undefined
    }
    if (source) {
      source.updateConfig(config)
      return source
    }
    source = new CameraSource(this.apiAddress, machineId, config, this.env)
    source.update([], config)
    this.sources.set(machineId, source)
    return source
  }

  async liveStream(machineId: string): Promise<MediaStream> {
    return this.ensureSource(machineId).liveStream()
  }

  async capture(machineId: string, station: number, crop: CameraCrop): Promise<Blob> {
    return this.ensureSource(machineId).capture(station, crop)
  }
}
