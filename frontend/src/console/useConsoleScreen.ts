// The console's main screen put together: the machine list, homing and the
// calibration hand-off, the camera picker and the preview launches, each a
// composable of its own, plus the screen's life cycle (the first load, the
// screenshot answer, the status read, the stream coordinator and the 2000 ms
// poll). The components under console/ only show it.
import { onBeforeUnmount, onMounted, ref, shallowRef } from 'vue'
import { type AppStatus, app, eventsOn } from '../bridge'
import { readCameraConfig } from '../imaging/cameraConfigStore'
import { answerCameraCapture } from '../imaging/captureAnswer'
import { type ActiveCamera, CameraStreamCoordinator, type StreamCoordinator } from '../imaging/streamCoordinator'
import { useCalibrationHandoff } from './useCalibrationHandoff'
import { useCameraPicker } from './useCameraPicker'
import { useMachineList } from './useMachineList'
import { usePreviewLaunch } from './usePreviewLaunch'

export type { ContextMenuState, RenameState } from './useMachineList'
export type { HomeState } from './useCalibrationHandoff'

export const POLL_INTERVAL_MS = 2000

export const DEFAULT_APP_STATUS: Readonly<AppStatus> = Object.freeze({ apiAddress: 'http://127.0.0.1:9099', version: '1.1.0' })

export function useConsoleScreen() {
  const appStatus = ref<AppStatus>({ ...DEFAULT_APP_STATUS })
  const apiPanelOpen = ref(false)
  const coordinator = shallowRef<StreamCoordinator | null>(null)

  const list = useMachineList()
  const picker = useCameraPicker(list)
  const calibration = useCalibrationHandoff(list, coordinator, picker.openPicker)
  const previews = usePreviewLaunch(list, calibration.lastStation)

  function activeCamera(): ActiveCamera | undefined {
    const selectedId = list.selectedId.value
    if (!selectedId) return undefined
    const last = calibration.lastStation.value
    return last && last.machineId === selectedId ? { deviceId: selectedId, stationId: last.station } : { deviceId: selectedId }
  }

  let pollTimer: ReturnType<typeof setInterval> | undefined
  let endCaptureSubscription: (() => void) | undefined
  let unmounted = false

  onMounted(async () => {
    window.addEventListener('pointerdown', list.closeContextMenu)
    // A failure of the first load is the page's start-up failure: nothing below runs.
    await list.load(true)
    if (unmounted) return
    if (app.bound) {
      endCaptureSubscription = eventsOn('camera:capture', (request) => {
        void answerCameraCapture(request, {
          devices: () => list.devices.value,
          pendingCalibration: () => calibration.pendingCalibration.value ?? undefined,
          calibrationView: () => calibration.calibrationView.value ?? undefined,
          coordinator: () => coordinator.value ?? undefined,
          apiAddress: () => appStatus.value.apiAddress,
        })
      })
      appStatus.value = await app.getAppStatus()
      if (unmounted) return
      if (!appStatus.value.apiError) {
        coordinator.value = new CameraStreamCoordinator(appStatus.value.apiAddress, () => readCameraConfig(), activeCamera)
        coordinator.value.start()
      }
    }
    pollTimer = setInterval(() => void list.reload(), POLL_INTERVAL_MS)
  })

  onBeforeUnmount(() => {
    unmounted = true
    window.removeEventListener('pointerdown', list.closeContextMenu)
    endCaptureSubscription?.()
    coordinator.value?.stop()
    clearInterval(pollTimer)
  })

  return {
    ...list,
    ...picker,
    ...calibration,
    ...previews,
    appStatus,
    apiPanelOpen,
    coordinator,
    activeCamera,
  }
}

export type ConsoleScreen = ReturnType<typeof useConsoleScreen>
