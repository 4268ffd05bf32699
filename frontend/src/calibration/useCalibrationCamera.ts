// The calibration view's camera: opened either through the console's shared
// camera stream or by the view itself, with the live enhancer started on it,
// the saved web settings and exposure restored (own camera only), and the
// frame size it delivers. A generation counter, raised by every opening and
// closing, stops every waiting step of a stale opening.
import { computed, reactive, ref, shallowRef } from 'vue'
import { failureText } from '../failureText'
import type { CameraBinding, CameraCrop, WebSettings } from '../imaging/cameraRecords'
import { openCameraStream, stopTracks } from '../imaging/cameraOpen'
import { readControlsMemo } from '../imaging/controlsMemo'
import { restoreExposure } from '../imaging/cameraSettingsRestore'
import { NO_CAMERA_ACCESS_NOTE, SIMULATED_NOTE, type Size, modeWarningText, savedSize, webSettingsOf } from './calibrationCrop'
import { type ExposureControls, readGain } from './cameraControlAccess'
import { type EnhancerSettings, PreviewEnhancer } from './previewEnhancer'
import type { useExposureControl } from './useExposureControl'

export interface CameraDeps {
  machineId(): string
  stationId(): number
  camera(): CameraBinding
  initialCrop(): CameraCrop | undefined
  acquireCamera(): (() => Promise<MediaStream>) | undefined
  exposure: ReturnType<typeof useExposureControl>
  controls(): ExposureControls
  enhancerSettings(): EnhancerSettings
  /** The enhancer could not start: enhancement goes off. */
  disableEnhancement(): void
  writeMemo(): void
  markUnsaved(): void
  /** The first frame size of the view's life: the stage fits the points to it. */
  fitOnce(size: Size): void
  /** Called once the opening is done; gives whether the view's crop still equals the saved one. */
  matchesSaved(): boolean
  getUserMedia?: (constraints: MediaStreamConstraints) => Promise<MediaStream>
  sleep?: (ms: number) => Promise<void>
}

const defaultSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

function pageGetUserMedia(): ((constraints: MediaStreamConstraints) => Promise<MediaStream>) | undefined {
  const media = typeof navigator !== 'undefined' ? navigator.mediaDevices : undefined
  return media?.getUserMedia ? (constraints) => media.getUserMedia(constraints) : undefined
}

