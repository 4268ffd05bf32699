// A stand-in for fetch() that answers with a live stream whose chunks the test
// sends, and notes whether the request was aborted. Each request of the page
// is a stream of its own: the relay answers each with one part.
import { vi } from 'vitest'

export interface FakeStream {
  url: string
  send(text: string | Uint8Array): void
  end(): void
  /** Sends `text` and ends the answer. */
  answer(text: string): void
  aborted(): boolean
}

export function part(body: string, type = 'image/jpeg'): string {
  return `--brimal-frame\r\nContent-Type: ${type}\r\nContent-Length: ${new TextEncoder().encode(body).length}\r\nX-Brimal-Frame-Id: 1\r\n\r\n${body}\r\n`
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
      aborted: () => signal?.aborted ?? false,
    })
    return new Response(body, {
      status: answer.status ?? 200,
      headers: { 'Content-Type': answer.type ?? 'multipart/x-mixed-replace; boundary=brimal-frame' },
    })
  })
  vi.stubGlobal('fetch', fetch)
  return { fetch, streams }
}
