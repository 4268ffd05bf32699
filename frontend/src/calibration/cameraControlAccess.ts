// The native exposure control as the calibration view reaches it: through
// the bound App's methods, or, without them, through the local API's
// exposure route; and the gain read. Every call has a time limit, so a
// camera that never answers one call cannot hold up what comes after it.
import { app } from '../bridge'
import type { CameraControls } from '../imaging/exposureMetering'
import { localApi } from '../localApi'
import type { ExposureControl, GainControl } from '../model/cameraControls'

/** How long one read or write of the exposure may take. */
export const EXPOSURE_CALL_LIMIT_MS = 5000

export const exposureTimeoutText = (ms: number) => `摄像头 ${ms / 1000} 秒内未响应曝光控制`

/** The promise, or a failure once `ms` have passed without its answer. */
export function withTimeLimit<T>(promise: Promise<T>, ms: number, text: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(text)), ms)
  })
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer))
}

async function exposureReply(response: Response): Promise<unknown> {
  let body: unknown
  try {
    body = await response.json()
  } catch {
    body = undefined
  }
  const message = typeof body === 'object' && body !== null ? (body as { message?: unknown }).message : undefined
  if (!response.ok) throw new Error(typeof message === 'string' && message ? message : `HTTP ${response.status}`)
  return body
}

/** Read and write of a camera's exposure: the bound methods where they exist, else the HTTP route. */
export type ExposureControls = Required<Pick<CameraControls, 'GetCameraExposure' | 'SetCameraExposure'>>

export function exposureControls(
  apiAddress: string,
  limitMs = EXPOSURE_CALL_LIMIT_MS,
  fetcher: typeof fetch = (url, init) => fetch(url, init),
): ExposureControls {
  const address = (name: string) => localApi(apiAddress).cameraExposure(name)
  const limited = <T>(call: () => Promise<T>) => withTimeLimit(call(), limitMs, exposureTimeoutText(limitMs))
  return {
    GetCameraExposure: (name) =>
      limited(() =>
        app.offers.getCameraExposure
          ? app.getCameraExposure(name)
          : (fetcher(address(name), { cache: 'no-store' }).then(exposureReply) as Promise<ExposureControl>),
      ),
    SetCameraExposure: (name, manual, value) =>
      limited(async () => {
        if (app.offers.setCameraExposure) return app.setCameraExposure(name, manual, value)
        await fetcher(address(name), {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ manual, value }),
        }).then(exposureReply)
      }),
  }
}

export const gainTimeoutText = (ms: number) => `摄像头 ${ms / 1000} 秒内未响应增益控制`

/** Reads the gain control when the bound App offers the read (within the same limit as the exposure calls); none otherwise. */
export async function readGain(name: string, limitMs = EXPOSURE_CALL_LIMIT_MS): Promise<GainControl | undefined> {
  return app.offers.getCameraGain ? withTimeLimit(app.getCameraGain(name), limitMs, gainTimeoutText(limitMs)) : undefined
}
