// Reading the parts of a multipart live stream from its body's chunks. Each
// part is a boundary line, header lines, an empty line, exactly Content-Length
// bytes and CR LF; the next part follows directly. Anything else (a missing
// boundary, a part without a length, headers without end) breaks the stream.

export interface StreamPart {
  /** Header names in lower case. */
  headers: Record<string, string>
  body: Uint8Array<ArrayBuffer>
}

/** The local API's boundary of its live streams. */
export const STREAM_BOUNDARY = 'brimal-frame'
/** The longest head of a part that is read before the stream counts as broken. */
export const MAX_PART_HEAD = 8192
/** The largest frame a part may carry. */
export const MAX_PART_BYTES = 64 * 1024 * 1024

export class BrokenStreamError extends Error {}

const CRLF = [13, 10]

/** The boundary parameter of a multipart content type, if it has one. */
export function boundaryOf(contentType: string): string | undefined {
  const match = /;\s*boundary=(?:"([^"]+)"|([^;\s]+))/i.exec(contentType)
  return match ? (match[1] ?? match[2]) : undefined
}

/**
 * Splits a stream's body into its parts: `push` each chunk as it arrives and
 * take the parts it completes. Throws `BrokenStreamError` on malformed input,
 * after which the reader is of no more use.
 */
export class MultipartPartReader {
  private buffer: Uint8Array<ArrayBuffer> = new Uint8Array(0)
  private start = 0
  private end = 0
  private readonly boundaryLine: Uint8Array
  private readonly decoder = new TextDecoder()
  private head: { headers: Record<string, string>; length: number; bodyAt: number } | undefined

  constructor(boundary: string = STREAM_BOUNDARY) {
    this.boundaryLine = new TextEncoder().encode(`--${boundary}\r\n`)
  }

  push(chunk: Uint8Array): StreamPart[] {
    this.append(chunk)
    const parts: StreamPart[] = []
    for (;;) {
      if (!this.head && !this.readHead()) break
      const head = this.head!
      const needed = head.bodyAt + head.length + 2
      if (this.end - this.start < needed) break
      const bodyStart = this.start + head.bodyAt
      const after = bodyStart + head.length
      if (this.buffer[after] !== CRLF[0] || this.buffer[after + 1] !== CRLF[1]) {
        throw new BrokenStreamError('a part does not end with CR LF after its length')
      }
      parts.push({ headers: head.headers, body: this.buffer.slice(bodyStart, after) })
      this.start += needed
      this.head = undefined
    }
    return parts
  }

  /** The bytes the reader holds room for: bounded by the largest part plus a chunk, not by the bytes ever read. */
  get capacity(): number {
    return this.buffer.length
  }

  // The bytes of parts already taken are space for new ones: what is kept
  // moves to the front when the chunk does not fit after it, and the buffer
  // grows only when the kept bytes and the chunk do not fit at all.
  private append(chunk: Uint8Array) {
    const kept = this.end - this.start
    if (this.buffer.length - this.end < chunk.length) {
      if (kept + chunk.length <= this.buffer.length) {
        this.buffer.copyWithin(0, this.start, this.end)
      } else {
        const grown = new Uint8Array(Math.max(kept + chunk.length, this.buffer.length * 2, 65536))
        grown.set(this.buffer.subarray(this.start, this.end))
        this.buffer = grown
      }
      this.start = 0
      this.end = kept
    }
    this.buffer.set(chunk, this.end)
    this.end += chunk.length
  }

  /** Reads the head of the next part once it is whole; false while it is not. */
  private readHead(): boolean {
    const available = this.end - this.start
    const prefix = Math.min(available, this.boundaryLine.length)
    for (let i = 0; i < prefix; i++) {
      if (this.buffer[this.start + i] !== this.boundaryLine[i]) throw new BrokenStreamError('no boundary where a part begins')
    }
    const headEnd = this.indexOfEmptyLine()
    if (headEnd < 0) {
      if (available > MAX_PART_HEAD) throw new BrokenStreamError('a part head without end')
      return false
    }
    const text = this.decoder.decode(this.buffer.subarray(this.start + this.boundaryLine.length, this.start + headEnd))
    const headers: Record<string, string> = {}
    for (const line of text.split('\r\n')) {
      if (line === '') continue
      const colon = line.indexOf(':')
      if (colon <= 0) throw new BrokenStreamError('a malformed header line')
      headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim()
    }
    const lengthText = headers['content-length']
    if (lengthText === undefined || !/^\d{1,10}$/.test(lengthText)) throw new BrokenStreamError('a part without a valid Content-Length')
    const length = Number(lengthText)
    if (length > MAX_PART_BYTES) throw new BrokenStreamError('a part larger than any frame')
    this.head = { headers, length, bodyAt: headEnd + 4 }
    return true
  }

  /** Where the head's closing CR LF CR LF starts, relative to `start`; -1 if not yet read. */
  private indexOfEmptyLine(): number {
    const limit = Math.min(this.end, this.start + MAX_PART_HEAD + 4)
    for (let i = this.start + this.boundaryLine.length - 2; i + 3 < limit; i++) {
      if (this.buffer[i] === 13 && this.buffer[i + 1] === 10 && this.buffer[i + 2] === 13 && this.buffer[i + 3] === 10) {
        return i - this.start
      }
    }
    return -1
  }
}
