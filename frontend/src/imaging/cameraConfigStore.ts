// CameraConfigStore: the camera bound to each machine and its stations'
// crops, kept in the web view's local storage as the JSON text of one object
// machine id (full, as listed) -> { camera, cameraCrops }.
import {
  type CameraBinding,
  type CameraCrop,
  isPlainObject,
  orderCrop,
  ownValue,
  setOwn,
} from './cameraRecords'

export const CAMERA_CONFIG_KEY = 'brimal-camera-config-v1'

/** One machine's record in the store. `cameraCrops` maps a station number in decimal to its crop. */
export interface MachineCameraRecord {
  camera?: CameraBinding
  cameraCrops?: Record<string, CameraCrop>
}

export type CameraConfig = Record<string, MachineCameraRecord>

/** The storage the records live in; local storage unless a test passes another. */
export interface RecordStorage {
  getItem(key: string): string | null
  setItem(key: string, value: string): void
}

export function pageStorage(): RecordStorage {
  return window.localStorage
}

// The stored object as it stands: "{}" when missing; unreadable storage, text
// that does not parse, or JSON that is not an object read as empty.
function readRaw(storage: RecordStorage): Record<string, unknown> {
  try {
    const parsed: unknown = JSON.parse(storage.getItem(CAMERA_CONFIG_KEY) ?? '{}')
    return isPlainObject(parsed) ? parsed : {}
  } catch {
    return {}
  }
}

// A stored record as the screens read it: only object values count, so a
// record, binding or crop that is not an object reads as absent.
function readRecord(value: unknown): MachineCameraRecord {
  const record: MachineCameraRecord = {}
  if (!isPlainObject(value)) return record
  const camera = ownValue(value, 'camera')
  if (isPlainObject(camera)) record.camera = camera as unknown as CameraBinding
  const crops = ownValue(value, 'cameraCrops')
  if (isPlainObject(crops)) {
    const kept: Record<string, CameraCrop> = {}
    for (const [station, crop] of Object.entries(crops)) {
      if (isPlainObject(crop)) setOwn(kept, station, crop)
    }
    record.cameraCrops = kept
  }
  return record
}

/** Reads the whole store afresh from page storage. */
export function readCameraConfig(storage: RecordStorage = pageStorage()): CameraConfig {
  const raw = readRaw(storage)
  const config: CameraConfig = {}
  for (const id of Object.keys(raw)) setOwn(config, id, readRecord(raw[id]))
  return config
}

/** The stored record of one machine, empty when it has none. */
export function machineRecord(config: CameraConfig, machineId: string): MachineCameraRecord {
  const record = ownValue(config, machineId)
  return isPlainObject(record) ? (record as MachineCameraRecord) : {}
}

/** Replaces one machine's record whole and writes the whole store back; the other records stay as stored. */
export function writeMachineRecord(machineId: string, record: MachineCameraRecord, storage: RecordStorage = pageStorage()): void {
  const raw = readRaw(storage)
  setOwn(raw, machineId, record)
  storage.setItem(CAMERA_CONFIG_KEY, JSON.stringify(raw))
}

/** What the store needs of a listed machine: its id and its current binding and crops. */
export interface MachineWithCamera {
  id: string
  camera?: CameraBinding
  cameraCrops?: Record<string, CameraCrop>
}

/** Binds a camera to a machine; the machine's crops stay. Returns the written record. */
export function bindCamera(machine: MachineWithCamera, camera: CameraBinding, storage: RecordStorage = pageStorage()): MachineCameraRecord {
  const record: MachineCameraRecord = { camera, cameraCrops: machine.cameraCrops ?? {} }
  writeMachineRecord(machine.id, record, storage)
  return record
}

/** Saves one station's crop (in written key order); the binding and the other stations' crops stay. */
export function saveStationCrop(
  machine: MachineWithCamera,
  station: number,
  crop: CameraCrop,
  storage: RecordStorage = pageStorage(),
): MachineCameraRecord {
  const cameraCrops: Record<string, CameraCrop> = { ...(machine.cameraCrops ?? {}) }
  setOwn(cameraCrops, String(station), orderCrop(crop))
  const record: MachineCameraRecord = { camera: machine.camera, cameraCrops }
  writeMachineRecord(machine.id, record, storage)
  return record
}

/**
 * The listed machines as the console keeps them: each machine's listed
 * fields with its stored `camera` and `cameraCrops` laid over them, and
 * `stations` from the listing (an empty list when absent).
 */
export function mergeMachineEntries<D extends { id: string; stations?: unknown }>(
  listed: readonly D[] | null | undefined,
  config: CameraConfig,
): Array<D & MachineCameraRecord & { stations: NonNullable<D['stations']> | [] }> {
  return (listed ?? []).map((device) => {
    const stored = machineRecord(config, device.id)
    const entry: Record<string, unknown> = { ...device }
    if (stored.camera !== undefined) entry.camera = stored.camera
    if (stored.cameraCrops !== undefined) entry.cameraCrops = stored.cameraCrops
    entry.stations = Array.isArray(device.stations) ? device.stations : []
    return entry as unknown as D & MachineCameraRecord & { stations: NonNullable<D['stations']> | [] }
  })
}
