// Addresses of the local API's live streams that the preview windows show.
import { type StreamParameters, localApi } from '../localApi'

export type PreviewMode = 'enhanced' | 'original' | 'panorama'

export interface PreviewModeInfo {
  mode: PreviewMode
  label: string
  title: string
  /** Whether the address names the station (the panorama is the whole camera). */
  perStation: boolean
  parameters: StreamParameters
}

/** The picture modes of the station preview, in the order of their buttons. */
export const PREVIEW_MODES: readonly PreviewModeInfo[] = [
  { mode: 'enhanced', label: '增强', title: '无损工位增强画面', perStation: true, parameters: { mode: 'enhanced', format: 'png', native: true, fps: 15 } },
  { mode: 'original', label: '原始', title: '无损工位原始画面', perStation: true, parameters: { mode: 'rectified', format: 'png', native: true, fps: 20 } },
  { mode: 'panorama', label: '全景', title: '完整摄像头画面', perStation: false, parameters: { fps: 15, quality: 95 } },
]

const WALL_PARAMETERS: StreamParameters = { mode: 'enhanced', format: 'jpeg', quality: 88, native: true, fps: 12 }

/** The station preview's stream address of `mode`, made new by `stamp`. */
export function stationStreamAddress(
  config: { apiAddress: string; deviceId: string; stationId: number },
  mode: PreviewMode,
  stamp: number,
): string {
  const info = PREVIEW_MODES.find((m) => m.mode === mode)!
  const api = localApi(config.apiAddress)
  const parameters = { ...info.parameters, preview: stamp }
  return info.perStation ? api.stationStream(config.deviceId, config.stationId, parameters) : api.cameraStream(config.deviceId, parameters)
}

/**
 * The other loopback host name of this computer that reaches the same local
 * API: the page's connections are limited per host name, so the wall spreads
 * its tiles over "127.0.0.1" and this one.
 */
export const ALTERNATE_LOOPBACK_HOST = 'localhost'

/** The host name tile `index` connects to, given the API address's own host. */
export function tileHost(apiHost: string, index: number): string {
  return index % 2 === 1 && apiHost === '127.0.0.1' ? ALTERNATE_LOOPBACK_HOST : apiHost
}

/** The wall tile's stream address of station `stationId` at position `index`. */
export function tileStreamAddress(apiAddress: string, deviceId: string, stationId: number, index: number, now: number): string {
  const url = new URL(apiAddress)
  url.hostname = tileHost(url.hostname, index)
  return localApi(url.toString()).stationStream(deviceId, stationId, { ...WALL_PARAMETERS, preview: now })
}

/** The scheme of the page in the desktop shell's web view. */
export const DESKTOP_PAGE_PROTOCOL = 'app:'

/**
 * Where the desktop window reads a stream of the local API: through the
 * shell's stream relay on the page's own scheme, which reads the same path
 * and query from the API. The web view opens at most 6 connections per host
 * name for images and fetches alike, too few for a wall; the relay has no
 * such limit.
 */
export function relayAddress(streamAddress: string): string {
  const url = new URL(streamAddress)
  return `app://main/stream-relay${url.pathname}${url.search}`
}
