// A stand-in for fetch() that answers the page's requests to the stream relay
// with the chunks the test sends, and notes whether a request was aborted.
// The relay answers each request with one frame, as a data: URL.
import { vi } from 'vitest'

export interface FakeStream {
  url: string
  send(text: string | Uint8Array): void
  end(): void
  /** Sends `text` and ends the answer. */
  answer(text: string): void
  /** Breaks the answer, as the relay does when the stream ends or breaks. */
  fail(): void
  aborted(): boolean
}

/** The relay's answer for a frame of `body` (plain ASCII). */
export function frame(body: string, type = 'image/jpeg'): string {
  return `data:${type};base64,${btoa(body)}`
}

export function stubStreamFetch(answer: { status?: number; type?: string } = {}) {
  const streams: FakeStream[] = []
  const fetch = vi.fn(async (url: string, init?: RequestInit) => {
    let controller!: ReadableStreamDefaultController<Uint8Array>
    const body = new ReadableStream<Uint8Array>({ start: (c) => void (controller = c) })
    const signal = init?.signal
    signal?.addEventListener('abort', () => controller.error(new DOMException('aborted', 'AbortError')))
    streams.push({
      url,
      send: (chunk) => controller.enqueue(typeof chunk === 'string' ? new TextEncoder().encode(chunk) : chunk),
      end: () => controller.close(),
      answer: (text) => (controller.enqueue(new TextEncoder().encode(text)), controller.close()),
      fail: () => controller.error(new TypeError('Load failed')),
      aborted: () => signal?.aborted ?? false,
    })
    return new Response(body, {
      status: answer.status ?? 200,
      headers: { 'Content-Type': answer.type ?? 'text/plain; charset=us-ascii' },
    })
  })
  vi.stubGlobal('fetch', fetch)
  return { fetch, streams }
}
