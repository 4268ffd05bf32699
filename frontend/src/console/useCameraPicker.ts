// The camera picker: scanning the web view's video inputs and binding the
// chosen camera to the selected machine.
import { ref } from 'vue'
import { bindCamera } from '../imaging/cameraConfigStore'
import { scanCameras } from '../imaging/cameraPicker'
import type { CameraBinding } from '../imaging/cameraRecords'
import type { MachineList } from './useMachineList'

export function useCameraPicker(list: Pick<MachineList, 'selectedMachine' | 'applyRecord'>) {
  const pickerOpen = ref(false)
  const cameraChoices = ref<CameraBinding[]>([])
  const scanningCameras = ref(false)
  const pickerNote = ref('')

  // Only the newest scan's answer is shown.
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
    const machine = list.selectedMachine.value
    if (machine) list.applyRecord(machine.id, bindCamera(machine, camera))
    pickerOpen.value = false
  }

  return { pickerOpen, cameraChoices, scanningCameras, pickerNote, scan, openPicker, closePicker, chooseCamera }
}
