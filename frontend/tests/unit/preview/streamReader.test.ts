import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { readStream } from '../../../src/preview/streamReader'
import { type FakeStream, frame, stubStreamFetch } from './streamFetch'

beforeEach(() => vi.useFakeTimers())
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

const URL_ = 'app://main/stream-relay/A1/3/stream.mjpeg?fps=12'

/** Reads the stream; each frame counts as shown at once unless `holding`, then when `show()` is called. */
function start(answer?: { status?: number; type?: string }, holding = false) {
  const { fetch, streams } = stubStreamFetch(answer)
  const frames: string[] = []
  const failures: string[] = []
  const pending: (() => void)[] = []
  const stop = readStream(URL_, 5000, {
    onFrame: (url) => {
      frames.push(url)
      if (holding) return new Promise<void>((shown) => pending.push(shown))
    },
    onFailure: (reason) => failures.push(reason),
  })
  const show = () => pending.shift()!()
  return { fetch, streams, frames, failures, stop, show }
}

describe('stream reader', () => {
  it('asks for the next frame only once the last is shown, each answer read to its end in any chunks', async () => {
    const { streams, frames, failures, stop, show } = start(undefined, true)
    await vi.advanceTimersByTimeAsync(0)
    expect(streams.map((s) => s.url)).toEqual([URL_])
    const text = frame('abcdefghijklmnopqrstuvwxyz')
    streams[0].send(text.slice(0, 10))
    streams[0].send(text.slice(10, 30))
    streams[0].answer(text.slice(30))
    await vi.advanceTimersByTimeAsync(0)
    expect(frames).toEqual([text])
    await vi.advanceTimersByTimeAsync(3000)  // the frame is not shown yet: nothing asked, no stall
    expect(streams).toHaveLength(1)
    show()
    await vi.advanceTimersByTimeAsync(0)
    expect(streams.map((s) => s.url)).toEqual([URL_, URL_])
    streams[1].answer(frame('xy', 'image/png'))
    await vi.advanceTimersByTimeAsync(0)
    expect(frames).toEqual([text, frame('xy', 'image/png')])
    stop()
    await vi.advanceTimersByTimeAsync(10000)
    expect(failures).toEqual([])
    show()
    await vi.advanceTimersByTimeAsync(0)
    expect(streams).toHaveLength(2)
  })

  // Each request that follows a signal stays on that signal until it aborts:
  // one signal for the whole stream would gather one for every frame.
  it('gives every request a signal of its own, and aborts only the waiting one on stop', async () => {
    const { fetch, streams, stop } = start()
    await vi.advanceTimersByTimeAsync(0)
    for (let i = 0; i < 3; i++) {
      streams[i].answer(frame('frame'))
      await vi.advanceTimersByTimeAsync(0)
    }
    const signals = fetch.mock.calls.map(([, init]) => init?.signal)
    expect(signals).toHaveLength(4)
    expect(new Set(signals).size).toBe(4)
    stop()
    expect(streams.map((s) => s.aborted())).toEqual([false, false, false, true])
  })

  it('fails once, aborting the waiting request, when no new frame comes for the stall time', async () => {
    const { streams, frames, failures } = start()
    await vi.advanceTimersByTimeAsync(0)
    for (let i = 0; i < 3; i++) {
      await vi.advanceTimersByTimeAsync(4000)
      streams[i].answer(frame('frame'))
      await vi.advanceTimersByTimeAsync(0)
    }
    await vi.advanceTimersByTimeAsync(4999)
    expect(frames).toHaveLength(3)
    expect(failures).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(failures).toEqual(['no new frame for 5000 ms'])
    expect(streams[3].aborted()).toBe(true)
    await vi.advanceTimersByTimeAsync(10000)
    expect(failures).toHaveLength(1)
  })

  // A camera that is still opening: the API waits up to 12 s for its first
  // frame, and the answer comes only with it.
  it.each([
    ['comes after 5 s', 5000],
    ['comes after 11.9 s', 11_900],
    ['comes just within the first-frame wait', 14_999],
  ])('waits for a first frame that %s, then watches for stalls', async (_name, firstAt) => {
    const { streams, frames, failures } = start()
    await vi.advanceTimersByTimeAsync(firstAt)
    streams[0].answer(frame('first'))
    await vi.advanceTimersByTimeAsync(4999)
    expect(frames).toHaveLength(1)
    expect(failures).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(failures).toEqual(['no new frame for 5000 ms'])
  })

  it('fails when no first frame comes within the first-frame wait', async () => {
    const { streams, failures } = start()
    await vi.advanceTimersByTimeAsync(14_999)
    expect(failures).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(failures).toEqual(['no new frame for 15000 ms'])
    expect(streams[0].aborted()).toBe(true)
  })

  it.each([
    ['an answer that is no frame', (s: FakeStream) => s.answer('<html>oops</html>'), /not a stream frame/],
    ['an empty answer', (s: FakeStream) => s.answer(''), /not a stream frame/],
    ['the relay ending or breaking the stream', (s: FakeStream) => s.fail(), /Load failed/],
  ])('fails on %s', async (_name, act, reason) => {
    const { streams, failures } = start()
    await vi.advanceTimersByTimeAsync(0)
    act(streams[0])
    await vi.advanceTimersByTimeAsync(0)
    expect(failures).toHaveLength(1)
    expect(failures[0]).toMatch(reason)
  })

  it.each([
    ['a refusal', { status: 403, type: 'application/json' }],
    ['an answer of another kind', { status: 200, type: 'multipart/x-mixed-replace; boundary=brimal-frame' }],
  ])('fails on %s', async (_name, answer) => {
    const { failures } = start(answer)
    await vi.advanceTimersByTimeAsync(0)
    expect(failures[0]).toMatch(/not a stream frame/)
  })
})
