// The choices of the camera picker: one binding record per video input of the
// web view, in listed order, then the simulated camera.
import { failureText } from '../failureText'
import { type CameraBinding, SIMULATED_CAMERA, cameraFromVideoInput } from './cameraRecords'

export const NO_ENUMERATION = '当前环境不支持摄像头枚举'
export const NO_CAMERA_FOUND = '未发现摄像头。可以先使用模拟摄像头演练工位裁剪。'

/** The part of `navigator.mediaDevices` the scan uses. */
export interface MediaDevicesLike {
  enumerateDevices?: () => Promise<Array<{ kind: string; deviceId: string; label: string }>>
  getUserMedia?: (constraints: MediaStreamConstraints) => Promise<{ getTracks(): Array<{ stop(): void }> }>
}

export interface CameraScan {
  choices: CameraBinding[]
  /** Note shown in the picker; empty when there is nothing to say. */
  note: string
}

export function pageMediaDevices(): MediaDevicesLike | undefined {
  return typeof navigator === 'undefined' ? undefined : navigator.mediaDevices
}

/**
 * Lists the cameras. A temporary video-only stream is asked for first (a
 * refusal is ignored) so that the inputs' labels are readable, and stopped
 * once the devices are listed. Any failure gives its text as the note and the
 * simulated camera alone.
 */
export async function scanCameras(media: MediaDevicesLike | undefined = pageMediaDevices()): Promise<CameraScan> {
  const simulated = (): CameraBinding => ({ ...SIMULATED_CAMERA })
  try {
    if (!media || typeof media.enumerateDevices !== 'function') throw new Error(NO_ENUMERATION)
    let temporary: { getTracks(): Array<{ stop(): void }> } | undefined
    try {
      temporary = await media.getUserMedia?.({ video: true, audio: false })
    } catch {
      // refused or no camera: labels may stay empty
    }
    let listed
    try {
      listed = await media.enumerateDevices()
    } finally {
      for (const track of temporary?.getTracks() ?? []) track.stop()
    }
    const cameras = listed
      .filter((device) => device.kind === 'videoinput')
      .map((device, index) => cameraFromVideoInput(device, index + 1))
    return { choices: [...cameras, simulated()], note: cameras.length === 0 ? NO_CAMERA_FOUND : '' }
  } catch (failure) {
    return { choices: [simulated()], note: failureText(failure) }
  }
}
