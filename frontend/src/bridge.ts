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
 *     App?:            App,             // the interfaces below
 *     PreviewApp?:     PreviewApp,
 *     PreviewWallApp?: PreviewWallApp,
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

import type { ExposureControl, GainControl } from './model/cameraControls'
import type { Device } from './model/machines'

export interface ScreenInfo {
  isCurrent: boolean
  isPrimary: boolean
  size: { width: number; height: number }
}

export interface WindowPosition {
  x: number
  y: number
}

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

/** A bound object as injected: the native side's methods by name (checked at each call). */
export type InjectedObject = Record<string, ((...args: unknown[]) => Promise<unknown>) | undefined>

export interface InjectedBridge {
  App?: InjectedObject
  PreviewApp?: InjectedObject
  PreviewWallApp?: InjectedObject
  runtime?: Runtime
}

declare global {
  interface Window {
    brimal?: InjectedBridge
  }
}

// ---- bound objects ----

/** `AppStatus` of the console's `App.GetAppStatus`. */
export interface AppStatus {
  apiAddress: string
  apiError?: string
  version: string
}

/** One station of a preview wall, and of `App.OpenAllStationPreviews`. */
export interface PreviewStation {
  id: number
  width: number
  height: number
}

/** What a station preview window was started with. */
export interface PreviewConfig {
  apiAddress: string
  deviceId: string
  stationId: number
  width: number
  height: number
  windowTitle: string
}

/** What a preview wall window was started with. */
export interface PreviewWallConfig {
  apiAddress: string
  deviceId: string
  stations: PreviewStation[]
}

/**
 * The console's bound object. A method whose native side returns only an
 * error resolves with nothing; `RefreshDevices` fails with the scan's error
 * even when it has a list.
 */
export interface App {
  ListDevices(): Promise<Device[] | null>
  RefreshDevices(): Promise<Device[] | null>
  RenameDevice(machineId: string, name: string): Promise<void>
  HomeDevice(machineId: string): Promise<void>
  OpenStationPreview(machineId: string, stationId: number, width: number, height: number): Promise<void>
  OpenAllStationPreviews(machineId: string, stations: PreviewStation[]): Promise<void>
  GetAppStatus(): Promise<AppStatus>
  GetCameraExposure(cameraName: string): Promise<ExposureControl>
  SetCameraExposure(cameraName: string, manual: boolean, value: number): Promise<void>
  GetCameraGain(cameraName: string): Promise<GainControl>
  SetCameraGain(cameraName: string, automatic: boolean, value: number): Promise<void>
  SubmitCameraCapture(requestId: string, dataUrl: string, errorText: string): Promise<void>
  SaveCameraPreview(dataUrl: string, fileName: string): Promise<void>
}

/** The station preview window's bound object. */
export interface PreviewApp {
  GetPreviewConfig(): Promise<PreviewConfig>
}

/** The preview wall window's bound object. */
export interface PreviewWallApp {
  GetPreviewWallConfig(): Promise<PreviewWallConfig>
}

interface BoundObjects {
  App: App
  PreviewApp: PreviewApp
  PreviewWallApp: PreviewWallApp
}

export type BoundObjectName = keyof BoundObjects

// A table keyed by every method of T: the compiler refuses one left out.
function methodList<T>(methods: Record<keyof T, true>): ReadonlyArray<keyof T & string> {
  return Object.freeze(Object.keys(methods)) as ReadonlyArray<keyof T & string>
}

/** Every method of each bound object, as the native side binds it. */
export const BOUND_METHODS: { readonly [N in BoundObjectName]: ReadonlyArray<keyof BoundObjects[N] & string> } = Object.freeze({
  App: methodList<App>({
    ListDevices: true,
    RefreshDevices: true,
    RenameDevice: true,
    HomeDevice: true,
    OpenStationPreview: true,
    OpenAllStationPreviews: true,
    GetAppStatus: true,
    GetCameraExposure: true,
    SetCameraExposure: true,
    GetCameraGain: true,
    SetCameraGain: true,
    SubmitCameraCapture: true,
    SaveCameraPreview: true,
  }),
  PreviewApp: methodList<PreviewApp>({ GetPreviewConfig: true }),
  PreviewWallApp: methodList<PreviewWallApp>({ GetPreviewWallConfig: true }),
})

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

type AnyMethod = (...args: unknown[]) => Promise<unknown>

function boundMethod(object: BoundObjectName, method: string): AnyMethod | undefined {
  const target = isBound(object) ? injected()![object] : undefined
  const fn = target?.[method]
  return typeof fn === 'function' ? fn : undefined
}

// Calls a bound method. Rejects with the native error's text as an Error,
// also when the object or the method is not bound.
async function callBound(object: BoundObjectName, method: string, args: unknown[]): Promise<unknown> {
  const fn = boundMethod(object, method)
  if (!fn) throw new Error(`${object}.${method} is not bound`)
  try {
    // Called through its object: an injected method may rely on `this`.
    return await fn.apply(injected()![object], args)
  } catch (reason) {
    throw asError(reason)
  }
}

type FacadeName<K> = K extends string ? Uncapitalize<K> : never

/**
 * A bound object as the page calls it: each method under its lowerCamel name
 * (`app.listDevices()`), with the same arguments and result. `bound` tells
 * whether the object is bound in this window, `offers.<method>` whether that
 * method is.
 */
export type Facade<T> = { readonly [K in keyof T as FacadeName<K>]: T[K] } & {
  readonly bound: boolean
  readonly offers: { readonly [K in keyof T as FacadeName<K>]: boolean }
}

function facade<N extends BoundObjectName>(object: N): Facade<BoundObjects[N]> {
  const calls: Record<string, unknown> = {}
  const offers: Record<string, unknown> = {}
  for (const method of BOUND_METHODS[object]) {
    const name = method.charAt(0).toLowerCase() + method.slice(1)
    calls[name] = (...args: unknown[]) => callBound(object, method, args)
    Object.defineProperty(offers, name, { enumerable: true, get: () => boundMethod(object, method) !== undefined })
  }
  Object.defineProperty(calls, 'bound', { enumerable: true, get: () => isBound(object) })
  calls.offers = Object.freeze(offers)
  return Object.freeze(calls) as Facade<BoundObjects[N]>
}

/** The console's `App`. */
export const app = facade('App')

/** The station preview's `PreviewApp`. */
export const previewApp = facade('PreviewApp')

/** The preview wall's `PreviewWallApp`. */
export const previewWallApp = facade('PreviewWallApp')

// ---- events and window operations ----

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
