// The machine list: the listed machines with their stored camera records laid
// over them, the selection, the loads (with or without a rescan) and the
// renaming of a machine through its context menu.
import { computed, ref } from 'vue'
import { app } from '../bridge'
import { failureText } from '../failureText'
import { type MachineCameraRecord, mergeMachineEntries, readCameraConfig } from '../imaging/cameraConfigStore'
import type { MachineEntry } from '../model/machines'
import { contextMenuPosition } from './machines'

export interface ContextMenuState {
  machineId: string
  left: number
  top: number
}

export interface RenameState {
  machineId: string
  name: string
}

export function useMachineList() {
  const devices = ref<MachineEntry[]>([])
  const selectedId = ref('')
  const loading = ref(true)
  // Rescans running; the refresh button stays disabled until the last of them has ended.
  const rescans = ref(0)
  const refreshing = computed(() => rescans.value > 0)
  const contextMenu = ref<ContextMenuState | null>(null)
  const renameTarget = ref<RenameState | null>(null)
  const renameError = ref('')

  const selectedMachine = computed(() => devices.value.find((d) => d.id === selectedId.value))

  /** One load; a failed bound call is passed on. */
  async function load(rescan: boolean): Promise<void> {
    if (!app.bound) {
      loading.value = false
      return
    }
    if (rescan) rescans.value++
    try {
      const listed = await (rescan ? app.refreshDevices() : app.listDevices())
      const config = readCameraConfig()
      devices.value = mergeMachineEntries(Array.isArray(listed) ? listed : [], config) as MachineEntry[]
      if (!selectedId.value || !devices.value.some((d) => d.id === selectedId.value)) {
        selectedId.value = devices.value[0]?.id ?? ''
      }
    } finally {
      loading.value = false
      if (rescan) rescans.value--
    }
  }

  /** The refresh button's load with rescan; nothing while one is still running. */
  async function refresh(): Promise<void> {
    if (refreshing.value) return
    await load(true)
  }

  /**
   * A load without rescan (the poll, the reload after a rename). A failure
   * keeps the list as it is; the next poll tries again.
   */
  async function reload(): Promise<void> {
    try {
      await load(false)
    } catch (failure) {
      console.warn('Brimal: listing the machines failed', failure)
    }
  }

  function select(machineId: string): void {
    selectedId.value = machineId
  }

  /** The machine's entry takes a written store record at once, before the next load. */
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
    await reload()
  }

  return {
    devices,
    selectedId,
    loading,
    refreshing,
    contextMenu,
    renameTarget,
    renameError,
    selectedMachine,
    load,
    refresh,
    reload,
    select,
    applyRecord,
    openContextMenu,
    closeContextMenu,
    chooseRename,
    closeRename,
    submitRename,
  }
}

export type MachineList = ReturnType<typeof useMachineList>
