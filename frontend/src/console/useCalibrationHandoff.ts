// Homing and the hand-off to the calibration view: the homing dialog, the
// calibration asked for, and the values the view is given. The view gets
// values that change only when their content changes, and it stays mounted
// (hidden) while its machine or station is missing from a few loads, so the
// operator's unsaved edits survive a machine that briefly drops off the list.
import { type Ref, computed, ref, shallowRef, watch } from 'vue'
import { app } from '../bridge'
import { failureText } from '../failureText'
import { saveStationCrop } from '../imaging/cameraConfigStore'
import type { CameraBinding, CameraCrop } from '../imaging/cameraRecords'
import type { CalibrationHandle } from '../imaging/captureAnswer'
import { CAPTURE_SERVICE_NOT_READY, type StreamCoordinator } from '../imaging/streamCoordinator'
import { type MachineEntry, type Station, type StationRef, stationCrop } from '../model/machines'
import type { MachineList } from './useMachineList'
import { keepIdentity } from './stableValue'

export interface HomeState {
  machineId: string
  name: string
}

/** Loads in a row that may miss the calibration's machine or station before its view is removed. */
export const CALIBRATION_MISSING_LOADS = 5

export function useCalibrationHandoff(
  list: Pick<MachineList, 'devices' | 'selectedMachine' | 'applyRecord'>,
  coordinator: Ref<StreamCoordinator | null>,
  openPicker: () => void,
) {
  const homeTarget = ref<HomeState | null>(null)
  const homing = ref(false)
  const homeError = ref('')
  const homed = ref(false)
  const pendingCalibration = ref<StationRef | null>(null)
  const lastStation = ref<StationRef | null>(null)
  const calibrationView = shallowRef<CalibrationHandle | null>(null)

  const calibrationMachine = computed(() =>
    pendingCalibration.value ? list.devices.value.find((d) => d.id === pendingCalibration.value!.machineId) : undefined,
  )
  const calibrationStation = computed<Station | undefined>(() =>
    calibrationMachine.value?.stations.find((s) => s.id === pendingCalibration.value!.station),
  )
  const calibrationPresent = computed(
    () => calibrationMachine.value !== undefined && calibrationStation.value !== undefined && Boolean(calibrationMachine.value.camera),
  )

  // The last machine and station seen for the pending calibration, and the
  // loads in a row that have missed them since.
  const kept = shallowRef<{ machine: MachineEntry; station: Station } | null>(null)
  const missingLoads = ref(0)
  function track(newCalibration: boolean): void {
    if (newCalibration) {
      kept.value = null
      missingLoads.value = 0
    }
    if (!pendingCalibration.value) return
    if (calibrationPresent.value) {
      kept.value = { machine: calibrationMachine.value!, station: calibrationStation.value! }
      missingLoads.value = 0
    } else if (kept.value && !newCalibration) {
      missingLoads.value++
    }
  }
  watch(pendingCalibration, () => track(true))
  watch(list.devices, () => track(false))

  const calibrationOpen = computed(() => pendingCalibration.value !== null && homeTarget.value === null && homed.value)
  /** The view is shown. */
  const calibrationShown = computed(() => calibrationOpen.value && calibrationPresent.value)
  /** The view is mounted: shown, or hidden while its machine or station is briefly missing. */
  const calibrationMounted = computed(
    () => calibrationShown.value || (calibrationOpen.value && kept.value !== null && missingLoads.value < CALIBRATION_MISSING_LOADS),
  )

  // The view's props: new objects only when their content changed.
  const calibrationDevice = computed<MachineEntry | undefined>((previous) =>
    keepIdentity(previous, calibrationPresent.value ? calibrationMachine.value : (kept.value?.machine ?? previous)),
  )
  const calibrationStationProp = computed<Station | undefined>((previous) =>
    keepIdentity(previous, calibrationPresent.value ? calibrationStation.value : (kept.value?.station ?? previous)),
  )
  const calibrationCamera = computed<CameraBinding | undefined>((previous) => keepIdentity(previous, calibrationDevice.value?.camera))
  const calibrationCrop = computed<CameraCrop | undefined>((previous) =>
    keepIdentity(
      previous,
      calibrationDevice.value && calibrationStationProp.value ? stationCrop(calibrationDevice.value, calibrationStationProp.value.id) : undefined,
    ),
  )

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

  // ---- calibration ----

  function startCalibration(station: Station): void {
    const machine = list.selectedMachine.value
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
    list.applyRecord(machine.id, saveStationCrop(machine, pending.station, crop))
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

  return {
    homeTarget,
    homing,
    homeError,
    homed,
    pendingCalibration,
    lastStation,
    calibrationView,
    calibrationMachine,
    calibrationStation,
    calibrationShown,
    calibrationMounted,
    calibrationDevice,
    calibrationStationProp,
    calibrationCamera,
    calibrationCrop,
    openHoming,
    closeHoming,
    confirmHoming,
    startCalibration,
    saveCalibration,
    closeCalibration,
    acquireCamera,
    captureFrame,
  }
}
