// Pointer handling of the calibration stage: corner and whole-quad drags on
// the overlay, and zoom, pan drags and pinches on the stage itself.
//
// The stage's handlers run in the capture phase, before the overlay's, so a
// pan or a pinch can take a press before it starts a drag. Every pointer move
// a drag receives is applied at once (the web view already folds moves that
// queue up while the page is busy): the points never wait for an animation
// frame, which a busy GPU can hold back, and the last move is never lost.
import { type Ref, type ShallowRef, ref, shallowRef } from 'vue'
import type { CropPoint } from '../imaging/cameraRecords'
import {
  GRAB_RADIUS,
  type Pinch,
  type Size,
  type StageRect,
  type StageView,
  type Vec,
  clampPan,
  cornerAt,
  dragCorner,
  dragQuad,
  handleRadii,
  panDragView,
  pinchView,
  pointerToFrame,
  startPinch,
  wheelDelta,
  wheelZoom,
  zoomAbout,
} from './quadGeometry'

export const ZOOM_CONTROLS_CLASS = 'camera-stage-zoom-controls'
export const HANDLE_CLASS = 'crop-handle-hit'
export const QUAD_CLASS = 'crop-quad'
export const OVERLAY_CLASS = 'quad-overlay'

interface Drag {
  pointerId: number
  /** The corner being dragged, or null for the whole quad. */
  corner: number | null
  /** The last pointer position, in frame pixels. */
  last: Vec
  /** The stage's rectangle when the drag began (read once, so moves force no layout). */
  rect: StageRect
}

interface PanDrag {
  pointerId: number
  startPointer: Vec
  startPan: Vec
}

export interface StageInteractionOptions {
  /** The stage element: its on-screen rectangle maps pointers to frame pixels. */
  stage: Readonly<Ref<HTMLElement | null>>
  frame: Readonly<Ref<Size>>
  points: ShallowRef<CropPoint[]>
  /** A drag step: the points may or may not have moved. */
  onEdit: () => void
  /** The points changed (already set on `points`). */
  onPoints: (points: CropPoint[]) => void
}

const at = (e: { clientX: number; clientY: number }): Vec => ({ x: e.clientX, y: e.clientY })

function capture(element: Element | null | undefined, pointerId: number) {
  try {
    element?.setPointerCapture(pointerId)
  } catch {
    // A pointer that is already up cannot be captured; its release ends it anyway.
  }
}

