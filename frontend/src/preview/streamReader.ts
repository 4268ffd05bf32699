// Reading a live stream with fetch() and handing on each of its frames, for
// the desktop web view (see `relayAddress`). The stream counts as failed when
// its answer is not a multipart stream, when its body ends or breaks, when no
// first part has come within the first-part wait, and when no new part has
// arrived for the stall time after it.
import { BrokenStreamError, MultipartPartReader, STREAM_BOUNDARY, boundaryOf } from './multipartParts'
import { FIRST_PART_WAIT_MS } from './streamWatch'

/** A frame of a stream: its bytes and its part's content type. */
export interface StreamFrame {
  bytes: Uint8Array<ArrayBuffer>
  type: string
}

export interface StreamReaderHandlers {
  /** A frame of the stream; the reader keeps no reference to it. */
  onFrame(frame: StreamFrame): void
  /** The stream failed; called once, and never after `stop`. */
  onFailure(reason: string): void
}

/**
 * Starts reading the stream at `url`; the returned function stops it (the
 * request is aborted). Every chunk is taken as soon as it arrives, so the
 * web engine holds no backlog of the body; what the page does with a frame
 * is its own business.
 */
export function readStream(url: string, stallMs: number, handlers: StreamReaderHandlers): () => void {
  const abort = new AbortController()
  let done = false
  let stallTimer: ReturnType<typeof setTimeout> | undefined

  function stop() {
    if (stallTimer !== undefined) clearTimeout(stallTimer)
    stallTimer = undefined
    done = true
    abort.abort()
  }
  function fail(reason: string) {
    if (done) return
    stop()
    handlers.onFailure(reason)
  }
  // Before the first part the API itself may wait for a camera that is still
  // opening (its answer comes with the first frame): only a longer wait than
  // its own counts as a stall.
  function armStall(waitMs: number) {
    if (stallTimer !== undefined) clearTimeout(stallTimer)
    stallTimer = setTimeout(() => fail(`no new part for ${waitMs} ms`), waitMs)
  }

  async function run() {
    armStall(Math.max(stallMs, FIRST_PART_WAIT_MS))
    const response = await fetch(url, { signal: abort.signal, cache: 'no-store' })
    const type = response.headers.get('Content-Type') ?? ''
    if (!response.ok || !response.body || !type.toLowerCase().startsWith('multipart/')) {
      throw new Error(`not a live stream (${response.status} ${type})`)
    }
    const parts = new MultipartPartReader(boundaryOf(type) ?? STREAM_BOUNDARY)
    const body = response.body.getReader()
    for (;;) {
      const { done: ended, value } = await body.read()
      if (done) return
      if (ended) throw new Error('the stream ended')
      for (const part of parts.push(value)) {
        armStall(stallMs)
        handlers.onFrame({ bytes: part.body, type: part.headers['content-type'] ?? 'image/jpeg' })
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
