// The station preview's state: its configuration, picture mode, notices and
// the connection attempts of its one stream.
import { ref, shallowRef } from 'vue'
import { screens, windowCenter, windowSetAlwaysOnTop, windowSetSize } from '../bridge'
import { type PreviewConfig, readPreviewConfig } from './previewConfig'
import { AttemptCounter, retryDelay } from './retry'
import { type PreviewMode, stationStreamAddress } from './streamAddress'
import { chooseScreen, fitWindow } from './windowFit'

/** Waits before a new address is set: after a mode switch, and otherwise. */
export const MODE_SWITCH_WAIT_MS = 700
export const CONNECT_WAIT_MS = 250
/** The connecting notice goes away after this even without a frame. */
export const LOADING_NOTICE_MS = 2500

type Timer = ReturnType<typeof setTimeout>

export function useStationPreview() {
  const config = shallowRef<PreviewConfig>()
  const mode = ref<PreviewMode>('enhanced')
  const loading = ref(true)
  const failed = ref(false)
  const pinned = ref(false)
  const src = ref('')
  let stamp = Date.now()
  let attempt = 0
  const attempts = new AttemptCounter()
  let connectTimer: Timer | undefined
  let retryTimer: Timer | undefined
  let loadingTimer: Timer | undefined
  // Left while its configuration was still being read or the window fitted:
  // nothing more may start.
  let stopped = false

  function clear(timer: Timer | undefined): undefined {
    if (timer !== undefined) clearTimeout(timer)
    return undefined
  }

  function connect(afterModeSwitch: boolean) {
    const number = attempts.begin()
    retryTimer = clear(retryTimer)
    loadingTimer = clear(loadingTimer)
    src.value = ''
    loading.value = true
    failed.value = false
    stamp = Date.now()
    connectTimer = setTimeout(
      () => {
        if (!attempts.isCurrent(number)) return
        connectTimer = undefined
        if (config.value) src.value = stationStreamAddress(config.value, mode.value, stamp)
        loadingTimer = setTimeout(() => {
          loadingTimer = undefined
          loading.value = false
        }, LOADING_NOTICE_MS)
      },
      afterModeSwitch ? MODE_SWITCH_WAIT_MS : CONNECT_WAIT_MS,
    )
  }

  function onLoaded() {
    loadingTimer = clear(loadingTimer)
    loading.value = false
    failed.value = false
    attempt = 0
  }

  function onError() {
    loadingTimer = clear(loadingTimer)
    loading.value = false
    failed.value = true
    src.value = ''
    attempt += 1
    retryTimer = clear(retryTimer)
    retryTimer = setTimeout(() => {
      retryTimer = undefined
      connect(false)
    }, retryDelay(attempt))
  }

  function chooseMode(next: PreviewMode) {
    if (next === mode.value && !failed.value) return
    mode.value = next
    attempt = 0
    connect(true)
  }

  function retry() {
    connect(false)
  }

  async function fitToScreen(stationWidth: number, stationHeight: number) {
    try {
      const screen = chooseScreen(await screens())
      const size = fitWindow(screen, stationWidth, stationHeight, {
        width: window.screen.availWidth,
        height: window.screen.availHeight,
      })
      await windowSetSize(size.width, size.height)
      setTimeout(() => windowCenter().catch((error) => console.error('Preview centring failed', error)), 0)
    } catch (error) {
      console.error('Preview fit-to-screen failed', error)
    }
  }

  async function start() {
    const read = await readPreviewConfig()
    if (stopped) return
    if (!read) {
      failed.value = true
      loading.value = false
      return
    }
    config.value = read
    document.title = read.windowTitle
    await fitToScreen(read.width, read.height)
    if (!stopped) connect(false)
  }

  function togglePin() {
    pinned.value = !pinned.value
    windowSetAlwaysOnTop(pinned.value).catch((error) => console.error('Preview pin failed', error))
  }

  function stop() {
    stopped = true
    connectTimer = clear(connectTimer)
    retryTimer = clear(retryTimer)
    loadingTimer = clear(loadingTimer)
  }

  return { config, mode, loading, failed, pinned, src, start, stop, chooseMode, retry, onLoaded, onError, togglePin }
}
