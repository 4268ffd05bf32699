// A time limit on a request that may never answer: the request is aborted
// and the caller gets a failure with the given text.
//
// The limit is counted in turns of a short timer. While the page's thread is
// held (a long run of station images on it), an answer that has come waits
// behind that work to be heard, and so does the timer: such a hold counts as
// one turn, however long it was, and the answer is heard before the limit.

/** The turn in which the limit is counted. */
export const TIME_LIMIT_TURN_MS = 250
/**
 * However few turns have run (a page whose timers the engine slows down, a
 * thread held again and again), a request is given up this many times its
 * limit after it began.
 */
export const TIME_LIMIT_MOST = 3

export function withTimeLimit<T>(ms: number, text: string, run: (signal: AbortSignal) => Promise<T>): Promise<T> {
  const abort = new AbortController()
  let timer: ReturnType<typeof setTimeout> | undefined
  const expired = new Promise<never>((_, reject) => {
    const giveUpAt = Date.now() + TIME_LIMIT_MOST * ms
    let left = ms
    const turn = () => {
      const step = Math.min(TIME_LIMIT_TURN_MS, left)
      timer = setTimeout(() => {
        left -= step
        if (left > 0 && Date.now() < giveUpAt) return turn()
        abort.abort()
        reject(new Error(text))
      }, step)
    }
    turn()
  })
  return Promise.race([run(abort.signal), expired]).finally(() => clearTimeout(timer))
}
