// The native exposure control as the calibration view reaches it: through
// the bound App's methods, or, without them, through the local API's
// exposure route.
import { app } from '../bridge'
import type { CameraControls } from '../imaging/exposureMetering'
import { localApi } from '../localApi'
import type { ExposureControl, GainControl } from '../model/cameraControls'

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
export function exposureControls(apiAddress: string, fetcher: typeof fetch = (url, init) => fetch(url, init)): Required<Pick<CameraControls, 'GetCameraExposure' | 'SetCameraExposure'>> {
  const address = (name: string) => localApi(apiAddress).cameraExposure(name)
  return {
    GetCameraExposure: (name) =>
      app.offers.getCameraExposure
        ? app.getCameraExposure(name)
        : fetcher(address(name), { cache: 'no-store' }).then(exposureReply) as Promise<ExposureControl>,
    SetCameraExposure: async (name, manual, value) => {
      if (app.offers.setCameraExposure) return app.setCameraExposure(name, manual, value)
      await fetcher(address(name), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ manual, value }),
      }).then(exposureReply)
    },
  }
}

/** Reads the gain control when the bound App offers the read; none otherwise. */
export async function readGain(name: string): Promise<GainControl | undefined> {
  return app.offers.getCameraGain ? app.getCameraGain(name) : undefined
}
