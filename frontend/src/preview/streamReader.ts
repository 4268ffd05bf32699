// Reading a live stream with fetch() and handing on each of its frames, for
// the desktop web view (see `relayAddress`). The stream counts as failed when
// its answer is not a multipart stream, when its body ends or breaks, and when
// no new part has arrived for the stall time.
import { BrokenStreamError, MultipartPartReader, STREAM_BOUNDARY, boundaryOf } from './multipartParts'

export interface StreamReaderHandlers {
  /** A frame of the stream, as an image of its part's content type. */
  onFrame(frame: Blob): void
  /** The stream failed; called once, and never after `stop`. */
  onFailure(reason: string): void
}

/** Starts reading the stream at `url`; the returned function stops it (the request is aborted). */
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
  function armStall() {
    if (stallTimer !== undefined) clearTimeout(stallTimer)
    stallTimer = setTimeout(() => fail(`no new part for ${stallMs} ms`), stallMs)
  }

  async function run() {
    armStall()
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
        armStall()
        handlers.onFrame(new Blob([part.body], { type: part.headers['content-type'] ?? 'image/jpeg' }))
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
