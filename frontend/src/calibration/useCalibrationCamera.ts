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
import { savedExposureUsable } from '../imaging/cameraSettingsRestore'
import { exposureMatches } from '../imaging/exposureMetering'
import { moveImagingToPage } from '../imaging/stationImaging'
import { NO_CAMERA_ACCESS_NOTE, SIMULATED_NOTE, type Size, modeWarningText, savedSize, webSettingsOf } from './calibrationCrop'
import { type ExposureControls, readGain } from './cameraControlAccess'
import { type EnhancerSettings, NO_ENHANCER_WEBGL, PreviewEnhancer } from './previewEnhancer'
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
  /** Frees the page's WebGL where another thread holds it; false when nothing was freed. */
  freePageWebGL?: () => boolean
}

const defaultSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

/** The wait between the restore's exposure write and its check of what the camera kept. */
export const EXPOSURE_CHECK_MS = 180

/** Once the page's WebGL has been freed, the enhancer tries again this often, for at most this long. */
export const ENHANCER_RETRY_MS = 100
export const ENHANCER_RETRY_LIMIT_MS = 2000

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

  /**
   * Adds a failure to the control error, one line each, keeping the ones
   * shown before it: several steps of an opening may fail, and each says
   * something of its own (the enhancer's, the exposure's, the gain's).
   */
  function addControlError(text: string): void {
    const shown = controlError.value ? controlError.value.split('\n') : []
    if (!shown.includes(text)) controlError.value = [...shown, text].join('\n')
  }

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

  // Whether the points were fitted during the current opening (the stage
  // itself fits only once in the view's life).
  let fittedThisOpening = false

  /**
   * The frame size is the playing video's own: read when the picture starts
   * playing, again whenever the video reports another size, and at the end
   * of the opening. The first size known fits the points.
   */
  function followFrameSize(): void {
    if (!playing.value) return
    const size = readFrameSize()
    frame.width = size.width
    frame.height = size.height
    if (!fittedThisOpening && size.width > 0 && size.height > 0) {
      fittedThisOpening = true
      deps.fitOnce(size)
    }
  }
  video.addEventListener('resize', followFrameSize)
  video.addEventListener('loadedmetadata', followFrameSize)

  /**
   * Applies web settings to the track; an edit (`withMemo`) also clears the
   * last control failure, writes the memo and marks the view unsaved. The
   * restore at opening keeps a failure shown before it (the enhancer's).
   * A camera reopened meanwhile takes nothing from the old track's answer.
   */
  async function applyWebSettings(constraints: WebSettings, withMemo: boolean): Promise<void> {
    const t = track()
    if (!t) return
    const taken = generation
    if (withMemo) controlError.value = ''
    try {
      await t.applyConstraints({ advanced: [constraints as MediaTrackConstraintSet] })
      if (!alive(taken)) return
      webValues.value = { ...webValues.value, ...webSettingsOf(t.getSettings() as Record<string, unknown>), ...constraints }
      if (withMemo) {
        deps.writeMemo()
        deps.markUnsaved()
      }
    } catch (failure) {
      if (!alive(taken)) return
      if (withMemo) controlError.value = failureText(failure)
      else addControlError(failureText(failure))
    }
  }

  /**
   * Starts the live enhancer. Without a WebGL context for it, the station
   * imaging's workers may hold the web view's WebGL: they give it back, and
   * the enhancer tries again while the workers end. Gives the enhancer's
   * failure text, or '' once it runs (or the opening is stale).
   */
  async function startEnhancer(taken: number): Promise<string> {
    const make = () => {
      enhancer = new PreviewEnhancer(enhancedCanvas, video, deps.enhancerSettings)
      enhancer.start()
    }
    let failure: unknown
    try {
      make()
      return ''
    } catch (first) {
      failure = first
    }
    if (failureText(failure) === NO_ENHANCER_WEBGL && (deps.freePageWebGL ?? moveImagingToPage)()) {
      for (let waited = 0; waited < ENHANCER_RETRY_LIMIT_MS; waited += ENHANCER_RETRY_MS) {
        await sleep(ENHANCER_RETRY_MS)
        if (!alive(taken)) return ''
        try {
          make()
          return ''
        } catch (again) {
          failure = again
          if (failureText(again) !== NO_ENHANCER_WEBGL) break
        }
      }
    }
    return failureText(failure)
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

  /**
   * Reads the exposure control and, with the view's own camera, restores the
   * saved exposure: the exposure write (which reports its own failure and
   * reads the control back), 180 ms, a read to check what the camera kept;
   * once more when it did not keep it.
   */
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
      if (!savedExposureUsable(saved)) return
      for (let attempt = 1; ; attempt++) {
        await deps.exposure.write(saved.manual, saved.value, false)
        await sleep(EXPOSURE_CHECK_MS)
        if (!alive(taken)) return
        const kept = await controls.GetCameraExposure(name)
        if (!alive(taken)) return
        // A control that stops reporting itself supported has nothing to compare.
        if (!kept?.supported) break
        deps.exposure.control.value = kept
        if (exposureMatches(kept, saved)) break
        if (attempt === 2) {
          addControlError(`摄像头未保持已保存的曝光值（期望 ${saved.value}，当前 ${kept.value}）`)
          return
        }
      }
      deps.writeMemo()
    } catch (failure) {
      if (alive(taken)) addControlError(`无法读取硬件曝光：${failureText(failure)}`)
    }
  }

  async function readGainControl(taken: number): Promise<void> {
    try {
      await readGain(deps.camera().name)
    } catch (failure) {
      if (alive(taken)) addControlError(`无法读取硬件增益：${failureText(failure)}`)
    }
  }

  async function open(): Promise<void> {
    close()
    ready.value = false
    const taken = generation
    fittedThisOpening = false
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
      followFrameSize()
      const enhancerFailure = await startEnhancer(taken)
      if (!alive(taken)) return
      if (enhancerFailure) {
        deps.disableEnhancement()
        addControlError(enhancerFailure)
      }
      await restoreWebSettings(taken)
      await sleep(160)
      if (!alive(taken)) return
      await restoreExposureControl(taken)
      if (!alive(taken)) return
      await readGainControl(taken)
      if (!alive(taken)) return
      followFrameSize()
      const size = { width: frame.width, height: frame.height }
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
    addControlError,
  }
}
