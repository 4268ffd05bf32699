// The preview wall's state: one tile per station, started one after another,
// each with its own retries, and the grid that fits the window.
import { computed, onBeforeUnmount, reactive, ref } from 'vue'
import { readPreviewWallConfig } from './previewConfig'
import { retryDelay } from './retry'
import { DESKTOP_PAGE_PROTOCOL, tileStreamAddress } from './streamAddress'
import { wallLayout } from './wallLayout'

/** Tile i starts i x this after the first. */
export const TILE_START_STEP_MS = 140
export const TILE_LOADING_NOTICE_MS = 2500

type Timer = ReturnType<typeof setTimeout>

export interface WallTile {
  id: number
  width: number
  height: number
  src: string
  loading: boolean
  failed: boolean
  attempt: number
  /** Whether its stream is asked for without credentials (see `startsAnonymous`). */
  anonymous: boolean
  timer?: Timer
  loadingTimer?: Timer
}

/**
 * Whether tile `index` asks for its stream without credentials. A web engine
 * opens at most 6 connections per host name, and an MJPEG stream holds one
 * for as long as it runs; the tiles alternate over two host names, so a wall
 * of more than 12 would leave tiles waiting without end. A browser keeps
 * requests with and without credentials in separate connection pools, so
 * every other tile of each host name asking without credentials makes room
 * for 24 streams. The desktop window reads every stream through the shell's
 * stream relay (see `relayAddress`), so there every tile asks as usual.
 */
export function startsAnonymous(index: number, desktop: boolean): boolean {
  return !desktop && Math.floor(index / 2) % 2 === 1
}

export function usePreviewWall() {
  const tiles = reactive<WallTile[]>([])
  const size = ref({ width: window.innerWidth, height: window.innerHeight })
  const layout = computed(() => wallLayout(tiles, size.value.width, size.value.height))
  let apiAddress = ''
  let deviceId = ''
  // Left before its configuration came: nothing more may start.
  let stopped = false

  function cancel(tile: WallTile) {
    if (tile.timer !== undefined) clearTimeout(tile.timer)
    if (tile.loadingTimer !== undefined) clearTimeout(tile.loadingTimer)
    tile.timer = undefined
    tile.loadingTimer = undefined
  }

  function connect(index: number) {
    const tile = tiles[index]
    cancel(tile)
    tile.loading = true
    tile.failed = false
    tile.src = tileStreamAddress(apiAddress, deviceId, tile.id, index, Date.now())
    tile.loadingTimer = setTimeout(() => {
      tile.loadingTimer = undefined
      tile.loading = false
    }, TILE_LOADING_NOTICE_MS)
  }

  function onLoaded(index: number) {
    const tile = tiles[index]
    if (tile.loadingTimer !== undefined) clearTimeout(tile.loadingTimer)
    tile.loadingTimer = undefined
    tile.loading = false
    tile.failed = false
    tile.attempt = 0
  }

  function onError(index: number) {
    const tile = tiles[index]
    if (tile.loadingTimer !== undefined) clearTimeout(tile.loadingTimer)
    tile.loadingTimer = undefined
    tile.src = ''
    tile.loading = false
    tile.failed = true
    tile.attempt += 1
    if (tile.timer !== undefined) clearTimeout(tile.timer)
    tile.timer = setTimeout(() => connect(index), retryDelay(tile.attempt))
  }

  function onResize() {
    size.value = { width: window.innerWidth, height: window.innerHeight }
  }

  async function start() {
    window.addEventListener('resize', onResize)
    const config = await readPreviewWallConfig()
    if (!config || stopped) return
    apiAddress = config.apiAddress
    deviceId = config.deviceId
    for (const station of config.stations) {
      tiles.push({ id: station.id, width: station.width, height: station.height, src: '', loading: true, failed: false, attempt: 0, anonymous: false })
    }
    const desktop = location.protocol === DESKTOP_PAGE_PROTOCOL
    tiles.forEach((tile, index) => (tile.anonymous = startsAnonymous(index, desktop)))
    tiles.forEach((tile, index) => {
      if (index === 0) connect(0)
      else tile.timer = setTimeout(() => connect(index), index * TILE_START_STEP_MS)
    })
  }

  function stop() {
    stopped = true
    window.removeEventListener('resize', onResize)
    tiles.forEach(cancel)
  }

  onBeforeUnmount(stop)

  return { tiles, layout, start, connect, onLoaded, onError }
}
