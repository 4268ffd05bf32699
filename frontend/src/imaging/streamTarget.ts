// A wanted stream as the local API lists it: machine, station or whole
// camera, picture mode, image format, size, rate, quality and the viewer's
// enhancement settings (-1 for "not given": the station's saved value holds).

export interface StreamTarget {
  id: string
  deviceId: string
  /** Absent from the listing for station 0 and for the whole camera. */
  stationId?: number
  raw: boolean
  mode: 'enhanced' | 'rectified' | 'raw' | string
  format: 'jpeg' | 'png' | string
  nativeSize: boolean
  fps: number
  quality: number
  brightness: number
  contrast: number
  gamma: number
  sharpness: number
  localContrast: number
}

/** The station a target shows; a target without `stationId` is station 0. */
export function targetStation(target: Pick<StreamTarget, 'stationId'>): number {
  return typeof target.stationId === 'number' ? target.stationId : 0
}

/** The fixed target every still is rendered with: the crop's saved enhancement, PNG, at the crop's output size. */
export function captureTarget(machineId: string, station: number): StreamTarget {
  return {
    id: `capture-${station}`,
    deviceId: machineId,
    stationId: station,
    raw: false,
    mode: 'enhanced',
    format: 'png',
    nativeSize: false,
    fps: 15,
    quality: 95,
    brightness: 0,
    contrast: -1,
    gamma: 1,
    sharpness: -1,
    localContrast: -1,
  }
}
