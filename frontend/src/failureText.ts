/**
 * A failure as the page shows it: the failure turned into text, with a
 * leading "Error:" and the blanks after it removed. A failed bound call
 * therefore shows the native error's text alone.
 */
export function failureText(failure: unknown): string {
  return String(failure).replace(/^Error:\s*/, '')
}
