import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { useWindowDrag } from '../../../src/preview/useWindowDrag'
import { fakeRuntime, inject, settle } from '../helpers'

let frames: Array<FrameRequestCallback | undefined>

beforeEach(() => {
  frames = []
  vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => frames.push(callback))
  vi.stubGlobal('cancelAnimationFrame', (id: number) => (frames[id - 1] = undefined))
})
afterEach(() => {
  vi.unstubAllGlobals()
  inject(undefined)
})

const press = (button: number, screenX = 100, screenY = 100) =>
  Object.assign(new Event('pointerdown', { cancelable: true }), { button, screenX, screenY }) as PointerEvent
const move = (screenX: number, screenY: number) =>
  Object.assign(new Event('pointermove', { cancelable: true }), { screenX, screenY }) as PointerEvent
const runFrames = () => frames.splice(0).forEach((f) => f?.(0))

describe('right-button window drag', () => {
  it('moves the window once per frame, to the newest target', async () => {
    const runtime = fakeRuntime({ WindowGetPosition: vi.fn(async () => ({ x: 500, y: 300 })) })
    inject({ runtime })
    const drag = useWindowDrag()
    const down = press(2)
    drag.onPointerDown(down)
    expect(down.defaultPrevented).toBe(true)
    await settle()
    window.dispatchEvent(move(110, 105))
    window.dispatchEvent(move(130.4, 90.6))
    runFrames()
    await settle()
    expect(runtime.WindowSetPosition).toHaveBeenCalledTimes(1)
    expect(runtime.WindowSetPosition).toHaveBeenCalledWith(530, 291)
    window.dispatchEvent(new Event('pointerup'))
    window.dispatchEvent(move(200, 200))
    runFrames()
    expect(runtime.WindowSetPosition).toHaveBeenCalledTimes(1)
    drag.dispose()
  })

  it('keeps no record for a drag that ended before the position came', async () => {
    let answer: (p: { x: number; y: number }) => void = () => {}
    const runtime = fakeRuntime({ WindowGetPosition: vi.fn(() => new Promise<{ x: number; y: number }>((done) => (answer = done))) })
    inject({ runtime })
    const drag = useWindowDrag()
    drag.onPointerDown(press(2))
    window.dispatchEvent(new Event('pointerup'))
    answer({ x: 0, y: 0 })
    await settle()
    window.dispatchEvent(move(300, 300))
    runFrames()
    expect(runtime.WindowSetPosition).not.toHaveBeenCalled()
    drag.dispose()
  })

  it('leaves a left-button press to the shell', () => {
    const runtime = fakeRuntime()
    inject({ runtime })
    const drag = useWindowDrag()
    const down = press(0)
    drag.onPointerDown(down)
    expect(down.defaultPrevented).toBe(false)
    expect(runtime.WindowGetPosition).not.toHaveBeenCalled()
  })
})
