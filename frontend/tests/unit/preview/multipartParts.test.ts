import { describe, expect, it } from 'vitest'
import { BrokenStreamError, MAX_PART_HEAD, MultipartPartReader, boundaryOf } from '../../../src/preview/multipartParts'

const encoder = new TextEncoder()

/** One part as the local API writes it. */
function part(body: string, id = 1, type = 'image/jpeg'): string {
  const head =
    `--brimal-frame\r\nContent-Type: ${type}\r\nContent-Length: ${encoder.encode(body).length}\r\nX-Brimal-Frame-Id: ${id}\r\n` +
    `X-Brimal-Device-Id: A1\r\nX-Brimal-Station-Id: 3\r\nX-Brimal-Mode: enhanced\r\nX-Brimal-Timestamp-Ms: 17\r\n\r\n`
  return `${head}${body}\r\n`
}

/** Feeds `text` in chunks of the given sizes (the rest as one chunk) and collects the part bodies. */
function read(text: string, sizes: number[] = []): string[] {
  const bytes = encoder.encode(text)
  const reader = new MultipartPartReader()
  const bodies: string[] = []
  let at = 0
  for (const size of [...sizes, bytes.length]) {
    for (const p of reader.push(bytes.slice(at, at + size))) bodies.push(new TextDecoder().decode(p.body))
    at = Math.min(bytes.length, at + size)
  }
  return bodies
}

describe('multipart part reader', () => {
  it.each([
    ['one part in one chunk', part('frame-a'), [], ['frame-a']],
    ['two parts in one chunk', part('frame-a') + part('frame-b', 2), [], ['frame-a', 'frame-b']],
    ['a part split inside the boundary line', part('frame-a'), [5], ['frame-a']],
    ['a part split inside the empty line', part('frame-a'), [part('frame-a').indexOf('\r\n\r\n') + 2], ['frame-a']],
    ['a part split inside its body', part('frame-a'), [part('frame-a').length - 5], ['frame-a']],
    ['a part split between body and CR LF', part('frame-a'), [part('frame-a').length - 2, 1], ['frame-a']],
    ['byte by byte', part('ab') + part('cd', 2), Array(400).fill(1), ['ab', 'cd']],
    ['a body holding the boundary and blank lines', part('--brimal-frame\r\n\r\nx'), [7], ['--brimal-frame\r\n\r\nx']],
    ['an empty body', part(''), [], ['']],
    ['an unfinished last part', part('frame-a') + part('frame-b').slice(0, 60), [], ['frame-a']],
  ])('%s', (_name, text, sizes, expected) => {
    expect(read(text, sizes)).toEqual(expected)
  })

  // A long stream holds no more than its largest part and a chunk, however
  // many bytes have passed: the buffer stays within twice that (or its
  // first 64 KiB), and every part comes out whole.
  it.each([
    // parts, sizes of their bodies (cycled), chunk size
    [400, [1000], 8192],
    [400, [30_000], 8192],
    [300, [30_000, 200, 120_000], 8192],
    [300, [120_000], 65_536],
    [200, [50_000], 1_000_000],
    [2000, [10], 7],
    [200, [200_000, 3000], 333],
  ])('keeps its buffer bounded: %i parts of %j bytes in chunks of %i', (count, sizes, chunk) => {
    const parts = Array.from({ length: count }, (_, i) => encoder.encode(part(String(i % 10).repeat(sizes[i % sizes.length]), i + 1)))
    const stream = new Uint8Array(parts.reduce((n, p) => n + p.length, 0))
    parts.reduce((at, p) => (stream.set(p, at), at + p.length), 0)
    const bound = Math.max(65_536, 2 * (Math.max(...parts.map((p) => p.length)) + chunk))
    const reader = new MultipartPartReader()
    const lengths: number[] = []
    let largest = 0
    for (let at = 0; at < stream.length; at += chunk) {
      for (const p of reader.push(stream.subarray(at, at + chunk))) lengths.push(p.body.length)
      largest = Math.max(largest, reader.capacity)
    }
    expect(lengths).toEqual(parts.map((_, i) => sizes[i % sizes.length]))
    expect(largest).toBeLessThanOrEqual(bound)
  })

  it('gives the part headers by lower-case name', () => {
    const [p] = new MultipartPartReader().push(encoder.encode(part('xyz', 9, 'image/png')))
    expect(p.headers['content-type']).toBe('image/png')
    expect(p.headers['x-brimal-frame-id']).toBe('9')
    expect(Array.from(p.body)).toEqual([120, 121, 122])
  })

  it.each([
    ['a preamble before the first part', 'hello\r\n' + part('a')],
    ['another boundary', part('a').replace('brimal-frame', 'other-frame')],
    ['no Content-Length', '--brimal-frame\r\nContent-Type: image/jpeg\r\n\r\nabc\r\n'],
    ['a Content-Length that is no number', '--brimal-frame\r\nContent-Length: 1e3\r\n\r\nabc\r\n'],
    ['a negative Content-Length', '--brimal-frame\r\nContent-Length: -3\r\n\r\nabc\r\n'],
    ['a Content-Length beyond any frame', '--brimal-frame\r\nContent-Length: 999999999\r\n\r\n'],
    ['a header line without colon', '--brimal-frame\r\nContent-Length 3\r\n\r\nabc\r\n'],
    ['a body longer than its Content-Length', part('a').replace('Content-Length: 1', 'Content-Length: 0')],
    ['garbage after a part', part('a') + 'garbage'],
    ['a head without end', '--brimal-frame\r\n' + 'X-Pad: y\r\n'.repeat(MAX_PART_HEAD / 10 + 1)],
  ])('breaks on %s', (_name, text) => {
    expect(() => read(text, [3])).toThrow(BrokenStreamError)
  })

  it.each([
    ['multipart/x-mixed-replace; boundary=brimal-frame', 'brimal-frame'],
    ['multipart/x-mixed-replace;boundary="a b"', 'a b'],
    ['multipart/x-mixed-replace; BOUNDARY=x; charset=y', 'x'],
    ['image/jpeg', undefined],
  ])('boundary of %s', (type, boundary) => {
    expect(boundaryOf(type)).toBe(boundary)
  })
})