export function useCalibrationCamera(deps: CameraDeps) {
  const sleep = deps.sleep ?? defaultSleep
  const video = document.createElement('video')
  video.muted = true
  video.playsInline = true
  const enhancedCanvas = document.createElement('canvas')

  const playing = ref(false)
  const ready = ref(false)
  const cameraNote = ref('')
  const modeWarning = ref('')
  const controlError = ref('')
  const settings = shallowRef<MediaTrackSettings>({})
  const capabilities = shallowRef<Record<string, unknown>>({})
  const webValues = ref<WebSettings>({})
  const frame = reactive<Size>({ width: 0, height: 0 })
  let generation = 0
  let stream: MediaStream | undefined
  let ownStream = false
  let enhancer: PreviewEnhancer | undefined

  const shared = computed(() => deps.acquireCamera() !== undefined)
  const track = () => stream?.getVideoTracks()[0]
  const alive = (taken: number) => taken === generation

  function close(): void {
    generation++
    enhancer?.stop()
    enhancer = undefined
    if (ownStream) stopTracks(stream)
    stream = undefined
    ownStream = false
    video.srcObject = null
    playing.value = false
    // No frame size until an opening reads one: a crop is never built for a camera that is gone.
    frame.width = 0
    frame.height = 0
    modeWarning.value = ''
    settings.value = {}
    capabilities.value = {}
    webValues.value = {}
    controlError.value = ''
    deps.exposure.reset()
  }

  function readFrameSize(): Size {
    const s = track()?.getSettings?.() ?? {}
    settings.value = s
    return { width: video.videoWidth || s.width || 0, height: video.videoHeight || s.height || 0 }
  }

  /**
   * Applies web settings to the track; an edit (`withMemo`) also clears the
   * last control failure, writes the memo and marks the view unsaved. The
   * restore at opening keeps a failure shown before it (the enhancer's).
   */
  async function applyWebSettings(constraints: WebSettings, withMemo: boolean): Promise<void> {
    const t = track()
    if (!t) return
    if (withMemo) controlError.value = ''
    try {
      await t.applyConstraints({ advanced: [constraints as MediaTrackConstraintSet] })
      webValues.value = { ...webValues.value, ...webSettingsOf(t.getSettings() as Record<string, unknown>), ...constraints }
      if (withMemo) {
        deps.writeMemo()
        deps.markUnsaved()
      }
    } catch (failure) {
      controlError.value = failureText(failure)
    }
  }

  async function restoreWebSettings(taken: number): Promise<void> {
    const t = track()
    capabilities.value = (t?.getCapabilities?.() ?? {}) as Record<string, unknown>
    webValues.value = webSettingsOf((t?.getSettings?.() ?? {}) as Record<string, unknown>)
    if (shared.value || !t) return
    const memo = readControlsMemo(deps.machineId(), deps.stationId(), deps.camera())
    const saved = webSettingsOf((memo.web ?? deps.initialCrop()?.capture?.web ?? {}) as Record<string, unknown>)
    const keys = Object.keys(saved) as Array<keyof WebSettings>
    if (keys.length === 0) return
    for (let attempt = 0; attempt < 2; attempt++) {
      await applyWebSettings(saved, false)
      await sleep(100)
      if (!alive(taken)) return
      const now = webSettingsOf(t.getSettings() as Record<string, unknown>)
      webValues.value = { ...webValues.value, ...now }
      if (keys.every((key) => now[key] === saved[key])) return
    }
  }

  async function restoreExposureControl(taken: number): Promise<void> {
    const name = deps.camera().name
    const controls = deps.controls()
    try {
      const read = await controls.GetCameraExposure(name)
      if (!alive(taken)) return
      if (!read?.supported) return
      deps.exposure.control.value = read
      if (shared.value) return
      const memo = readControlsMemo(deps.machineId(), deps.stationId(), deps.camera())
      const saved = memo.exposure ?? deps.initialCrop()?.capture?.exposure
      // A saved value that is not a finite number is never sent to the camera.
      if (!saved || typeof saved.manual !== 'boolean' || !Number.isFinite(saved.value)) return
      const check = () => {
        if (!alive(taken)) throw new Error('stale')
      }
      const result = await restoreExposure(controls, name, saved, { check, sleep })
      if (result.control?.supported) deps.exposure.control.value = result.control
      if (!result.kept && result.control?.supported) {
        controlError.value = `摄像头未保持已保存的曝光值（期望 ${saved.value}，当前 ${result.control.value}）`
        return
      }
      deps.writeMemo()
    } catch (failure) {
      if (alive(taken)) controlError.value = `无法读取硬件曝光：${failureText(failure)}`
    }
  }

  async function readGainControl(taken: number): Promise<void> {
    try {
      await readGain(deps.camera().name)
    } catch (failure) {
      if (alive(taken)) controlError.value = `无法读取硬件增益：${failureText(failure)}`
    }
  }

  async function open(): Promise<void> {
    close()
    ready.value = false
    const taken = generation
    cameraNote.value = ''
    modeWarning.value = ''
    playing.value = false
    const camera = deps.camera()
    if (camera.simulated) {
      cameraNote.value = SIMULATED_NOTE
      return
    }
    const getUserMedia = deps.getUserMedia ?? pageGetUserMedia()
    if (!getUserMedia) {
      cameraNote.value = NO_CAMERA_ACCESS_NOTE
      return
    }
    const saved = savedSize(deps.initialCrop())
    try {
      const acquire = deps.acquireCamera()
      const opened = acquire
        ? await acquire()
        : await openCameraStream(getUserMedia, {
            deviceId: camera.deviceId || undefined,
            width: saved?.width ?? 3840,
            height: saved?.height ?? 2160,
            fallbackWidth: 1920,
            fallbackHeight: 1080,
            frameRate: { ideal: 30 },
          })
      if (!alive(taken)) {
        if (!acquire) stopTracks(opened)
        return
      }
      stream = opened
      ownStream = !acquire
      settings.value = track()?.getSettings?.() ?? {}
      video.srcObject = opened
      await video.play()
      if (!alive(taken)) return
      playing.value = true
      try {
        enhancer = new PreviewEnhancer(enhancedCanvas, video, deps.enhancerSettings)
        enhancer.start()
      } catch (failure) {
        deps.disableEnhancement()
        controlError.value = failureText(failure)
      }
      await restoreWebSettings(taken)
      await sleep(160)
      if (!alive(taken)) return
      await restoreExposureControl(taken)
      if (!alive(taken)) return
      await readGainControl(taken)
      if (!alive(taken)) return
      const size = readFrameSize()
      frame.width = size.width
      frame.height = size.height
      deps.fitOnce(size)
      ready.value = true
      if (deps.initialCrop() && !deps.matchesSaved()) deps.markUnsaved()
      modeWarning.value = modeWarningText(saved, size)
    } catch (failure) {
      if (alive(taken)) cameraNote.value = `无法打开 ${camera.name}，将显示模拟画面。${failureText(failure).trim()}`
    }
  }

  /** Whether the camera's stream is there and its picture plays. */
  const live = () => playing.value && stream !== undefined && track() !== undefined

  return {
    video,
    enhancedCanvas,
    playing,
    ready,
    cameraNote,
    modeWarning,
    controlError,
    settings,
    capabilities,
    webValues,
    frame,
    shared,
    open,
    close,
    applyWebSettings,
    track,
    live,
    generation: () => generation,
    hasStream: () => stream !== undefined,
  }
}
