// The values the console hands the calibration view across reloads: new
// objects only when their content changed, and the view kept (hidden) while
// its machine is briefly missing.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { type EffectScope, effectScope, nextTick, ref, shallowRef } from 'vue'
import { sameContent } from '../../../src/console/stableValue'
import { CALIBRATION_MISSING_LOADS, useCalibrationHandoff } from '../../../src/console/useCalibrationHandoff'
import type { MachineEntry } from '../../../src/model/machines'
import { inject } from '../helpers'

const camera = { id: 'usb-camera-demo', name: '模拟摄像头', deviceId: 'simulation', simulated: true as const }
const crop = (outputWidth: number) => ({ points: [{ x: 1, y: 2 }], outputWidth, outputHeight: 100, sourceWidth: 1920, sourceHeight: 1080 })

// A fresh listing each time, as every load builds one.
function listing(options: { crop?: number; resolution?: string } = {}): MachineEntry {
  return {
    id: 'BR1A2B3C',
    shortId: '2B3C',
    name: 'Line-A',
    displayName: 'Line-A',
    port: '/dev/pts/4',
    connected: true,
    camera: { ...camera },
    stations: [1, 2].map((id) => ({ id, resolution: options.resolution ?? '1080x2400', zCalibrated: true })),
    ...(options.crop ? { cameraCrops: { '2': crop(options.crop) } } : {}),
  }
}

let scope: EffectScope | undefined
afterEach(() => {
  scope?.stop()
  inject(undefined)
})

async function calibrating() {
  inject({ App: { HomeDevice: vi.fn(async () => null) } })
  const devices = ref<MachineEntry[]>([listing({ crop: 300 })])
  const selectedMachine = ref<MachineEntry | undefined>(devices.value[0])
  scope = effectScope()
  const handoff = scope.run(() =>
    useCalibrationHandoff({ devices, selectedMachine, applyRecord: () => {} } as never, shallowRef(null), () => {}),
  )!
  handoff.startCalibration(devices.value[0].stations[1])
  await handoff.confirmHoming()
  await nextTick()
  const load = async (machines: MachineEntry[]) => {
    devices.value = machines
    await nextTick()
  }
  return { handoff, load }
}

describe('calibration view values', () => {
  it('keep their identity across loads of the same content, and change with it', async () => {
    const { handoff, load } = await calibrating()
    expect(handoff.calibrationShown.value).toBe(true)
    const props = () => [handoff.calibrationDevice.value, handoff.calibrationStationProp.value, handoff.calibrationCamera.value, handoff.calibrationCrop.value]
    const first = props()
    expect(first.every((value) => value !== undefined)).toBe(true)

    await load([listing({ crop: 300 })])
    await load([listing({ crop: 300 })])
    props().forEach((value, i) => expect(value).toBe(first[i]))

    // A saved crop changes the device and the crop, not the station or camera.
    await load([listing({ crop: 400 })])
    const [device, station, boundCamera] = props()
    const initialCrop = handoff.calibrationCrop.value
    expect(device).not.toBe(first[0])
    expect(station).toBe(first[1])
    expect(boundCamera).toBe(first[2])
    expect(initialCrop).not.toBe(first[3])
    expect(initialCrop?.outputWidth).toBe(400)

    await load([listing({ crop: 400, resolution: '720x1600' })])
    expect(handoff.calibrationStationProp.value).not.toBe(station)
    expect(handoff.calibrationStationProp.value?.resolution).toBe('720x1600')
  })

  it('stay, hidden, while the machine is missing from a few loads; the view goes after that, the calibration stays asked for', async () => {
    const { handoff, load } = await calibrating()
    const device = handoff.calibrationDevice.value
    for (let missing = 1; missing < CALIBRATION_MISSING_LOADS; missing++) {
      await load([])
      expect(handoff.calibrationShown.value).toBe(false)
      expect(handoff.calibrationMounted.value).toBe(true)
      expect(handoff.calibrationDevice.value).toBe(device)
    }
    await load([listing({ crop: 300 })])
    expect(handoff.calibrationShown.value).toBe(true)
    expect(handoff.calibrationDevice.value).toBe(device)

    for (let missing = 0; missing < CALIBRATION_MISSING_LOADS; missing++) await load([])
    expect(handoff.calibrationMounted.value).toBe(false)
    expect(handoff.pendingCalibration.value).toEqual({ machineId: 'BR1A2B3C', station: 2 })
    // Back in the list, the view shows again.
    await load([listing({ crop: 300 })])
    expect(handoff.calibrationShown.value).toBe(true)
  })
})

describe('same content', () => {
  it.each([
    ['equal records, keys in another order', { a: 1, b: [1, { c: 'x' }] }, { b: [1, { c: 'x' }], a: 1 }, true],
    ['an absent key and an undefined one', { a: 1, b: undefined }, { a: 1 }, true],
    ['a changed nested value', { a: [{ x: 1 }] }, { a: [{ x: 2 }] }, false],
    ['an array and a record', [1], { 0: 1 }, false],
    ['a missing key', { a: 1, b: 2 }, { a: 1 }, false],
    ['undefined and a record', undefined, {}, false],
    ['NaN and NaN', Number.NaN, Number.NaN, true],
  ])('%s', (_name, a, b, same) => {
    expect(sameContent(a, b)).toBe(same)
  })
})
