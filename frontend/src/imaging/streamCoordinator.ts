// The console's stream coordinator: the page's frame producer for the local
// API's live streams and screenshots. It polls the API's wanted streams, keeps
// one camera source per machine whose bound camera is needed, renders each
// station's frames from the camera picture and posts them to the API.
//
// The console makes one at mount, only when the API runs, and uses exactly
// this interface; the camera sources and renderers fill the body.
import type { CameraConfig } from './cameraConfigStore'
import type { CameraCrop } from './cameraRecords'

/** The machine the operator looks at, and the station last opened for calibration or preview on it. */
export interface ActiveCamera {
  deviceId: string
  stationId?: number
}

export const CAPTURE_SERVICE_NOT_READY = '摄像头采集服务尚未准备好'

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

export class CameraStreamCoordinator implements StreamCoordinator {
  private stopped = true

  /**
   * @param apiAddress base address of the local API
   * @param getCameraState reads the camera store afresh (bindings and crops)
   * @param getActiveCamera the console's active machine and station
   */
  constructor(
    readonly apiAddress: string,
    readonly getCameraState: () => CameraConfig,
    readonly getActiveCamera: () => ActiveCamera | undefined,
  ) {}

  get running(): boolean {
    return !this.stopped
  }

  start(): void {
    this.stopped = false
  }

  stop(): void {
    this.stopped = true
  }

  async liveStream(machineId: string): Promise<MediaStream> {
    void machineId
    throw new Error(CAPTURE_SERVICE_NOT_READY)
  }

  async capture(machineId: string, station: number, crop: CameraCrop): Promise<Blob> {
    void machineId, station, crop
    throw new Error(CAPTURE_SERVICE_NOT_READY)
  }
}
