import { beforeEach, describe, expect, it } from 'vitest'
import {
  CAMERA_CONFIG_KEY,
  bindCamera,
  mergeMachineEntries,
  readCameraConfig,
  saveStationCrop,
  writeMachineRecord,
  type MachineWithCamera,
} from '../../../src/imaging/cameraConfigStore'
import { SIMULATED_CAMERA, type CameraCrop } from '../../../src/imaging/cameraRecords'

const usbCamera = { id: 'cam-1', name: 'USB Camera', deviceId: 'cam-1' }
const otherCamera = { id: 'cam-2', name: 'Other', deviceId: 'cam-2' }

const crop = (x: number): CameraCrop => ({
  points: [
    { x, y: 1 },
    { x: 2, y: 1 },
    { x: 2, y: 3 },
    { x, y: 3 },
  ],
  outputWidth: 1080,
  outputHeight: 2400,
  sourceWidth: 1920,
  sourceHeight: 1080,
  coordinateSpace: 'source-pixels',
})

function stored(): unknown {
  return JSON.parse(localStorage.getItem(CAMERA_CONFIG_KEY) ?? 'null')
}

beforeEach(() => localStorage.clear())

describe('reading the store', () => {
  it.each([
    { name: 'missing key', text: null, config: {} },
    { name: 'text that does not parse', text: '{"A":', config: {} },
    { name: 'a list', text: '[{"camera":{}}]', config: {} },
    { name: 'null', text: 'null', config: {} },
    { name: 'a number', text: '5', config: {} },
    { name: 'a string', text: '"{}"', config: {} },
    { name: 'a record that is not an object', text: '{"A1": 5, "B2": null, "C3": [1]}', config: { A1: {}, B2: {}, C3: {} } },
    {
      name: 'a binding or crops that are not objects',
      text: '{"A1": {"camera": "cam", "cameraCrops": [1]}}',
      config: { A1: {} },
    },
    {
      name: 'crops that are not objects are dropped, the others kept',
      text: '{"A1": {"camera": {"id": "c", "name": "n", "deviceId": ""}, "cameraCrops": {"1": "x", "2": {"outputWidth": 5}}}}',
      config: { A1: { camera: { id: 'c', name: 'n', deviceId: '' }, cameraCrops: { '2': { outputWidth: 5 } } } },
    },
  ])('$name', ({ text, config }) => {
    if (text !== null) localStorage.setItem(CAMERA_CONFIG_KEY, text)
    expect(readCameraConfig()).toEqual(config)
  })

  it('ids such as "__proto__" are plain keys', () => {
    localStorage.setItem(CAMERA_CONFIG_KEY, '{"__proto__": {"camera": {"id": "p", "name": "p", "deviceId": "p"}}}')
    const config = readCameraConfig()
    expect(Object.getPrototypeOf(config)).toBe(Object.prototype)
    expect(Object.hasOwn(config, '__proto__')).toBe(true)
    const [plain, named] = mergeMachineEntries([{ id: 'constructor' }, { id: '__proto__' }], config)
    expect(plain).toEqual({ id: 'constructor', stations: [] })
    expect(named.camera).toEqual({ id: 'p', name: 'p', deviceId: 'p' })
  })
})

