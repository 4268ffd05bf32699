// Noticing a live stream that has stopped. An image element showing a
// multipart stream reports only its first part (a load event) and, in the
// desktop web view, nothing at all when the server cuts the stream: the
// image just turns broken (natural width 0). So a shown stream is looked at
// regularly, and a broken image after a frame counts as a stream error.

/** How often a shown stream is looked at. */
export const STREAM_CHECK_MS = 1000

export interface ImageState {
  /** A frame has arrived since the address was set. */
  loaded: boolean
  naturalWidth: number
}

/** Whether the stream shown by an image in this state has stopped. */
export function streamStopped(state: ImageState): boolean {
  return state.loaded && state.naturalWidth === 0
}
