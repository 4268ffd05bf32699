// The machines as the console lists them, and the console's pure rules about them.
import type { CameraBinding, CameraCrop } from '../imaging/cameraRecords'

/** One station of a machine, as the native side lists it. */
export interface Station {
  id: number
  resolution: string
  xyCalibrated?: boolean
  zCalibrated: boolean
}

/** A connected machine, as the native side lists it. */
export interface Device {
  id: string
  shortId: string
  name: string
  displayName: string
  port: string
  connected: boolean
  stations?: Station[]
  camera?: CameraBinding
}

/** A listed machine with its stored camera binding and crops laid over it. */
export interface MachineEntry extends Device {
  stations: Station[]
  cameraCrops?: Record<string, CameraCrop>
}

/** A machine and one of its stations (a pending calibration, the last station chosen). */
export interface StationRef {
  machineId: string
  station: number
}

/** The crop saved for a station, if any. */
export function stationCrop(machine: Pick<MachineEntry, 'cameraCrops'>, station: number): CameraCrop | undefined {
  const crops = machine.cameraCrops
  return crops && Object.hasOwn(crops, String(station)) ? crops[String(station)] : undefined
}

export function hasCrops(machine: Pick<MachineEntry, 'cameraCrops'>): boolean {
  return Object.keys(machine.cameraCrops ?? {}).length > 0
}

/**
 * Size a station's preview opens at: the saved crop's output size when both
 * sides are set and non-zero, else the first "W x H" in the station's
 * resolution (x in either case or ×, blanks around it allowed), else none.
 */
export function previewSize(crop: CameraCrop | undefined, resolution: unknown): { width: number; height: number } | undefined {
  if (crop && crop.outputWidth && crop.outputHeight) return { width: Number(crop.outputWidth), height: Number(crop.outputHeight) }
  const match = typeof resolution === 'string' ? /(\d+)\s*[xX×]\s*(\d+)/.exec(resolution) : null
  return match ? { width: Number(match[1]), height: Number(match[2]) } : undefined
}

/** Where the context menu opens: at the pointer, kept 190 px from the right and 70 px from the bottom edge. */
export function contextMenuPosition(x: number, y: number, innerWidth: number, innerHeight: number): { left: number; top: number } {
  return { left: Math.min(x, innerWidth - 190), top: Math.min(y, innerHeight - 70) }
}
