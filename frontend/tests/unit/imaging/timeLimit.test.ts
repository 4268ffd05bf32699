// The time limit of the page's requests to the local API: on a fake clock
// for a page that runs freely, and with the page's thread really held.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { withTimeLimit } from '../../../src/imaging/timeLimit'

const TEXT = 'no answer'

// The request's answer after `answerAt` ms (never when undefined), and whether it was aborted.
function request(answerAt: number | undefined) {
  const seen = { aborted: false }
  const run = (signal: AbortSignal) =>
    new Promise<string>((resolve) => {
      signal.addEventListener('abort', () => (seen.aborted = true))
      if (answerAt !== undefined) setTimeout(() => resolve('answer'), answerAt)
    })
  return { seen, run }
}

const outcome = (promise: Promise<string>) => promise.then((value) => value, (failure: Error) => `failed: ${failure.message}`)

describe('request time limit', () => {
  afterEach(() => {
    vi.useRealTimers()
  })

  const cases = [
    { name: 'an answer within the limit', limit: 5000, answerAt: 4990, want: 'answer', aborted: false },
    { name: 'an answer after the limit', limit: 5000, answerAt: 6000, want: `failed: ${TEXT}`, aborted: true },
    { name: 'no answer', limit: 5000, answerAt: undefined, want: `failed: ${TEXT}`, aborted: true },
    { name: 'a limit shorter than a turn', limit: 100, answerAt: undefined, want: `failed: ${TEXT}`, aborted: true },
  ]
  for (const { name, limit, answerAt, want, aborted } of cases) {
    it(`on a page that runs freely: ${name}`, async () => {
      vi.useFakeTimers()
      const { seen, run } = request(answerAt)
      const result = outcome(withTimeLimit(limit, TEXT, run))
      await vi.advanceTimersByTimeAsync(limit - 1)
      expect(seen.aborted).toBe(false)
      await vi.advanceTimersByTimeAsync(Math.max(1, (answerAt ?? limit) - limit + 1))
      expect(await result).toBe(want)
      expect(seen.aborted).toBe(aborted)
    })
  }

  it('on a page whose timers run once a second: given up by three times the limit', async () => {
    vi.useFakeTimers()
    const fakeTimeout = globalThis.setTimeout
    vi.stubGlobal('setTimeout', (fn: () => void, ms?: number) => fakeTimeout(fn, Math.max(ms ?? 0, 1000)))
    try {
      const { seen, run } = request(undefined)
      const result = outcome(withTimeLimit(5000, TEXT, run))
      await vi.advanceTimersByTimeAsync(14_000)
      expect(seen.aborted).toBe(false)
      await vi.advanceTimersByTimeAsync(2000)
      expect(seen.aborted).toBe(true)
      expect(await result).toBe(`failed: ${TEXT}`)
    } finally {
      vi.unstubAllGlobals()
    }
  })

  it("hears an answer that came while the page's thread was held past the limit", async () => {
    let answer: (value: string) => void = () => {}
    const result = outcome(withTimeLimit(600, TEXT, () => new Promise<string>((resolve) => (answer = resolve))))
    // The page's thread is busy for longer than the limit; the answer's
    // event comes in meanwhile and is heard after the work.
    const until = performance.now() + 800
    while (performance.now() < until) {
      // held
    }
    setTimeout(() => answer('answer'))
    expect(await result).toBe('answer')
  })
})
