// Moving the frameless preview window by a right-button drag, at most once
// per displayed frame, always to the newest target.
import { windowGetPosition, windowSetPosition } from '../bridge'

interface DragRecord {
  startX: number
  startY: number
  windowX: number
  windowY: number
}

export function useWindowDrag() {
  let record: DragRecord | undefined
  let dragging = false
  let pendingMove: number | undefined
  let drags = 0

  function onMove(event: PointerEvent) {
    if (!record) return
    event.preventDefault()
    const x = Math.round(record.windowX + event.screenX - record.startX)
    const y = Math.round(record.windowY + event.screenY - record.startY)
    if (pendingMove !== undefined) cancelAnimationFrame(pendingMove)
    pendingMove = requestAnimationFrame(() => {
      pendingMove = undefined
      windowSetPosition(x, y).catch((error) => console.error('Preview window move failed', error))
    })
  }

  function end() {
    dragging = false
    record = undefined
    window.removeEventListener('pointermove', onMove)
    window.removeEventListener('pointerup', end)
    window.removeEventListener('pointercancel', end)
    window.removeEventListener('blur', end)
  }

  /** A press on the preview: a secondary-button press starts a drag. */
  function onPointerDown(event: PointerEvent) {
    if (event.button !== 2) return
    event.preventDefault()
    end()
    dragging = true
    const startX = event.screenX
    const startY = event.screenY
    window.addEventListener('pointermove', onMove)
    window.addEventListener('pointerup', end)
    window.addEventListener('pointercancel', end)
    window.addEventListener('blur', end)
    const thisDrag = ++drags
    windowGetPosition().then(
      (position) => {
        // A drag that ended (or was replaced) meanwhile keeps no record.
        if (!dragging || thisDrag !== drags) return
        record = { startX, startY, windowX: position.x, windowY: position.y }
      },
      (error) => console.error('Preview window position failed', error),
    )
  }

  /** Ends any drag and drops the pending move (leaving the view). */
  function dispose() {
    end()
    if (pendingMove !== undefined) cancelAnimationFrame(pendingMove)
    pendingMove = undefined
  }

  return { onPointerDown, dispose }
}
