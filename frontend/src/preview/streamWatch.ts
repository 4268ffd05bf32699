// Noticing a live stream that has stopped.
//
// An image element showing a multipart stream reports only its first part (a
// load event) and, in the desktop web view, nothing at all when the server
// cuts the stream: the image just turns broken (natural width 0). So a shown
// stream is looked at regularly, and a broken image after a frame counts as a
// stream error.
//
// Where the page reads the stream itself (the desktop window), it sees each
// frame: a stream with no new frame for the stall time counts as failed, once
// its first frame has come (see `FIRST_FRAME_WAIT_MS` for the wait before it).

/** How often a shown stream is looked at. */
export const STREAM_CHECK_MS = 1000

/**
 * How long a relayed stream may take for its first frame: longer than the
 * local API's own wait for a stream's first frame (12 s, for a camera that is
 * still opening), after which the API answers with a failure of its own.
 */
export const FIRST_FRAME_WAIT_MS = 15_000

/** The shortest stall time, and the frame intervals a stall time spans. */
export const MIN_STALL_MS = 5000
export const STALL_FRAMES = 30
const DEFAULT_FPS = 15

export interface ImageState {
  /** A frame has arrived since the address was set. */
  loaded: boolean
  naturalWidth: number
}

/** Whether the stream shown by an image in this state has stopped. */
export function streamStopped(state: ImageState): boolean {
  return state.loaded && state.naturalWidth === 0
}

/**
 * How long a stream may go without a new frame before it counts as stopped:
 * 30 of its frame intervals (its address's "fps"), and never under 5 s, so
 * a slow frame or a busy page does not cut a live stream.
 */
export function stallTimeMs(streamAddress: string): number {
  const fps = Number(new URL(streamAddress).searchParams.get('fps'))
  const rate = Number.isFinite(fps) && fps > 0 ? fps : DEFAULT_FPS
  return Math.max(MIN_STALL_MS, Math.ceil((STALL_FRAMES * 1000) / rate))
}
