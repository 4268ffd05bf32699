/**
 * The page's one way to the native side: bound methods, events and window
 * operations. No other module reads `window.brimal`.
 *
 * Injected shape (defined before the page's scripts run, by the desktop
 * shell's document-start script or, in a plain browser, by
 * standin/bridge-standin.js; BRIDGE.md is the full contract):
 *
 *   window.brimal = {
 *     // Only the objects bound in this window are present: `App` in the
 *     // console, `PreviewApp` in a station preview, `PreviewWallApp` in the
 *     // preview wall. Each bound method takes its arguments as JSON values
 *     // and returns a Promise of its JSON result (null when it returns
 *     // nothing); a failed call rejects with an Error whose message is the
 *     // native error's text.
 *     App?:            { [method: string]: (...args) => Promise<any> },
 *     PreviewApp?:     { GetPreviewConfig(): Promise<PreviewConfig> },
 *     PreviewWallApp?: { GetPreviewWallConfig(): Promise<PreviewWallConfig> },
 *
 *     runtime: {
 *       // Every delivery of the named event calls `callback` with the
 *       // event's JSON value; the returned function ends the subscription.
 *       EventsOn(name: string, callback: (data: any) => void): () => void,
 *       WindowSetAlwaysOnTop(onTop: boolean): Promise<void>,
 *       WindowCenter(): Promise<void>,
 *       WindowSetSize(width: number, height: number): Promise<void>,
 *       WindowSetPosition(x: number, y: number): Promise<void>,
 *       WindowGetPosition(): Promise<{ x: number, y: number }>,
 *       Screens(): Promise<Array<{ isCurrent: boolean, isPrimary: boolean,
 *                                  size: { width: number, height: number } }>>,
 *       Quit(): Promise<void>,
 *       // Told once the root view has mounted ("console", "preview" or
 *       // "wall"); the desktop shell records it for its smoke test.
 *       PageMounted(view: string): Promise<void>,
 *     },
 *   }
 */

export type BoundObjectName = 'App' | 'PreviewApp' | 'PreviewWallApp'

export type BoundMethod = (...args: unknown[]) => Promise<unknown>

export type BoundObject = Record<string, BoundMethod | undefined>

export interface ScreenInfo {
  isCurrent: boolean
  isPrimary: boolean
  size: { width: number; height: number }
}

export interface WindowPosition {
  x: number
  y: number
}

// One method per page operation of src/shell/runtime_ops.h, the shell's one
// list (the shell's unit tests hold this interface to it).
export interface Runtime {
  EventsOn(name: string, callback: (data: unknown) => void): () => void
  WindowSetAlwaysOnTop(onTop: boolean): Promise<void>
  WindowCenter(): Promise<void>
  WindowSetSize(width: number, height: number): Promise<void>
  WindowSetPosition(x: number, y: number): Promise<void>
  WindowGetPosition(): Promise<WindowPosition>
  Screens(): Promise<ScreenInfo[]>
  Quit(): Promise<void>
  PageMounted(view: string): Promise<void>
}

export interface InjectedBridge {
  App?: BoundObject
  PreviewApp?: BoundObject
  PreviewWallApp?: BoundObject
  runtime?: Runtime
}

declare global {
  interface Window {
    brimal?: InjectedBridge
  }
}

/** `AppStatus` of the console's `App.GetAppStatus`. */
export interface AppStatus {
  apiAddress: string
  apiError?: string
  version: string
}

// Read at every use, never cached: the injected object is the shell's, and
// tests replace it.
function injected(): InjectedBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.brimal
}

function runtime(): Runtime | undefined {
  return injected()?.runtime
}

/** A rejection reason as an Error, so every failure reads "Error: <text>". */
function asError(reason: unknown): Error {
  return reason instanceof Error ? reason : new Error(String(reason))
}

/** Whether `name` is bound in this window. */
export function isBound(name: BoundObjectName): boolean {
  const object = injected()?.[name]
  return typeof object === 'object' && object !== null
}

/** The bound method, or undefined when the object or the method is absent. */
export function boundMethod(object: BoundObjectName, method: string): BoundMethod | undefined {
  const target = isBound(object) ? injected()![object]! : undefined
  const fn = target?.[method]
  return typeof fn === 'function' ? fn : undefined
}

/**
 * Calls a bound method. Rejects with the native error's text as an Error,
 * also when the object or the method is not bound.
 */
export async function callBound<T>(object: BoundObjectName, method: string, ...args: unknown[]): Promise<T> {
  const fn = boundMethod(object, method)
  if (!fn) throw new Error(`${object}.${method} is not bound`)
  try {
    // Called through its object: an injected method may rely on `this`.
    return (await fn.apply(injected()![object], args)) as T
  } catch (reason) {
    throw asError(reason)
  }
}

export function getAppStatus(): Promise<AppStatus> {
  return callBound<AppStatus>('App', 'GetAppStatus')
}

/**
 * Subscribes to a named event for at most `maxCalls` deliveries (-1: no
 * limit). Returns the function that ends the subscription; without a shell
 * nothing is ever delivered.
 */
export function eventsOn(name: string, callback: (data: unknown) => void, maxCalls = -1): () => void {
  const rt = runtime()
  if (!rt || maxCalls === 0) return () => {}
  let left = maxCalls
  let ended = false
  let off: (() => void) | undefined
  const end = () => {
    if (ended) return
    ended = true
    off?.()
  }
  off = rt.EventsOn(name, (data) => {
    if (ended) return
    if (left > 0 && --left === 0) end()
    callback(data)
  })
  if (ended) off()
  return end
}

// Window operations. Outside the desktop shell there is no window to act on:
// the operations without a result do nothing, the ones with a result fail.

function windowOp<K extends keyof Runtime>(name: K): Runtime[K] | undefined {
  const rt = runtime()
  const fn = rt?.[name]
  return typeof fn === 'function' ? (fn.bind(rt) as Runtime[K]) : undefined
}

async function runOp(op: (() => Promise<void>) | undefined): Promise<void> {
  if (!op) return
  try {
    await op()
  } catch (reason) {
    throw asError(reason)
  }
}

export function windowSetAlwaysOnTop(onTop: boolean): Promise<void> {
  const fn = windowOp('WindowSetAlwaysOnTop')
  return runOp(fn && (() => fn(onTop)))
}

export function windowCenter(): Promise<void> {
  return runOp(windowOp('WindowCenter'))
}

export function windowSetSize(width: number, height: number): Promise<void> {
  const fn = windowOp('WindowSetSize')
  return runOp(fn && (() => fn(width, height)))
}

export function windowSetPosition(x: number, y: number): Promise<void> {
  const fn = windowOp('WindowSetPosition')
  return runOp(fn && (() => fn(x, y)))
}

export function quit(): Promise<void> {
  return runOp(windowOp('Quit'))
}

export async function windowGetPosition(): Promise<WindowPosition> {
  const fn = windowOp('WindowGetPosition')
  if (!fn) throw new Error('desktop runtime is not available')
  try {
    return await fn()
  } catch (reason) {
    throw asError(reason)
  }
}

export async function screens(): Promise<ScreenInfo[]> {
  const fn = windowOp('Screens')
  if (!fn) throw new Error('desktop runtime is not available')
  try {
    return await fn()
  } catch (reason) {
    throw asError(reason)
  }
}

/** Tells the shell that the root view has mounted. */
export function reportMounted(view: string): Promise<void> {
  const fn = windowOp('PageMounted')
  return runOp(fn && (() => fn(view)))
}
