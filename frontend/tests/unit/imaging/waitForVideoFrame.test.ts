import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { encodeFrame, waitForVideoFrame } from '../../../src/imaging/stationRenderer'

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

async function doneAfter(promise: Promise<void>, ms: number): Promise<boolean> {
  let done = false
  void promise.then(() => (done = true))
  await vi.advanceTimersByTimeAsync(ms)
  return done
}

describe('waitForVideoFrame', () => {
  it('completes after 40 ms where the web view has no frame callbacks', async () => {
    const wait = waitForVideoFrame(document.createElement('video'))
    expect(await doneAfter(wait, 39)).toBe(false)
    expect(await doneAfter(wait, 1)).toBe(true)
  })

  it('completes at the next frame callback', async () => {
    let callback: (() => void) | undefined
    const video = Object.assign(document.createElement('video'), {
      requestVideoFrameCallback: (cb: () => void) => ((callback = cb), 7),
      cancelVideoFrameCallback: vi.fn(),
    })
    const wait = waitForVideoFrame(video)
    expect(await doneAfter(wait, 10)).toBe(false)
    callback!()
    expect(await doneAfter(wait, 0)).toBe(true)
    expect(video.cancelVideoFrameCallback).not.toHaveBeenCalled()
  })

  it('gives up after 250 ms and cancels the pending callback', async () => {
    const video = Object.assign(document.createElement('video'), {
      requestVideoFrameCallback: () => 7,
      cancelVideoFrameCallback: vi.fn(),
    })
    const wait = waitForVideoFrame(video)
    expect(await doneAfter(wait, 249)).toBe(false)
    expect(await doneAfter(wait, 1)).toBe(true)
    expect(video.cancelVideoFrameCallback).toHaveBeenCalledWith(7)
  })
})

describe('encodeFrame', () => {
  it.each([
    ['jpeg', 30, 'image/jpeg', 0.3],
    ['jpeg', 85, 'image/jpeg', 0.85],
    ['png', 30, 'image/png', undefined],
  ])('%s at quality %d asks the encoder for %s at %s', async (format, quality, type, encoderQuality) => {
    const toBlob = vi.fn((done: BlobCallback, ...args: unknown[]) => {
      void args
      done(new Blob(['x'], { type }))
    })
    await encodeFrame({ toBlob } as unknown as HTMLCanvasElement, { format, quality })
    expect(toBlob.mock.calls[0].slice(1)).toEqual(encoderQuality === undefined ? [type] : [type, encoderQuality])
  })

  it.each([['png', 'PNG 编码失败'], ['jpeg', 'JPEG 编码失败']])('fails with the format\'s name when the encoder yields nothing (%s)', async (format, text) => {
    const canvas = { toBlob: (done: BlobCallback) => done(null) } as unknown as HTMLCanvasElement
    await expect(encodeFrame(canvas, { format, quality: 85 })).rejects.toThrow(text)
  })
})
