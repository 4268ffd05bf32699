// Retries of a failed stream and the dropping of overtaken connection attempts.

/** The wait before the next attempt after `attempt` consecutive failures (1 or more): 700, 1400, 2800, then 5000 ms. */
export function retryDelay(attempt: number): number {
  return Math.min(5000, 700 * 2 ** Math.min(Math.max(attempt, 1) - 1, 3))
}

/** Numbers connection attempts; only the newest one may still act. */
export class AttemptCounter {
  private newest = 0

  /** Starts an attempt and returns its number. */
  begin(): number {
    return ++this.newest
  }

  /** Whether no attempt has begun since `attempt`. */
  isCurrent(attempt: number): boolean {
    return attempt === this.newest
  }
}
