// What the calibration view saves besides the camera's own values: the
// quad's points, the enhancement and the capture settings, and whether all
// of it is saved. Changes count as unsaved only once the camera's opening
// has finished (the first fit and the restore are not edits).
import { reactive, shallowRef, watch } from 'vue'
import { type CameraCrop, type CropPoint, DEFAULT_ENHANCEMENT, type Enhancement } from '../imaging/cameraRecords'
import type { CaptureChoice } from './calibrationCrop'
import { initialPoints } from './quadGeometry'

function enhancementOf(crop: CameraCrop | undefined): Enhancement {
  const saved = crop?.enhancement ?? {}
  const pick = <K extends keyof Enhancement>(key: K): Enhancement[K] =>
    typeof saved[key] === typeof DEFAULT_ENHANCEMENT[key] ? (saved[key] as Enhancement[K]) : DEFAULT_ENHANCEMENT[key]
  return {
    enabled: pick('enabled'),
    sharpness: pick('sharpness'),
    contrast: pick('contrast'),
    temporalDenoise: pick('temporalDenoise'),
    illuminationBalance: pick('illuminationBalance'),
    localContrast: pick('localContrast'),
    autoTone: pick('autoTone'),
  }
}

function captureOf(crop: CameraCrop | undefined): CaptureChoice {
  const capture = crop?.capture ?? {}
  return {
    autoMetering: typeof capture.autoMetering === 'boolean' ? capture.autoMetering : true,
    antiFlickerHz: capture.antiFlickerHz === 60 ? 60 : 50,
  }
}

export function useStationSettings(initialCrop: CameraCrop | undefined, ready: () => boolean) {
  const points = shallowRef<CropPoint[]>(initialPoints(initialCrop))
  const enhancement = reactive<Enhancement>(enhancementOf(initialCrop))
  const capture = reactive<CaptureChoice>(captureOf(initialCrop))
  const saved = shallowRef(initialCrop !== undefined)

  const markUnsaved = () => {
    saved.value = false
  }
  // Synchronous, so the fit made just before the opening turns ready is not taken for an edit.
  watch(
    [points, () => ({ ...enhancement }), () => ({ ...capture })],
    () => {
      if (ready()) markUnsaved()
    },
    { flush: 'sync' },
  )

  return { points, enhancement, capture, saved, markUnsaved }
}
