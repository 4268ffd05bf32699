// A time limit on a request that may never answer: the request is aborted
// and the caller gets a failure with the given text.

export function withTimeLimit<T>(ms: number, text: string, run: (signal: AbortSignal) => Promise<T>): Promise<T> {
  const abort = new AbortController()
  let timer: ReturnType<typeof setTimeout> | undefined
  const expired = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      abort.abort()
      reject(new Error(text))
    }, ms)
  })
  return Promise.race([run(abort.signal), expired]).finally(() => clearTimeout(timer))
}
