// Opening a camera in the web view: first at exactly the wanted size, then,
// when the camera refuses that, with the size as an ideal only. Used by the
// camera sources and by the calibration view when it owns its camera.

export const CAMERA_CLOSED = '摄像头已关闭'

/** Cancels an opening or a restore of camera settings: the configuration changed or the camera closed. */
export class CameraSwitchCancelled extends Error {}

export type GetUserMedia = (constraints: MediaStreamConstraints) => Promise<MediaStream>

export interface CameraOpenRequest {
  /** The input to open; empty or absent: the web view's choice. */
  deviceId?: string
  width: number
  height: number
  /** The size asked for as ideal when the exact size is refused; the exact size when absent. */
  fallbackWidth?: number
  fallbackHeight?: number
  frameRate: ConstrainDouble
}

/** The two constraint sets in the order they are tried. */
export function cameraConstraints(request: CameraOpenRequest): [MediaStreamConstraints, MediaStreamConstraints] {
  const base: MediaTrackConstraints = { frameRate: request.frameRate }
  if (request.deviceId) base.deviceId = { exact: request.deviceId }
  return [
    { audio: false, video: { ...base, width: { exact: request.width }, height: { exact: request.height } } },
    {
      audio: false,
      video: {
        ...base,
        width: { ideal: request.fallbackWidth ?? request.width },
        height: { ideal: request.fallbackHeight ?? request.height },
      },
    },
  ]
}

export function stopTracks(stream: MediaStream | undefined): void {
  for (const track of stream?.getTracks() ?? []) track.stop()
}

/**
 * Opens the camera: exact size first, then the ideal size. `cancelled` is
 * asked after each attempt; once it answers true the opening fails with
 * "摄像头已关闭" (a stream already opened is stopped first, and the failure
 * is then a `CameraSwitchCancelled`). The second attempt's failure reaches
 * the caller.
 */
export async function openCameraStream(
  getUserMedia: GetUserMedia,
  request: CameraOpenRequest,
  cancelled: () => boolean = () => false,
): Promise<MediaStream> {
  const [exact, ideal] = cameraConstraints(request)
  let stream: MediaStream
  try {
    stream = await getUserMedia(exact)
  } catch {
    if (cancelled()) throw new Error(CAMERA_CLOSED)
    stream = await getUserMedia(ideal)
  }
  if (cancelled()) {
    stopTracks(stream)
    throw new CameraSwitchCancelled(CAMERA_CLOSED)
  }
  return stream
}
