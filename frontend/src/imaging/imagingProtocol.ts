// Messages between the page and its imaging workers.
import type { ImageJob } from './imagingCore'

export type WorkerRequest =
  | { type: 'probe' }
  | { type: 'release'; keys: string[] }
  /** The frame is upside down (made with imageOrientation "flipY"). */
  | { type: 'frame'; frameId: string; bitmap: ImageBitmap; jobs: Array<ImageJob & { jobId: number }> }

export type WorkerReply =
  | { type: 'probe'; webgl: boolean }
  | { type: 'done'; jobId: number; blob: Blob }
  | { type: 'failed'; jobId: number; message: string }
