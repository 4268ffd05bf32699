// Reading the local API's MJPEG streams and JSON failures from outside, as a
// script would.
import { type ClientRequest, type IncomingMessage, request } from 'node:http'

export interface StreamPart {
  headers: Record<string, string>
  body: Buffer
  receivedAt: number
}

export interface StreamReply {
  status: number
  contentType: string
  /** The parts received so far; grows while the stream is open. */
  parts: StreamPart[]
  /** The body of a reply that is not a stream. */
  text(): Promise<string>
  /** Resolves once `n` parts have arrived. */
  waitForParts(n: number, timeoutMs?: number): Promise<void>
  close(): void
}

/** Opens a GET and reads its body as multipart parts when it is a stream. */
export function openStream(url: string): Promise<StreamReply> {
  return new Promise((resolve, reject) => {
    let req: ClientRequest
    req = request(url, (res: IncomingMessage) => {
      const parts: StreamPart[] = []
      const waiters: Array<() => void> = []
      let buffer = Buffer.alloc(0)
      const contentType = String(res.headers['content-type'] ?? '')
      const multipart = contentType.startsWith('multipart/')
      const chunks: Buffer[] = []
      let ended = false
      const endWaiters: Array<() => void> = []
      res.on('data', (chunk: Buffer) => {
        if (!multipart) return void chunks.push(chunk)
        buffer = Buffer.concat([buffer, chunk])
        for (;;) {
          const headEnd = buffer.indexOf('\r\n\r\n')
          if (headEnd < 0) break
          const lines = buffer.subarray(0, headEnd).toString('latin1').split('\r\n')
          const headers: Record<string, string> = {}
          for (const line of lines.slice(1)) {
            const colon = line.indexOf(':')
            headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim()
          }
          const length = Number(headers['content-length'])
          if (buffer.length < headEnd + 4 + length + 2) break
          parts.push({ headers, body: Buffer.from(buffer.subarray(headEnd + 4, headEnd + 4 + length)), receivedAt: Date.now() })
          buffer = buffer.subarray(headEnd + 4 + length + 2)
          for (const w of waiters.splice(0)) w()
        }
      })
      res.on('end', () => {
        ended = true
        for (const w of endWaiters.splice(0)) w()
        for (const w of waiters.splice(0)) w()
      })
      res.on('error', () => {})
      resolve({
        status: res.statusCode ?? 0,
        contentType,
        parts,
        text: () =>
          new Promise((done) => {
            const finish = () => done(Buffer.concat(chunks).toString('utf8'))
            if (ended) finish()
            else endWaiters.push(finish)
          }),
        waitForParts: (n, timeoutMs = 20_000) =>
          new Promise((done, fail) => {
            const timer = setTimeout(() => fail(new Error(`${url}: ${parts.length} of ${n} frames within ${timeoutMs} ms`)), timeoutMs)
            const check = () => {
              if (parts.length >= n) {
                clearTimeout(timer)
                done()
              } else if (ended) {
                clearTimeout(timer)
                fail(new Error(`${url}: stream ended after ${parts.length} frames`))
              } else waiters.push(check)
            }
            check()
          }),
        close: () => req.destroy(),
      })
    })
    req.on('error', reject)
    req.end()
  })
}

export async function getBytes(url: string): Promise<{ status: number; contentType: string; body: Buffer }> {
  const response = await fetch(url)
  return { status: response.status, contentType: response.headers.get('content-type') ?? '', body: Buffer.from(await response.arrayBuffer()) }
}

/** Width and height from a PNG's header. */
export function pngSize(png: Buffer): { width: number; height: number } {
  return { width: png.readUInt32BE(16), height: png.readUInt32BE(20) }
}
