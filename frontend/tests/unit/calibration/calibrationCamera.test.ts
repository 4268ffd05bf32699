import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { inject } from '../helpers'
import { type CameraDeps, useCalibrationCamera } from '../../../src/calibration/useCalibrationCamera'
import { useExposureControl } from '../../../src/calibration/useExposureControl'
import type { CameraCrop } from '../../../src/imaging/cameraRecords'
import { controlsMemoKey } from '../../../src/imaging/controlsMemo'
import type { ExposureControl } from '../../../src/model/cameraControls'

const CAMERA = { id: 'cam-1', name: 'USB Cam', deviceId: 'dev-1' }
const control = (over: Partial<ExposureControl> = {}): ExposureControl => ({ supported: true, manual: false, value: 156, min: 1, max: 5000, step: 1, ...over })

function fakeStream(size: { width: number; height: number }, keeps = true) {
  const settings: Record<string, unknown> = { ...size, frameRate: 30, brightness: 0, focusMode: 'continuous' }
  const track = {
    kind: 'video',
    getSettings: () => ({ ...settings }),
    getCapabilities: () => ({ brightness: { min: -64, max: 64, step: 1 }, focusMode: ['manual', 'continuous'] }),
    applyConstraints: vi.fn(async (c: { advanced: Record<string, unknown>[] }) => {
      if (keeps) Object.assign(settings, c.advanced[0])
    }),
    stop: vi.fn(),
  }
  return { track, stream: { getVideoTracks: () => [track], getTracks: () => [track] } as unknown as MediaStream }
}

function crop(over: Partial<CameraCrop> = {}): CameraCrop {
  return {
    points: [{ x: 10, y: 10 }, { x: 100, y: 10 }, { x: 100, y: 200 }, { x: 10, y: 200 }],
    outputWidth: 1080,
    outputHeight: 2400,
    sourceWidth: 640,
    sourceHeight: 480,
    coordinateSpace: 'source-pixels',
    ...over,
  }
}

type RigOptions = Partial<CameraDeps> & {
  exposureReads?: ExposureControl[]
  /** Replaces the exposure read (after the listed reads are used up). */
  readExposure?: () => Promise<ExposureControl>
  writeExposure?: () => Promise<void>
}

function rig(over: RigOptions = {}) {
  const exposureWrites: Array<[boolean, number]> = []
  // Exposure reads and writes and the waits between them, in order.
  const events: string[] = []
  const reads = [...(over.exposureReads ?? [])]
  const controls = {
    GetCameraExposure: vi.fn(async () => {
      events.push('read')
      return reads.shift() ?? (over.readExposure ? over.readExposure() : control())
    }),
    SetCameraExposure: vi.fn(async (_n: string, manual: boolean, value: number) => {
      exposureWrites.push([manual, value])
      events.push(`write ${manual} ${value}`)
      await over.writeExposure?.()
    }),
  }
  const sleep = async (ms: number) => {
    events.push(`wait ${ms}`)
  }
  const calls = { fit: [] as unknown[], unsaved: 0, memo: 0, disabled: 0 }
  let generation = () => 0
  const exposure = useExposureControl({
    cameraName: () => CAMERA.name,
    controls: () => controls,
    generation: () => generation(),
    hasStream: () => true,
    writeMemo: () => calls.memo++,
    markUnsaved: () => calls.unsaved++,
    setControlError: (text) => (camera.controlError.value = text),
    addControlError: (text) => camera.addControlError(text),
    sleep,
  })
  const camera = useCalibrationCamera({
    machineId: () => 'BR1',
    stationId: () => 3,
    camera: () => CAMERA,
    initialCrop: () => undefined,
    acquireCamera: () => undefined,
    exposure,
    controls: () => controls,
    enhancerSettings: () => ({ enabled: true, sharpness: 0.7, contrast: 1.06, localContrast: 0.14 }),
    disableEnhancement: () => calls.disabled++,
    writeMemo: () => calls.memo++,
    markUnsaved: () => calls.unsaved++,
    fitOnce: (size) => calls.fit.push(size),
    matchesSaved: () => true,
    sleep,
    ...over,
  })
  generation = camera.generation
  return { camera, exposure, controls, exposureWrites, calls, events }
}

