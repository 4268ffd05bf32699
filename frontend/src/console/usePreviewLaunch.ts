// Opening the preview windows of the selected machine: one station's preview
// and the wall of all stations with a saved crop.
import { type Ref, ref } from 'vue'
import { type PreviewStation, app } from '../bridge'
import { failureText } from '../failureText'
import { type Station, type StationRef, stationCrop } from '../model/machines'
import { previewSize } from './machines'
import type { MachineList } from './useMachineList'

export function usePreviewLaunch(list: Pick<MachineList, 'selectedMachine'>, lastStation: Ref<StationRef | null>) {
  const previewError = ref('')

  async function openStationPreview(station: Station): Promise<void> {
    previewError.value = ''
    const machine = list.selectedMachine.value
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
    const machine = list.selectedMachine.value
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

  return { previewError, openStationPreview, openAllStationPreviews }
}
