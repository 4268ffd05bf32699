// The machines as the native side lists them, with the page's stored camera
// binding and crops laid over them, and the rules about them that every view
// shares.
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
