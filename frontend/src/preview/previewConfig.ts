import { callBound, isBound } from '../bridge'

/** The station preview's configuration, as `PreviewApp.GetPreviewConfig` returns it. */
export interface PreviewConfig {
  apiAddress: string
  deviceId: string
  stationId: number
  width: number
  height: number
  windowTitle: string
}

/** One station of the preview wall. */
export interface PreviewStation {
  id: number
  width: number
  height: number
}

/** The preview wall's configuration, as `PreviewWallApp.GetPreviewWallConfig` returns it. */
export interface PreviewWallConfig {
  apiAddress: string
  deviceId: string
  stations: PreviewStation[]
}

/** The station preview's configuration, or undefined when `PreviewApp` is not bound here. */
export async function readPreviewConfig(): Promise<PreviewConfig | undefined> {
  if (!isBound('PreviewApp')) return undefined
  return callBound<PreviewConfig>('PreviewApp', 'GetPreviewConfig')
}

/** The wall's configuration, or undefined when `PreviewWallApp` is not bound here. */
export async function readPreviewWallConfig(): Promise<PreviewWallConfig | undefined> {
  if (!isBound('PreviewWallApp')) return undefined
  return callBound<PreviewWallConfig>('PreviewWallApp', 'GetPreviewWallConfig')
}
