// Copying an example: the text goes to the clipboard, and once the write has
// succeeded the copy mark names the copied entry for COPY_MARK_MS, unless a
// later copy takes the mark first.
import { onBeforeUnmount, ref } from 'vue'

export const COPY_MARK_MS = 1200

export function useCopyMark() {
  const copyMark = ref('')
  let copyTimer: ReturnType<typeof setTimeout> | undefined

  async function copy(mark: string, text: string): Promise<void> {
    // A failed write sets no mark; its rejection goes to the page's error handling.
    await navigator.clipboard.writeText(text)
    copyMark.value = mark
    clearTimeout(copyTimer)
    copyTimer = setTimeout(() => {
      copyMark.value = ''
    }, COPY_MARK_MS)
  }

  onBeforeUnmount(() => clearTimeout(copyTimer))

  return { copyMark, copy }
}