beforeEach(() => {
  localStorage.clear()
  vi.spyOn(HTMLMediaElement.prototype, 'play').mockResolvedValue(undefined)
})
afterEach(() => vi.restoreAllMocks())

describe('opening the camera', () => {
  it.each<[string, Partial<CameraDeps>, string]>([
    ['the simulated camera', { camera: () => ({ id: 'usb-camera-demo', name: '模拟摄像头', deviceId: 'simulation', simulated: true }) }, '当前绑定的是模拟摄像头，真实 USB 摄像头到货后可在此查看实时画面。'],
    // jsdom offers no navigator.mediaDevices: the web view has no camera access.
    ['a web view without camera access', { getUserMedia: undefined }, '当前桌面运行环境无法访问摄像头，将显示模拟画面。'],
  ])('shows a note for %s', async (_, over, note) => {
    const getUserMedia = vi.fn()
    const { camera } = rig({ getUserMedia, ...over })
    await camera.open()
    expect(camera.cameraNote.value).toBe(note)
    expect(camera.playing.value).toBe(false)
    expect(getUserMedia).not.toHaveBeenCalled()
  })

  it('asks for the saved size exactly, then for 1920 × 1080 ideally, and warns about a different size', async () => {
    const { stream } = fakeStream({ width: 1280, height: 720 })
    const getUserMedia = vi.fn().mockRejectedValueOnce(new Error('OverconstrainedError')).mockResolvedValueOnce(stream)
    const { camera, calls } = rig({ getUserMedia, initialCrop: () => crop() })
    await camera.open()
    expect(getUserMedia.mock.calls.map(([c]) => c.video)).toEqual([
      { frameRate: { ideal: 30 }, deviceId: { exact: 'dev-1' }, width: { exact: 640 }, height: { exact: 480 } },
      { frameRate: { ideal: 30 }, deviceId: { exact: 'dev-1' }, width: { ideal: 1920 }, height: { ideal: 1080 } },
    ])
    expect(camera.ready.value).toBe(true)
    expect({ ...camera.frame }).toEqual({ width: 1280, height: 720 })
    expect(calls.fit).toEqual([{ width: 1280, height: 720 }])
    expect(camera.modeWarning.value).toBe('此工位标定使用 640 × 480，摄像头当前输出 1280 × 720。画面范围可能不同，请重连摄像头或重新标定。')
    // jsdom has no WebGL: the enhancer cannot start, so enhancement goes off with its text.
    expect(calls.disabled).toBe(1)
    expect(camera.controlError.value).toBe('当前图形环境不支持 WebGL 清晰度增强')
  })

  it('own camera: restores the memo\'s web settings and the saved exposure, and writes the memo', async () => {
    localStorage.setItem(controlsMemoKey('BR1', 3, CAMERA), JSON.stringify({ web: { brightness: 12, focusMode: 'manual' }, exposure: { manual: true, value: 300 } }))
    const { stream, track } = fakeStream({ width: 640, height: 480 })
    const { camera, exposureWrites, exposure, calls, events } = rig({
      getUserMedia: vi.fn().mockResolvedValue(stream),
      initialCrop: () => crop(),
      exposureReads: [control(), control({ manual: true, value: 300 }), control({ manual: true, value: 300 })],
    })
    await camera.open()
    expect(track.applyConstraints).toHaveBeenCalledWith({ advanced: [{ brightness: 12, focusMode: 'manual' }] })
    expect(camera.webValues.value).toMatchObject({ brightness: 12, focusMode: 'manual' })
    expect(exposureWrites).toEqual([[true, 300]])
    // The control read once; the exposure write with its 120 ms settle and read-back; 180 ms; the check.
    expect(events.filter((e) => e === 'read' || e.startsWith('write') || e === 'wait 120' || e === 'wait 180')).toEqual([
      'read',
      'write true 300',
      'wait 120',
      'read',
      'wait 180',
      'read',
    ])
    expect(exposure.control.value).toMatchObject({ manual: true, value: 300 })
    expect(camera.controlError.value).toBe('当前图形环境不支持 WebGL 清晰度增强')
    expect(calls.memo).toBe(1)
    expect(camera.modeWarning.value).toBe('')
  })

  it('reports a camera that does not keep the saved exposure after two writes', async () => {
    const { stream } = fakeStream({ width: 640, height: 480 })
    const { camera, exposureWrites } = rig({
      getUserMedia: vi.fn().mockResolvedValue(stream),
      initialCrop: () => crop({ capture: { exposure: { manual: true, value: 300 } } }),
      exposureReads: [control(), ...Array.from({ length: 4 }, () => control({ manual: true, value: 80 }))],
    })
    await camera.open()
    expect(exposureWrites).toEqual([[true, 300], [true, 300]])
    expect(camera.controlError.value).toBe('当前图形环境不支持 WebGL 清晰度增强\n摄像头未保持已保存的曝光值（期望 300，当前 80）')
  })

  // jsdom has no WebGL, so the enhancer's own failure comes first in every case.
  it.each<[string, RigOptions, string[], Array<[boolean, number]>]>([
    [
      'a failed write is an exposure-adjustment failure and the camera is still checked',
      { writeExposure: () => Promise.reject(new Error('设备忙')) },
      ['曝光调节失败：设备忙', '摄像头未保持已保存的曝光值（期望 300，当前 156）'],
      [[true, 300], [true, 300]],
    ],
    [
      'a failed first write, kept after the second',
      { exposureReads: [control(), control(), control(), control({ manual: true, value: 300 })], writeExposure: vi.fn().mockRejectedValueOnce(new Error('设备忙')) },
      ['曝光调节失败：设备忙'],
      [[true, 300], [true, 300]],
    ],
    [
      'a control that cannot be read',
      { readExposure: () => Promise.reject(new Error('未找到摄像头')) },
      ['无法读取硬件曝光：未找到摄像头'],
      [],
    ],
  ])('keeps every failure of the opening in view: %s', async (_, over, texts, writes) => {
    const { stream } = fakeStream({ width: 640, height: 480 })
    const { camera, exposureWrites } = rig({
      getUserMedia: vi.fn().mockResolvedValue(stream),
      initialCrop: () => crop({ capture: { exposure: { manual: true, value: 300 } } }),
      ...over,
    })
    await camera.open()
    expect(camera.ready.value).toBe(true)
    expect(camera.controlError.value.split('\n')).toEqual(['当前图形环境不支持 WebGL 清晰度增强', ...texts])
    expect(exposureWrites).toEqual(writes)
  })

  it.each([
    ['NaN', Number.NaN],
    ['Infinity', Infinity],
    ['a text', '300'],
  ])('never writes a saved exposure that is not a finite number (%s)', async (_, value) => {
    const { stream } = fakeStream({ width: 640, height: 480 })
    const { camera, exposureWrites, exposure } = rig({
      getUserMedia: vi.fn().mockResolvedValue(stream),
      initialCrop: () => crop({ capture: { exposure: { manual: true, value: value as number } } }),
    })
    await camera.open()
    expect(exposureWrites).toEqual([])
    expect(exposure.control.value).toMatchObject({ supported: true })
  })

  it('shared camera: restores nothing, reads the exposure, and leaves the shared tracks running on close', async () => {
    localStorage.setItem(controlsMemoKey('BR1', 3, CAMERA), JSON.stringify({ web: { brightness: 12 }, exposure: { manual: true, value: 300 } }))
    const { stream, track } = fakeStream({ width: 640, height: 480 })
    const getUserMedia = vi.fn()
    const { camera, exposureWrites, exposure, controls } = rig({ getUserMedia, acquireCamera: () => async () => stream, initialCrop: () => crop() })
    await camera.open()
    expect(getUserMedia).not.toHaveBeenCalled()
    expect(track.applyConstraints).not.toHaveBeenCalled()
    expect(exposureWrites).toEqual([])
    expect(controls.GetCameraExposure).toHaveBeenCalledTimes(1)
    expect(exposure.control.value).toMatchObject({ supported: true, value: 156 })
    expect(camera.ready.value).toBe(true)
    camera.close()
    expect(track.stop).not.toHaveBeenCalled()
    expect(camera.playing.value).toBe(false)
    expect({ ...camera.frame }).toEqual({ width: 0, height: 0 })
    expect(exposure.control.value).toBeNull()
  })

  it('an opening overtaken by a close stops its own stream and changes nothing', async () => {
    const { stream, track } = fakeStream({ width: 640, height: 480 })
    let answer!: (s: MediaStream) => void
    const { camera, calls } = rig({ getUserMedia: vi.fn(() => new Promise<MediaStream>((resolve) => (answer = resolve))) })
    const opening = camera.open()
    await Promise.resolve()
    camera.close()
    answer(stream)
    await opening
    expect(track.stop).toHaveBeenCalled()
    expect(camera.playing.value).toBe(false)
    expect(camera.ready.value).toBe(false)
    expect(calls.fit).toEqual([])
  })

  it('a failed opening leaves the mock scene with a note naming the camera and the cause', async () => {
    const { camera } = rig({ getUserMedia: vi.fn().mockRejectedValue(new Error('NotReadableError: busy')) })
    await camera.open()
    expect(camera.cameraNote.value).toBe('无法打开 USB Cam，将显示模拟画面。NotReadableError: busy')
    expect(camera.playing.value).toBe(false)
  })
})

