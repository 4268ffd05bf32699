// The work of one imaging thread: station images drawn with one graphics
// context and encoded, and whole camera frames encoded. A worker runs one;
// the page's thread runs one where workers have no WebGL.
import type { CameraCrop } from './cameraRecords'
import { FrameEncoder } from './frameEncoder'
import { type CameraFrame, StationImager, type Surface, offscreenSurface } from './stationImager'
import type { StreamTarget } from './streamTarget'

/** One image wanted from a camera frame: a station image (with its stream's key) or the whole frame. */
export interface ImageJob {
  /** Names the stream (or still) whose blend state the image uses; unique on the page. */
  key: string
  /** Jobs of one group (one camera) go to as few workers as their number allows, so a frame is uploaded few times. */
  group?: string
  raw: boolean
  /** Required unless raw. */
  crop?: CameraCrop
  target: StreamTarget
}

export class ImagingCore {
  private readonly imager: StationImager
  private readonly encoder = new FrameEncoder()

  constructor(makeSurface: () => Surface = offscreenSurface, now?: () => number) {
    this.imager = new StationImager(makeSurface, now)
  }

  /** The graphics context in use, for tests that take it away. */
  get context(): WebGLRenderingContext | undefined {
    return this.imager.context
  }

  /**
   * Draws the job's image at once and encodes it; the frame is no longer
   * needed when this returns.
   */
  run(frame: CameraFrame, job: ImageJob): Promise<Blob> {
    try {
      if (job.raw) return this.encoder.encodeFrame(frame.source as CanvasImageSource, frame.width, frame.height, frame.flipped, job.target)
      if (!job.crop) throw new Error('missing crop')
      const pixels = this.imager.render({ key: job.key, crop: job.crop, target: job.target }, frame)
      return this.encoder.encodePixels(pixels, job.target)
    } catch (failure) {
      return Promise.reject(failure)
    }
  }

  release(keys: readonly string[]): void {
    for (const key of keys) this.imager.release(key)
  }

  close(): void {
    this.imager.close()
  }
}
