// CameraControlsMemo: per machine, station and camera, the camera-control
// values last set, so a station reopens with them.
import type { CameraBinding, ExposureSetting, GainSetting, WebSettings } from './cameraRecords'
import { isPlainObject } from './cameraRecords'
import { pageStorage, type RecordStorage } from './cameraConfigStore'

export interface CameraControlsMemo {
  web?: WebSettings
  exposure?: ExposureSetting
  gain?: GainSetting
}

/** The camera part of a memo key: the binding's `deviceId`, or its `id` when that is empty. */
export function cameraKey(camera: Pick<CameraBinding, 'id' | 'deviceId'>): string {
  return camera.deviceId || camera.id
}

export function controlsMemoKey(machineId: string, station: number, camera: Pick<CameraBinding, 'id' | 'deviceId'>): string {
  return `brimal-camera-controls-v2:${machineId}:${station}:${cameraKey(camera)}`
}

/** The older key: the bare web settings of a camera, shared by all stations. Read, never written. */
export function legacyControlsMemoKey(camera: Pick<CameraBinding, 'id' | 'deviceId'>): string {
  return `brimal-camera-controls-v1:${cameraKey(camera)}`
}

/**
 * The memo of a station and camera: the current key's record when it exists,
 * else the older key's settings as `web`, else {}. Text that does not parse,
 * or parses to something that is not an object, reads as {}.
 */
export function readControlsMemo(
  machineId: string,
  station: number,
  camera: Pick<CameraBinding, 'id' | 'deviceId'>,
  storage: RecordStorage = pageStorage(),
): CameraControlsMemo {
  try {
    const current = storage.getItem(controlsMemoKey(machineId, station, camera))
    if (current !== null) {
      const parsed: unknown = JSON.parse(current)
      return isPlainObject(parsed) ? (parsed as CameraControlsMemo) : {}
    }
    const legacy = storage.getItem(legacyControlsMemoKey(camera))
    if (legacy !== null) {
      const web: unknown = JSON.parse(legacy)
      return isPlainObject(web) ? { web: web as WebSettings } : {}
    }
  } catch {
    // unreadable storage or text: no memo
  }
  return {}
}

/** Writes the memo under the current key only. */
export function writeControlsMemo(
  machineId: string,
  station: number,
  camera: Pick<CameraBinding, 'id' | 'deviceId'>,
  memo: CameraControlsMemo,
  storage: RecordStorage = pageStorage(),
): void {
  storage.setItem(controlsMemoKey(machineId, station, camera), JSON.stringify(memo))
}
