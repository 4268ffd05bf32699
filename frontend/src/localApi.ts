/**
 * Every address of the local HTTP API, built from the API address in one
 * place (`bridge.ts` is the one way to the native side; this module is the
 * one way to the local API's addresses). Machine ids and request ids are
 * encoded as URI components; station numbers are written in decimal.
 */

/** Query parameters of a live stream, written in the order given. */
export interface StreamParameters {
  mode?: 'enhanced' | 'rectified'
  format?: 'jpeg' | 'png'
  /** Sampled at the camera's own density of the station's region. */
  native?: boolean
  fps?: number
  quality?: number
  brightness?: number
  contrast?: number
  gamma?: number
  sharpness?: number
  localContrast?: number
  /** Not read by the server: a stamp that makes each attempt's address new. */
  preview?: number
}

/** Query parameters of a station screenshot. */
export interface CaptureParameters {
  /** Home the machine under its lock before the picture is taken. */
  home?: boolean
  /** Answer with the picture the open calibration view shows. */
  useCurrentPreview?: boolean
  queueTimeout?: number
}

const streamKeys: Record<keyof StreamParameters, string> = {
  mode: 'mode',
  format: 'format',
  native: 'native',
  fps: 'fps',
  quality: 'quality',
  brightness: 'brightness',
  contrast: 'contrast',
  gamma: 'gamma',
  sharpness: 'sharpness',
  localContrast: 'local_contrast',
  preview: 'preview',
}

const captureKeys: Record<keyof CaptureParameters, string> = {
  home: 'home',
  useCurrentPreview: 'use_current_preview',
  queueTimeout: 'queue_timeout',
}

function queryValue(value: string | number | boolean): string {
  if (typeof value === 'boolean') return value ? '1' : '0'
  return encodeURIComponent(String(value))
}

function query<P extends object>(parameters: P | undefined, keys: Record<keyof P, string>): string {
  if (!parameters) return ''
  const pairs = Object.entries(parameters)
    .filter(([key, value]) => value !== undefined && Object.hasOwn(keys, key))
    .map(([key, value]) => `${keys[key as keyof P]}=${queryValue(value as string | number | boolean)}`)
  return pairs.length > 0 ? `?${pairs.join('&')}` : ''
}

/** The API address without one trailing "/". */
export function apiBase(apiAddress: string): string {
  return apiAddress.endsWith('/') ? apiAddress.slice(0, -1) : apiAddress
}

/** The addresses of the local API at `apiAddress` (for example "http://127.0.0.1:9099"). */
export function localApi(apiAddress: string) {
  const base = apiBase(apiAddress)
  const machine = (machineId: string) => `${base}/${encodeURIComponent(machineId)}`
  const station = (machineId: string, stationId: number) => `${machine(machineId)}/${stationId}`
  return {
    base,
    health: `${base}/health`,
    /** The streams the page is asked to produce (GET). */
    streamTargets: `${base}/internal/camera/stream/targets`,
    /** Where a stream's next frame is posted. */
    streamFrame: (streamId: string) => `${base}/internal/camera/stream/frame?id=${encodeURIComponent(streamId)}`,
    /** Where a stream's failure is posted (JSON {id, message}). */
    streamError: `${base}/internal/camera/stream/error`,
    /** Where a screenshot's PNG is posted. */
    captureResult: (requestId: string) => `${base}/internal/camera/capture/result?id=${encodeURIComponent(requestId)}`,
    /** A camera's exposure, read (GET) and written (POST). */
    cameraExposure: (cameraName: string) => `${base}/internal/camera/exposure?camera=${encodeURIComponent(cameraName)}`,
    /** The base of a station's commands: the address followed by "/" and a command word. */
    stationBase: station,
    /** A station command. */
    command: (machineId: string, stationId: number, command: string) => `${station(machineId, stationId)}/${command}`,
    /** A station's screenshot. */
    capture: (machineId: string, stationId: number, parameters?: CaptureParameters) =>
      `${station(machineId, stationId)}/capture${query(parameters, captureKeys)}`,
    /** A station's live stream. */
    stationStream: (machineId: string, stationId: number, parameters?: StreamParameters) =>
      `${station(machineId, stationId)}/stream.mjpeg${query(parameters, streamKeys)}`,
    /** The whole camera picture's live stream (its mode is always raw; `native` is refused). */
    cameraStream: (machineId: string, parameters?: Omit<StreamParameters, 'mode' | 'native'>) =>
      `${machine(machineId)}/camera/stream.mjpeg${query(parameters, streamKeys)}`,
  }
}

export type LocalApi = ReturnType<typeof localApi>
