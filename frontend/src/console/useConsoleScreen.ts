// State and behaviour of the console's main screen: the machine list with its
// selection, loads and the 2000 ms poll, renaming, homing, camera binding,
// preview launching, the calibration hand-off, the screenshot answer and the
// stream coordinator. ConsoleRoot.vue only shows it.
import { computed, onBeforeUnmount, onMounted, ref, shallowRef } from 'vue'
import { type AppStatus, type PreviewStation, app, eventsOn } from '../bridge'
import { failureText } from '../failureText'
import { bindCamera, readCameraConfig, mergeMachineEntries, saveStationCrop, type MachineCameraRecord } from '../imaging/cameraConfigStore'
import type { CameraBinding, CameraCrop } from '../imaging/cameraRecords'
import { scanCameras } from '../imaging/cameraPicker'
import { answerCameraCapture, type CalibrationHandle } from '../imaging/captureAnswer'
import {
  type ActiveCamera,
  CAPTURE_SERVICE_NOT_READY,
  CameraStreamCoordinator,
  type StreamCoordinator,
} from '../imaging/streamCoordinator'
import { type MachineEntry, type Station, type StationRef, stationCrop } from '../model/machines'
import { contextMenuPosition, previewSize } from './machines'

export const POLL_INTERVAL_MS = 2000

export const DEFAULT_APP_STATUS: Readonly<AppStatus> = Object.freeze({ apiAddress: 'http://127.0.0.1:9099', version: '1.1.0' })

export interface ContextMenuState {
  machineId: string
  left: number
  top: number
}

export interface RenameState {
  machineId: string
  name: string
}

export interface HomeState {
  machineId: string
  name: string
}

