// Reading a live stream through the shell's stream relay and handing on each
// of its frames, for the desktop web view (see `relayAddress`). The page asks
// the relay for the stream's address once per part, and asks again only once
// the part before is shown: the relay answers each request with the newest
// part the page has not had (the first request opens the stream), so the
// web engine never holds more than one part of a stream, and a page that
// falls behind skips frames instead of showing old ones. Together the
// answers are the stream's multipart body, read by one part reader.
//
// The stream counts as failed when an answer is not a multipart stream, when
// it breaks or brings no whole part, when no first part has come within the
// first-part wait, and when no new part has come for the stall time after it.
import { BrokenStreamError, MultipartPartReader, STREAM_BOUNDARY, boundaryOf } from './multipartParts'
import { FIRST_PART_WAIT_MS } from './streamWatch'

/** A frame of a stream: its bytes and its part's content type. */
export interface StreamFrame {
  bytes: Uint8Array<ArrayBuffer>
  type: string
}

export interface StreamReaderHandlers {
  /**
   * A frame of the stream; the reader keeps no reference to it. The next part
   * is asked for once the returned promise settles (the frame is shown).
   */
  onFrame(frame: StreamFrame): Promise<void> | void
  /** The stream failed; called once, and never after `stop`. */
  onFailure(reason: string): void
}

/** Starts reading the stream at `url`; the returned function stops it (a waiting request is aborted). */
export function readStream(url: string, stallMs: number, handlers: StreamReaderHandlers): () => void {
  // One controller per request, not one for the whole stream: each request
  // that follows a signal leaves its follower on it until the signal aborts,
  // so a stream-long signal would gather one for every part the stream brings.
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
    stallTimer = setTimeout(() => fail(`no new part for ${waitMs} ms`), waitMs)
  }

  // The next part: one answer of the relay, read to its end.
  async function nextParts(parts: MultipartPartReader | undefined) {
    abort = new AbortController()
    const response = await fetch(url, { signal: abort.signal, cache: 'no-store' })
    const type = response.headers.get('Content-Type') ?? ''
    if (!response.ok || !response.body || !type.toLowerCase().startsWith('multipart/')) {
      throw new Error(`not a live stream (${response.status} ${type})`)
    }
    const reader = parts ?? new MultipartPartReader(boundaryOf(type) ?? STREAM_BOUNDARY)
    const body = response.body.getReader()
    const taken = []
    for (;;) {
      const { done: ended, value } = await body.read()
      if (done || ended) break
      taken.push(...reader.push(value))
    }
    return { reader, taken }
  }

  async function run() {
    let parts: MultipartPartReader | undefined
    // Before the first part the API itself may wait for a camera that is
    // still opening (its answer comes with the first frame): only a longer
    // wait than its own counts as a stall.
    let waitMs = Math.max(stallMs, FIRST_PART_WAIT_MS)
    while (!done) {
      armStall(waitMs)
      const { reader, taken } = await nextParts(parts)
      if (done) return
      if (taken.length === 0) throw new Error('the stream ended')
      clearStall()
      parts = reader
      waitMs = stallMs
      for (const part of taken) {
        await handlers.onFrame({ bytes: part.body, type: part.headers['content-type'] ?? 'image/jpeg' })
        if (done) return
      }
    }
  }

  run().catch((error: unknown) => {
    const reason = error instanceof BrokenStreamError || error instanceof Error ? error.message : String(error)
    fail(reason)
  })
  return stop
}