describe('writing the store', () => {
  it('a write over unparsable text leaves only the written machine', () => {
    localStorage.setItem(CAMERA_CONFIG_KEY, 'not json')
    bindCamera({ id: 'A1' }, usbCamera)
    expect(stored()).toEqual({ A1: { camera: usbCamera, cameraCrops: {} } })
  })

  it('a write keeps the other machines as stored', () => {
    localStorage.setItem(CAMERA_CONFIG_KEY, '{"B2": {"camera": {"id": "x"}, "extra": 1}, "C3": 7}')
    writeMachineRecord('A1', { camera: usbCamera })
    expect(stored()).toEqual({ B2: { camera: { id: 'x' }, extra: 1 }, C3: 7, A1: { camera: usbCamera } })
  })

  it('one saved crop is written with its keys in order', () => {
    const shuffled = {
      capture: {
        gain: { value: 2, automatic: false },
        exposure: { value: 156, manual: true },
        web: { whiteBalanceMode: 'manual', brightness: 0, exposureTime: 156 },
        antiFlickerHz: 50,
        autoMetering: true,
        frames: 5,
      },
      enhancement: { autoTone: 0.35, localContrast: 0.14, illuminationBalance: 0.45, temporalDenoise: 0.8, contrast: 1.06, sharpness: 0.7, enabled: true },
      coordinateSpace: 'source-pixels',
      sourceHeight: 1080,
      sourceWidth: 1920,
      outputHeight: 2400,
      outputWidth: 1080,
      points: [
        { y: 1, x: 0 },
        { y: 1, x: 2 },
        { y: 3, x: 2 },
        { y: 3, x: 0 },
      ],
    } as unknown as CameraCrop
    saveStationCrop({ id: 'A1', camera: usbCamera }, 3, shuffled)
    expect(localStorage.getItem(CAMERA_CONFIG_KEY)).toBe(
      '{"A1":{"camera":{"id":"cam-1","name":"USB Camera","deviceId":"cam-1"},"cameraCrops":{"3":{' +
        '"points":[{"x":0,"y":1},{"x":2,"y":1},{"x":2,"y":3},{"x":0,"y":3}],' +
        '"outputWidth":1080,"outputHeight":2400,"sourceWidth":1920,"sourceHeight":1080,"coordinateSpace":"source-pixels",' +
        '"enhancement":{"enabled":true,"sharpness":0.7,"contrast":1.06,"temporalDenoise":0.8,"illuminationBalance":0.45,"localContrast":0.14,"autoTone":0.35},' +
        '"capture":{"frames":5,"autoMetering":true,"antiFlickerHz":50,' +
        '"web":{"exposureTime":156,"brightness":0,"whiteBalanceMode":"manual"},' +
        '"exposure":{"manual":true,"value":156},"gain":{"automatic":false,"value":2}}}}}}',
    )
  })

  it('absent crop keys are left out of the text', () => {
    saveStationCrop({ id: 'A1' }, 1, { ...crop(0), capture: { frames: 5, autoMetering: true, antiFlickerHz: 60, exposure: undefined } })
    const text = localStorage.getItem(CAMERA_CONFIG_KEY)!
    expect(text).not.toContain('exposure')
    expect(text).not.toContain('"camera"')
    expect(text).toContain('"capture":{"frames":5,"autoMetering":true,"antiFlickerHz":60}')
  })

  it.each([
    { name: 'binding another camera keeps every crop', machine: { id: 'A1', camera: usbCamera, cameraCrops: { '1': crop(0), '2': crop(5) } } },
    { name: 'binding a first camera starts with no crops', machine: { id: 'A1' } },
  ])('$name', ({ machine }: { machine: MachineWithCamera }) => {
    const record = bindCamera(machine, otherCamera)
    expect(record).toEqual({ camera: otherCamera, cameraCrops: machine.cameraCrops ?? {} })
    expect(stored()).toEqual({ A1: record })
  })

  it('saving one station leaves the binding and the other stations as they were', () => {
    const machine = { id: 'A1', camera: SIMULATED_CAMERA, cameraCrops: { '1': crop(0), '3': crop(1) } }
    const record = saveStationCrop(machine, 3, crop(9))
    expect(record).toEqual({ camera: SIMULATED_CAMERA, cameraCrops: { '1': crop(0), '3': crop(9) } })
    saveStationCrop({ id: 'A1', ...record }, 2, crop(4))
    expect(stored()).toEqual({ A1: { camera: SIMULATED_CAMERA, cameraCrops: { '1': crop(0), '2': crop(4), '3': crop(9) } } })
    expect(machine.cameraCrops['3']).toEqual(crop(1))
  })
})

describe('merging the store into the machine list', () => {
  const device = { id: 'A1', shortId: 'A1', name: '', displayName: 'A1', port: '/dev/pts/1', connected: true, stations: [{ id: 1, resolution: '', zCalibrated: true }] }

  it.each([
    { name: 'no listing', listed: null, config: {}, merged: [] },
    { name: 'no record', listed: [device], config: {}, merged: [device] },
    {
      name: 'stored camera and crops laid over the listing',
      listed: [{ ...device, camera: { id: 'native', name: 'native' } }],
      config: { A1: { camera: usbCamera, cameraCrops: { '1': crop(0) } } },
      merged: [{ ...device, camera: usbCamera, cameraCrops: { '1': crop(0) } }],
    },
    {
      name: 'a record without a camera keeps the listed one',
      listed: [{ ...device, camera: { id: 'native', name: 'native' } }],
      config: { A1: { cameraCrops: {} } },
      merged: [{ ...device, camera: { id: 'native', name: 'native' }, cameraCrops: {} }],
    },
    {
      name: 'missing stations become an empty list',
      listed: [{ id: 'B2' }],
      config: { B2: { camera: usbCamera } },
      merged: [{ id: 'B2', camera: usbCamera, stations: [] }],
    },
    {
      name: 'records are matched by full id only, in listing order',
      listed: [{ id: 'B2' }, { id: 'A1B2' }],
      config: { A1B2: { camera: usbCamera }, '2': { camera: otherCamera } },
      merged: [
        { id: 'B2', stations: [] },
        { id: 'A1B2', camera: usbCamera, stations: [] },
      ],
    },
  ])('$name', ({ listed, config, merged }) => {
    expect(mergeMachineEntries(listed as never, config as never)).toEqual(merged)
  })
})