export function useConsoleScreen() {
  const devices = ref<MachineEntry[]>([])
  const selectedId = ref('')
  const loading = ref(true)
  const refreshing = ref(false)
  const appStatus = ref<AppStatus>({ ...DEFAULT_APP_STATUS })
  const contextMenu = ref<ContextMenuState | null>(null)
  const renameTarget = ref<RenameState | null>(null)
  const renameError = ref('')
  const homeTarget = ref<HomeState | null>(null)
  const homing = ref(false)
  const homeError = ref('')
  const homed = ref(false)
  const pickerOpen = ref(false)
  const cameraChoices = ref<CameraBinding[]>([])
  const scanningCameras = ref(false)
  const pickerNote = ref('')
  const previewError = ref('')
  const pendingCalibration = ref<StationRef | null>(null)
  const lastStation = ref<StationRef | null>(null)
  const apiPanelOpen = ref(false)
  const calibrationView = shallowRef<CalibrationHandle | null>(null)
  const coordinator = shallowRef<StreamCoordinator | null>(null)

  const selectedMachine = computed(() => devices.value.find((d) => d.id === selectedId.value))
  const calibrationMachine = computed(() =>
    pendingCalibration.value ? devices.value.find((d) => d.id === pendingCalibration.value!.machineId) : undefined,
  )
  const calibrationStation = computed<Station | undefined>(() =>
    calibrationMachine.value?.stations.find((s) => s.id === pendingCalibration.value!.station),
  )
  const calibrationShown = computed(
    () =>
      pendingCalibration.value !== null &&
      homeTarget.value === null &&
      homed.value &&
      calibrationMachine.value !== undefined &&
      calibrationStation.value !== undefined &&
      Boolean(calibrationMachine.value.camera),
  )

  // ---- loads ----

  async function load(rescan: boolean): Promise<void> {
    if (!app.bound) {
      loading.value = false
      return
    }
    if (rescan) refreshing.value = true
    try {
      const listed = await (rescan ? app.refreshDevices() : app.listDevices())
      const config = readCameraConfig()
      devices.value = mergeMachineEntries(Array.isArray(listed) ? listed : [], config) as MachineEntry[]
      if (!selectedId.value || !devices.value.some((d) => d.id === selectedId.value)) {
        selectedId.value = devices.value[0]?.id ?? ''
      }
    } finally {
      loading.value = false
      refreshing.value = false
    }
  }

  function refresh(): Promise<void> {
    return load(true)
  }

  function select(machineId: string): void {
    selectedId.value = machineId
  }

  // The machine's entry takes a written store record at once, before the next load.
  function applyRecord(machineId: string, record: MachineCameraRecord): void {
    devices.value = devices.value.map((d) => (d.id === machineId ? { ...d, ...record } : d))
  }

  // ---- context menu and renaming ----

  function openContextMenu(event: MouseEvent, machine: MachineEntry): void {
    event.preventDefault()
    selectedId.value = machine.id
    contextMenu.value = {
      machineId: machine.id,
      ...contextMenuPosition(event.clientX, event.clientY, window.innerWidth, window.innerHeight),
    }
  }

  function closeContextMenu(): void {
    contextMenu.value = null
  }

  function chooseRename(): void {
    const machine = devices.value.find((d) => d.id === contextMenu.value?.machineId)
    if (!machine) return
    renameTarget.value = { machineId: machine.id, name: machine.displayName }
    renameError.value = ''
    contextMenu.value = null
  }

  function closeRename(): void {
    renameTarget.value = null
  }

  async function submitRename(): Promise<void> {
    const target = renameTarget.value
    if (!app.bound || !target) return
    try {
      await app.renameDevice(target.machineId, target.name.trim())
    } catch (failure) {
      renameError.value = failureText(failure)
      return
    }
    if (renameTarget.value === target) renameTarget.value = null
    await load(false)
  }

  // ---- homing ----

  function openHoming(machine: MachineEntry): void {
    homeTarget.value = { machineId: machine.id, name: machine.displayName }
    homeError.value = ''
    homed.value = false
  }

  function closeHoming(): void {
    if (homing.value) return
    // A calibration whose homing was not done is dropped with its dialog.
    if (!homed.value) pendingCalibration.value = null
    homeTarget.value = null
  }

  async function confirmHoming(): Promise<void> {
    const target = homeTarget.value
    if (homing.value || !target) return
    if (!app.bound) {
      homeError.value = '桌面控制服务不可用'
      return
    }
    homing.value = true
    homeError.value = ''
    try {
      await app.homeDevice(target.machineId)
      homed.value = true
      if (pendingCalibration.value) homeTarget.value = null
    } catch (failure) {
      homeError.value = failureText(failure)
    } finally {
      homing.value = false
    }
  }

  // ---- camera picker ----

  let scanNumber = 0

  async function scan(): Promise<void> {
    const number = ++scanNumber
    scanningCameras.value = true
    pickerNote.value = ''
    const result = await scanCameras()
    if (number !== scanNumber) return
    cameraChoices.value = result.choices
    pickerNote.value = result.note
    scanningCameras.value = false
  }

  function openPicker(): void {
    pickerOpen.value = true
    cameraChoices.value = []
    void scan()
  }

  function closePicker(): void {
    pickerOpen.value = false
  }

  function chooseCamera(camera: CameraBinding): void {
    const machine = selectedMachine.value
    if (machine) applyRecord(machine.id, bindCamera(machine, camera))
    pickerOpen.value = false
  }

  // ---- calibration ----

  function startCalibration(station: Station): void {
    const machine = selectedMachine.value
    if (!machine) return
    if (!machine.camera) {
      openPicker()
      return
    }
    pendingCalibration.value = { machineId: machine.id, station: station.id }
    lastStation.value = { machineId: machine.id, station: station.id }
    openHoming(machine)
  }

  function saveCalibration(crop: CameraCrop): void {
    const machine = calibrationMachine.value
    const pending = pendingCalibration.value
    if (!machine || !pending) return
    applyRecord(machine.id, saveStationCrop(machine, pending.station, crop))
  }

  function closeCalibration(): void {
    pendingCalibration.value = null
  }

  function acquireCamera(): Promise<MediaStream> {
    const pending = pendingCalibration.value
    if (!coordinator.value || !pending) return Promise.reject(new Error(CAPTURE_SERVICE_NOT_READY))
    return coordinator.value.liveStream(pending.machineId)
  }

  function captureFrame(crop: CameraCrop): Promise<Blob> {
    const pending = pendingCalibration.value
    if (!coordinator.value || !pending) return Promise.reject(new Error(CAPTURE_SERVICE_NOT_READY))
    return coordinator.value.capture(pending.machineId, pending.station, crop)
  }

  // ---- previews ----

  async function openStationPreview(station: Station): Promise<void> {
    previewError.value = ''
    const machine = selectedMachine.value
    if (!app.offers.openStationPreview || !machine) {
      previewError.value = '实时预览仅可在 Brimal 桌面软件中打开'
      return
    }
    const crop = stationCrop(machine, station.id)
    const size = previewSize(crop, station.resolution)
    if (!crop || !size) {
      previewError.value = `工位 ${station.id} 尚未保存摄像头裁剪区域`
      return
    }
    lastStation.value = { machineId: machine.id, station: station.id }
    try {
      await app.openStationPreview(machine.id, station.id, size.width, size.height)
    } catch (failure) {
      previewError.value = failureText(failure)
    }
  }

  async function openAllStationPreviews(): Promise<void> {
    previewError.value = ''
    const machine = selectedMachine.value
    if (!app.offers.openAllStationPreviews || !machine) {
      previewError.value = '全工位实时预览仅可在 Brimal 桌面软件中打开'
      return
    }
    const kept: PreviewStation[] = []
    for (const station of machine.stations) {
      const crop = stationCrop(machine, station.id)
      const size = crop ? previewSize(crop, station.resolution) : undefined
      if (crop && size) kept.push({ id: station.id, width: size.width, height: size.height })
    }
    if (kept.length === 0) {
      previewError.value = '当前机器还没有已保存摄像头区域的工位'
      return
    }
    try {
      await app.openAllStationPreviews(machine.id, kept)
    } catch (failure) {
      previewError.value = failureText(failure)
    }
  }

  // ---- life cycle ----

  function activeCamera(): ActiveCamera | undefined {
    if (!selectedId.value) return undefined
    const last = lastStation.value
    return last && last.machineId === selectedId.value
      ? { deviceId: selectedId.value, stationId: last.station }
      : { deviceId: selectedId.value }
  }

  let pollTimer: ReturnType<typeof setInterval> | undefined
  let endCaptureSubscription: (() => void) | undefined
  let unmounted = false

  onMounted(async () => {
    window.addEventListener('pointerdown', closeContextMenu)
    await load(true)
    if (unmounted) return
    if (app.bound) {
      endCaptureSubscription = eventsOn('camera:capture', (request) => {
        void answerCameraCapture(request, {
          devices: () => devices.value,
          pendingCalibration: () => pendingCalibration.value ?? undefined,
          calibrationView: () => calibrationView.value ?? undefined,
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
    pollTimer = setInterval(() => void load(false), POLL_INTERVAL_MS)
  })

  onBeforeUnmount(() => {
    unmounted = true
    window.removeEventListener('pointerdown', closeContextMenu)
    endCaptureSubscription?.()
    coordinator.value?.stop()
    clearInterval(pollTimer)
  })

  return {
    devices,
    selectedId,
    loading,
    refreshing,
    appStatus,
    contextMenu,
    renameTarget,
    renameError,
    homeTarget,
    homing,
    homeError,
    homed,
    pickerOpen,
    cameraChoices,
    scanningCameras,
    pickerNote,
    previewError,
    pendingCalibration,
    lastStation,
    apiPanelOpen,
    calibrationView,
    coordinator,
    selectedMachine,
    calibrationMachine,
    calibrationStation,
    calibrationShown,
    load,
    refresh,
    select,
    openContextMenu,
    closeContextMenu,
    chooseRename,
    closeRename,
    submitRename,
    openHoming,
    closeHoming,
    confirmHoming,
    openPicker,
    closePicker,
    scan,
    chooseCamera,
    startCalibration,
    saveCalibration,
    closeCalibration,
    acquireCamera,
    captureFrame,
    openStationPreview,
    openAllStationPreviews,
    activeCamera,
  }
}
