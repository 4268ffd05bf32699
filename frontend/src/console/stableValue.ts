// Values handed to a child view that keep their identity while their content
// stays the same, so that a reload which rebuilds equal objects changes nothing
// the child watches.

/** Whether two JSON-like values hold the same content (own enumerable keys, in any order). */
export function sameContent(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false
  if (Array.isArray(a) !== Array.isArray(b)) return false
  const keysA = Object.keys(a).filter((k) => (a as Record<string, unknown>)[k] !== undefined)
  const keysB = Object.keys(b).filter((k) => (b as Record<string, unknown>)[k] !== undefined)
  if (keysA.length !== keysB.length) return false
  return keysA.every((k) => Object.hasOwn(b, k) && sameContent((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]))
}

/** `next` when its content differs from `previous`, else `previous` itself. */
export function keepIdentity<T>(previous: T, next: T): T {
  return sameContent(previous, next) ? previous : next
}