export function useStageInteraction(options: StageInteractionOptions) {
  const { stage, frame, points } = options
  const zoom = ref(1)
  const pan = ref<Vec>({ x: 0, y: 0 })
  /** The stage's size in screen pixels; 0 × 0 until it has been laid out. */
  const stageSize = shallowRef<Size>({ width: 0, height: 0 })

  let drag: Drag | null = null
  let panDrag: PanDrag | null = null
  // The click that ends a press on the zoom controls which grabbed a corner under them.
  let swallowClick = false
  let pinch: (Pinch & { ids: [number, number] }) | null = null
  const touches = new Map<number, Vec>()

  const view = (): StageView => ({ zoom: zoom.value, pan: pan.value })
  const setView = (next: StageView) => {
    zoom.value = next.zoom
    pan.value = next.pan
  }

  function stageRect(): StageRect {
    const r = stage.value?.getBoundingClientRect()
    return r && r.width > 0 && r.height > 0 ? { left: r.left, top: r.top, width: r.width, height: r.height } : { left: 0, top: 0, ...frame.value }
  }

  const toFrame = (pointer: Vec, rect = stageRect()) => pointerToFrame(pointer, rect, view(), frame.value)

  function setStageSize(size: Size) {
    stageSize.value = size
    if (size.width > 0 && size.height > 0) pan.value = clampPan(pan.value, zoom.value, size)
    if (drag) drag.rect = stageRect()
  }

  // ---- overlay: corner and whole-quad drags ----

  function applyDragMove(pointer: Vec) {
    if (!drag) return
    const p = toFrame(pointer, drag.rect)
    const current = points.value
    const next =
      drag.corner === null
        ? dragQuad(current, { x: p.x - drag.last.x, y: p.y - drag.last.y }, frame.value)
        : dragCorner(current, drag.corner, p, frame.value)
    drag.last = p
    if (next !== current) {
      points.value = next
      options.onPoints(next)
    }
    options.onEdit()
  }


  /** Starts a drag of a corner (or of the whole quad) by the pressed pointer; the overlay captures it. */
  function startDrag(e: PointerEvent, corner: number | null, overlay: Element | null) {
    e.preventDefault()
    capture(overlay, e.pointerId)
    const rect = stageRect()
    drag = { pointerId: e.pointerId, corner, last: toFrame(at(e), rect), rect }
  }

  function onOverlayPointerDown(e: PointerEvent) {
    if (e.button !== 0 || drag) return
    const target = e.target as Element | null
    const handle = target?.closest(`.${HANDLE_CLASS}`)
    const corner = handle ? Number(handle.getAttribute('data-corner')) : null
    if (corner === null && !target?.closest(`.${QUAD_CLASS}`)) return
    if (corner !== null && !(corner >= 0 && corner < 4)) return
    startDrag(e, corner, e.currentTarget as Element)
  }

  /**
   * A press on the zoom controls that lands on a corner's grab ellipse under
   * them grabs that corner (the controls never hide a corner); anywhere else
   * on them it works the controls. Gives whether it grabbed a corner.
   */
  function grabCornerUnderControls(e: PointerEvent): boolean {
    if (drag || (e.pointerType === 'touch' && touches.size > 0)) return false
    const rect = stageRect()
    const radii = handleRadii(GRAB_RADIUS, frame.value, stageSize.value, zoom.value)
    const corner = cornerAt(points.value, toFrame(at(e), rect), radii)
    if (corner === null) return false
    e.stopPropagation()
    startDrag(e, corner, stage.value?.querySelector(`.${OVERLAY_CLASS}`) ?? null)
    swallowClick = true
    return true
  }

  /** The stage's click listener (capture phase): a press that grabbed a corner clicks no zoom button. */
  function onStageClick(e: MouseEvent) {
    if (!swallowClick) return
    swallowClick = false
    e.stopPropagation()
    e.preventDefault()
  }

  function onOverlayPointerMove(e: PointerEvent) {
    if (!drag || e.pointerId !== drag.pointerId) return
    applyDragMove(at(e))
  }

  function onOverlayPointerUp(e: PointerEvent) {
    if (!drag || e.pointerId !== drag.pointerId) return
    drag = null
    // The click of this press, if any, comes in the same task; a later one (a key on a button) is not swallowed.
    if (swallowClick) setTimeout(() => (swallowClick = false))
    const el = e.currentTarget as Element
    if (el.hasPointerCapture?.(e.pointerId)) el.releasePointerCapture(e.pointerId)
  }

  // ---- stage: zoom, pan drags, pinches ----

  /** A pinch of the first two touch pointers down, from the present zoom and pan. */
  function startTouchPinch() {
    const [[ida, a], [idb, b]] = [...touches.entries()]
    pinch = { ...startPinch(a, b, stageRect(), view()), ids: [ida, idb] }
    capture(stage.value, ida)
    capture(stage.value, idb)
  }

  function onStagePointerDown(e: PointerEvent) {
    swallowClick = false
    const target = e.target as Element | null
    if (e.button !== 0) return
    if (target?.closest(`.${ZOOM_CONTROLS_CLASS}`)) {
      grabCornerUnderControls(e)
      return
    }
    if (e.pointerType === 'touch') {
      touches.set(e.pointerId, at(e))
      if (touches.size >= 2) {
        e.stopPropagation()
        e.preventDefault()
        drag = null
        panDrag = null
        startTouchPinch()
        return
      }
    }
    if (zoom.value > 1 && !target?.closest(`.${HANDLE_CLASS}`)) {
      e.stopPropagation()
      e.preventDefault()
      panDrag = { pointerId: e.pointerId, startPointer: at(e), startPan: pan.value }
      capture(stage.value, e.pointerId)
    }
  }

  function onStagePointerMove(e: PointerEvent) {
    if (touches.has(e.pointerId)) touches.set(e.pointerId, at(e))
    if (pinch && pinch.ids.includes(e.pointerId)) {
      const a = touches.get(pinch.ids[0])
      const b = touches.get(pinch.ids[1])
      if (a && b) setView(pinchView(pinch, a, b, stageRect()))
    } else if (panDrag && panDrag.pointerId === e.pointerId) {
      pan.value = panDragView(panDrag.startPan, panDrag.startPointer, at(e), zoom.value, stageRect())
    }
  }

  function onStagePointerUp(e: PointerEvent) {
    touches.delete(e.pointerId)
    if (pinch && touches.size < 2) pinch = null
    // One of the pinch's pointers lifted while two or more are still down: the
    // pinch goes on with them, from where the picture is now.
    else if (pinch && !(touches.has(pinch.ids[0]) && touches.has(pinch.ids[1]))) startTouchPinch()
    if (panDrag?.pointerId === e.pointerId) panDrag = null
    if (stage.value?.hasPointerCapture?.(e.pointerId)) stage.value.releasePointerCapture(e.pointerId)
  }

  function onWheel(e: WheelEvent) {
    e.preventDefault()
    const rect = stageRect()
    const delta = wheelDelta(e.deltaY, e.deltaMode, rect.height)
    setView(zoomAbout(view(), wheelZoom(zoom.value, delta), rect, { x: e.clientX - rect.left, y: e.clientY - rect.top }))
  }

  /** Zoom by a factor about the stage centre (the zoom buttons). */
  function zoomBy(factor: number) {
    setView(zoomAbout(view(), zoom.value * factor, stageRect()))
  }

  /** Zoom 1, no pan, and no drag, pan, pinch or touch pointer left. */
  function resetZoom() {
    drag = null
    panDrag = null
    pinch = null
    touches.clear()
    setView({ zoom: 1, pan: { x: 0, y: 0 } })
  }

  /** Forgets every drag, pan, pinch and touch pointer (at unmount). */
  function dispose() {
    drag = null
    panDrag = null
    pinch = null
    touches.clear()
  }

  return {
    zoom,
    pan,
    stageSize,
    setStageSize,
    onOverlayPointerDown,
    onOverlayPointerMove,
    onOverlayPointerUp,
    onStagePointerDown,
    onStagePointerMove,
    onStagePointerUp,
    onStageClick,
    onWheel,
    zoomBy,
    resetZoom,
    dispose,
  }
}
