// Messages between the page and its imaging workers.
import type { ImageJob } from './imagingCore'

export type WorkerRequest =
  | { type: 'probe' }
  | { type: 'release'; keys: string[] }
  /** A VideoFrame upright, or an ImageBitmap upside down (made with imageOrientation "flipY"). */
  | { type: 'frame'; frameId: string; picture: VideoFrame | ImageBitmap; jobs: Array<ImageJob & { jobId: number }> }

export type WorkerReply =
  /** `videoFrames`: a VideoFrame can be uploaded as a texture. */
  | { type: 'probe'; webgl: boolean; videoFrames: boolean }
  | { type: 'done'; jobId: number; blob: Blob }
  | { type: 'failed'; jobId: number; message: string }
