// Reading a live stream through the shell's stream relay and handing on each
// of its frames, for the desktop web view (see `relayAddress`). The page asks
// the relay for the stream's address once per frame, and asks again only once
// the frame before is shown: the relay answers each request with the newest
// frame the page has not had (the first request opens the stream), so the
// web engine never holds more than one frame of a stream, and a page that
// falls behind skips frames instead of showing old ones.
//
// A frame comes as the text of a data: URL, shown by the image element as it
// is: the web engine keeps a record of every other address an image element
// loads for as long as the page lives, which an object URL per frame would
// grow without end.
//
// The stream counts as failed when an answer is no frame, when the relay ends
// it (the stream ended or broke), when no first frame has come within the
// first-frame wait, and when no new frame has come for the stall time after it.
import { FIRST_FRAME_WAIT_MS } from './streamWatch'

export interface StreamReaderHandlers {
  /**
   * A frame of the stream, as a data: URL. The next frame is asked for once
   * the returned promise settles (the frame is shown).
   */
  onFrame(url: string): Promise<void> | void
  /** The stream failed; called once, and never after `stop`. */
  onFailure(reason: string): void
}

/** Starts reading the stream at `url`; the returned function stops it (a waiting request is aborted). */
export function readStream(url: string, stallMs: number, handlers: StreamReaderHandlers): () => void {
  // One controller per request, not one for the whole stream: each request
  // that follows a signal leaves its follower on it until the signal aborts,
  // so a stream-long signal would gather one for every frame the stream brings.
  let abort: AbortController | undefined
  let done = false
  let stallTimer: ReturnType<typeof setTimeout> | undefined

  function clearStall() {
    if (stallTimer !== undefined) clearTimeout(stallTimer)
    stallTimer = undefined
  }
  function stop() {
    clearStall()
    done = true
    abort?.abort()
  }
  function fail(reason: string) {
    if (done) return
    stop()
    handlers.onFailure(reason)
  }
  function armStall(waitMs: number) {
    clearStall()
    stallTimer = setTimeout(() => fail(`no new frame for ${waitMs} ms`), waitMs)
  }

  // The next frame: one answer of the relay.
  async function nextFrame(): Promise<string> {
    abort = new AbortController()
    const response = await fetch(url, { signal: abort.signal, cache: 'no-store' })
    const type = response.headers.get('Content-Type') ?? ''
    if (!response.ok || !type.toLowerCase().startsWith('text/plain')) {
      throw new Error(`not a stream frame (${response.status} ${type})`)
    }
    const frame = await response.text()
    if (!frame.startsWith('data:')) throw new Error('not a stream frame')
    return frame
  }

  async function run() {
    // Before the first frame the API itself may wait for a camera that is
    // still opening (its answer comes with the first frame): only a longer
    // wait than its own counts as a stall.
    let waitMs = Math.max(stallMs, FIRST_FRAME_WAIT_MS)
    while (!done) {
      armStall(waitMs)
      const frame = await nextFrame()
      if (done) return
      clearStall()
      waitMs = stallMs
      await handlers.onFrame(frame)
    }
  }

  run().catch((error: unknown) => fail(error instanceof Error ? error.message : String(error)))
  return stop
}