describe('while the camera opens', () => {
  it('the frame size is the playing picture\'s from the start, and the points are fitted to it once', async () => {
    const { stream } = fakeStream({ width: 640, height: 480 })
    let answer!: (c: ExposureControl) => void
    const { camera, calls } = rig({
      getUserMedia: vi.fn().mockResolvedValue(stream),
      readExposure: () => new Promise<ExposureControl>((resolve) => (answer = resolve)),
    })
    const opening = camera.open()
    await vi.waitFor(() => expect(answer).toBeDefined())
    // Playing, the opening not yet done: the crop and the stage already use the camera's own size.
    expect(camera.playing.value).toBe(true)
    expect(camera.ready.value).toBe(false)
    expect({ ...camera.frame }).toEqual({ width: 640, height: 480 })
    expect(calls.fit).toEqual([{ width: 640, height: 480 }])
    answer(control())
    await opening
    expect(camera.ready.value).toBe(true)
    expect(calls.fit).toEqual([{ width: 640, height: 480 }])
  })

  it('a web-setting edit answered after a reconnect changes neither the new web values nor the memo', async () => {
    const first = fakeStream({ width: 640, height: 480 })
    const second = fakeStream({ width: 640, height: 480 })
    let answer!: () => void
    first.track.applyConstraints.mockImplementationOnce(() => new Promise<void>((resolve) => (answer = resolve)))
    const getUserMedia = vi.fn().mockResolvedValueOnce(first.stream).mockResolvedValueOnce(second.stream)
    const { camera, calls } = rig({ getUserMedia })
    await camera.open()
    const edit = camera.applyWebSettings({ brightness: 40 }, true)
    await camera.open()
    const before = { memo: calls.memo, unsaved: calls.unsaved }
    answer()
    await edit
    expect(camera.webValues.value).toMatchObject({ brightness: 0 })
    expect({ memo: calls.memo, unsaved: calls.unsaved }).toEqual(before)
  })

  it('a gain read that never answers fails after 5 s and the opening finishes', async () => {
    vi.useFakeTimers()
    try {
      inject({ App: { GetCameraGain: () => new Promise(() => {}) } })
      const { stream } = fakeStream({ width: 640, height: 480 })
      const { camera } = rig({ getUserMedia: vi.fn().mockResolvedValue(stream) })
      const opening = camera.open()
      await vi.advanceTimersByTimeAsync(4900)
      expect(camera.ready.value).toBe(false)
      await vi.advanceTimersByTimeAsync(200)
      await opening
      expect(camera.ready.value).toBe(true)
      expect(camera.controlError.value.split('\n')).toContain('无法读取硬件增益：摄像头 5 秒内未响应增益控制')
    } finally {
      inject(undefined)
      vi.useRealTimers()
    }
  })
})
