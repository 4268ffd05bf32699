import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { exposureControls } from '../../../src/calibration/cameraControlAccess'
import { useExposureControl } from '../../../src/calibration/useExposureControl'
import type { ExposureControl } from '../../../src/model/cameraControls'

const control = (over: Partial<ExposureControl> = {}): ExposureControl => ({ supported: true, manual: true, value: 100, min: 1, max: 10000, step: 1, ...over })

function rig(over: { read?: () => Promise<ExposureControl>; write?: (manual: boolean, value: number) => Promise<unknown> } = {}) {
  let generation = 1
  const writes: Array<[boolean, number]> = []
  const events: string[] = []
  const state = { error: '' }
  const controls = {
    GetCameraExposure: vi.fn(over.read ?? (async () => control({ manual: writes.at(-1)?.[0] ?? true, value: writes.at(-1)?.[1] ?? 100 }))),
    SetCameraExposure: vi.fn(async (_name: string, manual: boolean, value: number) => {
      writes.push([manual, value])
      events.push(`write ${manual} ${value}`)
      return over.write?.(manual, value)
    }),
  }
  const exposure = useExposureControl({
    cameraName: () => 'cam',
    controls: () => controls,
    generation: () => generation,
    hasStream: () => true,
    writeMemo: () => events.push('memo'),
    markUnsaved: () => events.push('unsaved'),
    setControlError: (text) => (state.error = text),
    addControlError: (text) => (state.error = state.error ? `${state.error}\n${text}` : text),
  })
  exposure.control.value = control()
  return { exposure, writes, events, state, controls, bump: () => generation++ }
}

describe('exposure editing', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('writes a fast slider run once, 100 ms after the last move, with the snapped value', async () => {
    const { exposure, writes, events } = rig()
    exposure.control.value = control({ min: 3, max: 2003, step: 10 })
    for (const position of [100, 300, 500, 400]) {
      exposure.setPosition(position)
      await vi.advanceTimersByTimeAsync(60)
    }
    expect(writes).toEqual([])
    expect(exposure.control.value!.value).toBe(43)
    await vi.advanceTimersByTimeAsync(40)
    await vi.advanceTimersByTimeAsync(200)
    expect(writes).toEqual([[true, 43]])
    // Every move writes the memo and marks the view unsaved; the write writes the memo once more.
    expect(events.filter((e) => e === 'memo')).toHaveLength(5)
    expect(events.filter((e) => e === 'unsaved')).toHaveLength(4)
  })

  it('a mode change drops the pending slider write', async () => {
    const { exposure, writes } = rig()
    exposure.setPosition(750)
    const shown = exposure.control.value!.value
    await vi.advanceTimersByTimeAsync(50)
    exposure.setManual(false)
    await vi.advanceTimersByTimeAsync(500)
    expect(writes).toEqual([[false, shown]])
  })

  it('writes one at a time, in the order asked', async () => {
    let release!: () => void
    const first = new Promise<void>((resolve) => (release = resolve))
    const { exposure, events } = rig({ write: (manual) => (manual ? Promise.resolve() : first) })
    exposure.setManual(false)
    exposure.setManual(true)
    await vi.advanceTimersByTimeAsync(1000)
    expect(events.filter((e) => e.startsWith('write'))).toEqual(['write false 100'])
    release()
    await vi.advanceTimersByTimeAsync(1000)
    expect(events.filter((e) => e.startsWith('write'))).toEqual(['write false 100', 'write true 100'])
  })

  it('a write of a stale generation stops without effect, and queued ones are skipped', async () => {
    let release!: () => void
    const hanging = new Promise<void>((resolve) => (release = resolve))
    const { exposure, writes, controls, bump } = rig({ write: () => hanging })
    exposure.setManual(false)
    exposure.setManual(true)
    await vi.advanceTimersByTimeAsync(10)
    bump()
    release()
    await vi.advanceTimersByTimeAsync(1000)
    expect(writes).toEqual([[false, 100]])
    expect(controls.GetCameraExposure).not.toHaveBeenCalled()
  })

  it('keeps the last shown control with the new mode and value when the read-back is unsupported', async () => {
    const { exposure } = rig({ read: async () => control({ supported: false, value: 0 }) })
    exposure.setManual(false)
    await vi.advanceTimersByTimeAsync(500)
    expect(exposure.control.value).toMatchObject({ supported: true, manual: false, value: 100 })
  })

  it.each([
    ['min 0', { min: 0 }],
    ['max not above min', { min: 500, max: 500 }],
  ])('a control the slider cannot map is never written from the slider (%s)', async (_, over) => {
    const { exposure, writes } = rig()
    exposure.control.value = control(over)
    exposure.setPosition(500)
    await vi.advanceTimersByTimeAsync(500)
    expect(writes).toEqual([])
    expect(Number.isFinite(exposure.control.value!.value)).toBe(true)
  })

  it('a failed write is reported with its cause', async () => {
    const { exposure, state } = rig({ write: async () => Promise.reject(new Error('设备忙')) })
    exposure.setManual(false)
    await vi.advanceTimersByTimeAsync(500)
    expect(state.error).toBe('曝光调节失败：设备忙')
  })
})

describe('a write that never answers', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('fails after its time limit, and the writes queued after it still run', async () => {
    const posts: string[] = []
    const fetcher = vi.fn(async (_url: RequestInfo | URL, init?: RequestInit) => {
      if (init?.method === 'POST') {
        posts.push(String(init.body))
        // The first write hangs for good.
        if (posts.length === 1) return new Promise<Response>(() => {})
      }
      return new Response(JSON.stringify(control({ manual: false })), { headers: { 'Content-Type': 'application/json' } })
    }) as unknown as typeof fetch
    const controls = exposureControls('http://127.0.0.1:9', 5000, fetcher)
    const errors: string[] = []
    const exposure = useExposureControl({
      cameraName: () => 'cam',
      controls: () => controls,
      generation: () => 1,
      hasStream: () => true,
      writeMemo: () => {},
      markUnsaved: () => {},
      setControlError: (text) => errors.push(text),
      addControlError: (text) => errors.push(text),
    })
    exposure.control.value = control()
    exposure.setManual(false)
    exposure.setManual(true)
    await vi.advanceTimersByTimeAsync(4000)
    expect(posts).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1500)
    expect(errors).toContain('曝光调节失败：摄像头 5 秒内未响应曝光控制')
    await vi.advanceTimersByTimeAsync(1000)
    expect(posts).toEqual(['{"manual":false,"value":100}', '{"manual":true,"value":100}'])
  })

  it('the HTTP route fails with the reply\'s message, or the status', async () => {
    const reply = (status: number, body: string) => vi.fn(async () => new Response(body, { status })) as unknown as typeof fetch
    await expect(exposureControls('http://x', 5000, reply(500, '{"message":"未找到摄像头：cam","ok":false}')).GetCameraExposure('cam')).rejects.toThrow('未找到摄像头：cam')
    await expect(exposureControls('http://x', 5000, reply(502, 'bad gateway')).SetCameraExposure('cam', true, 5)).rejects.toThrow('HTTP 502')
  })
})
