// The final preview: the station's screenshot as the local API gives it
// (reusing the view's current picture), asked for only once the view's
// settings are saved, shown in a dialog and saved as a PNG file.
import { ref, watch } from 'vue'
import { app } from '../bridge'
import { failureText } from '../failureText'
import { localApi } from '../localApi'
import { previewFileName } from './calibrationCrop'

export const NO_IMAGE_FROM_API = '截图 API 未返回图片'
export const UNREADABLE_API_IMAGE = '无法读取截图 API 图片'
export const API_PREVIEW_NOTE = '此图片由本机 capture API 生成，与外部调用结果一致。'

export interface FinalPreviewDeps {
  apiAddress(): string
  machineId(): string
  stationId(): number
  saved(): boolean
  /** Whether a preview can be asked for now: a crop can be built and the video is there. */
  canPreview(): boolean
  /** Saves the view's settings; false when the crop could not be built. */
  save(): boolean
  /** Lets the page apply a change before the request goes out. */
  afterSave(): Promise<void>
  fetch?: typeof fetch
}

async function readAsDataUrl(response: Response, type: string): Promise<string> {
  let bytes: Uint8Array
  try {
    bytes = new Uint8Array(await response.arrayBuffer())
  } catch {
    throw new Error(UNREADABLE_API_IMAGE)
  }
  let binary = ''
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
  return `data:${type};base64,${btoa(binary)}`
}

export function useFinalPreview(deps: FinalPreviewDeps) {
  const busy = ref(false)
  const image = ref('')
  const error = ref('')
  const note = ref('')
  const askingToSave = ref(false)
  const fetcher = deps.fetch ?? ((url: RequestInfo | URL, init?: RequestInit) => fetch(url, init))
  // The request under way; a newer one, or `cancel`, replaces it.
  let current: AbortController | undefined

  async function request(): Promise<void> {
    const own = new AbortController()
    current = own
    const stale = () => current !== own
    busy.value = true
    error.value = ''
    note.value = ''
    try {
      const url = localApi(deps.apiAddress()).capture(deps.machineId(), deps.stationId(), { useCurrentPreview: true })
      const response = await fetcher(url, { cache: 'no-store', signal: own.signal })
      if (stale()) return
      const type = response.headers.get('Content-Type') ?? ''
      if (!response.ok) {
        let message = ''
        if (type.includes('application/json')) {
          const body: unknown = await response.json().catch(() => undefined)
          const text = typeof body === 'object' && body !== null ? (body as { message?: unknown }).message : undefined
          message = typeof text === 'string' ? text : ''
        } else {
          message = await response.text().catch(() => '')
        }
        throw new Error(message || `截图 API 返回 HTTP ${response.status}`)
      }
      if (!type.startsWith('image/')) throw new Error(NO_IMAGE_FROM_API)
      const dataUrl = await readAsDataUrl(response, type.split(';')[0].trim())
      if (stale()) return
      image.value = dataUrl
      note.value = API_PREVIEW_NOTE
    } catch (failure) {
      if (!stale()) error.value = failureText(failure)
    } finally {
      if (!stale()) {
        busy.value = false
        current = undefined
      }
    }
  }

  /** Drops the request under way (the view moved to another station, or closed): nothing of its answer is shown. */
  function cancel(): void {
    current?.abort()
    current = undefined
    busy.value = false
  }
  watch([deps.machineId, deps.stationId], cancel)

  /** "最终预览": asks to save first when the view is unsaved. */
  async function start(): Promise<void> {
    if (!deps.canPreview() || busy.value) return
    if (!deps.saved()) {
      askingToSave.value = true
      return
    }
    await request()
  }

  /** "保存并预览". */
  async function saveAndPreview(): Promise<void> {
    if (!deps.canPreview() || busy.value) return
    if (!deps.save()) return
    askingToSave.value = false
    await deps.afterSave()
    await request()
  }

  /** "保存 PNG": through the bound App where it is offered, else a download. */
  async function savePng(): Promise<void> {
    const name = previewFileName(deps.machineId(), deps.stationId())
    if (app.offers.saveCameraPreview) {
      try {
        await app.saveCameraPreview(image.value, name)
      } catch (failure) {
        error.value = failureText(failure)
      }
      return
    }
    const link = document.createElement('a')
    link.href = image.value
    link.download = name
    link.click()
  }

  return { busy, image, error, note, askingToSave, start, saveAndPreview, savePng, cancel, close: () => (image.value = '') }
}
