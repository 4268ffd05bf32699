import { describe, expect, it } from 'vitest'
import { cameraFromVideoInput, outputSizeFromResolution } from '../../../src/imaging/cameraRecords'
import { contextMenuPosition, previewSize } from '../../../src/console/machines'
import { failureText } from '../../../src/failureText'

describe('output size from a station resolution', () => {
  it.each([
    ['1080x2340', 1080, 2340],
    ['720x1600', 720, 1600],
    ['1x8192', 1, 8192],
    ['01080x02400', 1080, 2400],
    // anything but digits "x" digits: the default
    ['1080X2340', 1080, 2400],
    ['1080×2340', 1080, 2400],
    ['1080 x 2340', 1080, 2400],
    [' 1080x2340', 1080, 2400],
    ['1080x2340p', 1080, 2400],
    ['1080x', 1080, 2400],
    ['', 1080, 2400],
    [undefined, 1080, 2400],
    // sides outside 1..8192: the default
    ['0x2340', 1080, 2400],
    ['1080x8193', 1080, 2400],
    ['99999999999999999999x1', 1080, 2400],
  ])('%j → %d × %d', (resolution, width, height) => {
    expect(outputSizeFromResolution(resolution)).toEqual({ width, height })
  })
})

describe('preview size of a station', () => {
  const crop = (outputWidth: number, outputHeight: number) => ({ points: [], outputWidth, outputHeight, sourceWidth: 1, sourceHeight: 1 })
  it.each([
    { name: 'crop size', crop: crop(720, 1600), resolution: '1080x2340', size: { width: 720, height: 1600 } },
    { name: 'zero crop width falls to the resolution', crop: crop(0, 1600), resolution: '1080x2340', size: { width: 1080, height: 2340 } },
    { name: 'no crop', crop: undefined, resolution: '1080x2340', size: { width: 1080, height: 2340 } },
    { name: 'upper-case X', crop: undefined, resolution: '1080X2340', size: { width: 1080, height: 2340 } },
    { name: 'multiplication sign and blanks', crop: undefined, resolution: '1080 × 2340', size: { width: 1080, height: 2340 } },
    { name: 'first match inside other text', crop: undefined, resolution: 'res 1080x2340 / 720x1600', size: { width: 1080, height: 2340 } },
    { name: 'one number only', crop: undefined, resolution: '1080', size: undefined },
    { name: 'empty', crop: undefined, resolution: '', size: undefined },
  ])('$name', ({ crop, resolution, size }) => {
    expect(previewSize(crop, resolution)).toEqual(size)
  })
})

describe('context menu position', () => {
  it.each([
    { at: [100, 200], window: [1240, 780], menu: { left: 100, top: 200 } },
    { at: [1239, 779], window: [1240, 780], menu: { left: 1050, top: 710 } },
    { at: [1100, 50], window: [1240, 780], menu: { left: 1050, top: 50 } },
  ])('pointer $at in $window', ({ at, window, menu }) => {
    expect(contextMenuPosition(at[0], at[1], window[0], window[1])).toEqual(menu)
  })
})

describe('camera records of video inputs', () => {
  it.each([
    { input: { deviceId: 'abc', label: 'HD Cam' }, position: 1, camera: { id: 'abc', name: 'HD Cam', deviceId: 'abc' } },
    { input: { deviceId: '', label: '' }, position: 2, camera: { id: 'camera-2', name: 'USB 摄像头 2', deviceId: '' } },
    { input: { deviceId: 'abc', label: '' }, position: 3, camera: { id: 'abc', name: 'USB 摄像头 3', deviceId: 'abc' } },
  ])('$input.deviceId/$input.label at $position', ({ input, position, camera }) => {
    expect(cameraFromVideoInput(input, position)).toEqual(camera)
  })
})

describe('failure text', () => {
  it.each([
    [new Error('修改名称失败: 名称为空'), '修改名称失败: 名称为空'],
    ['Error:   spaced', 'spaced'],
    ['Error:tight', 'tight'],
    ['Error:\n\tline', 'line'],
    [new TypeError('bad'), 'TypeError: bad'],
    ['plain text', 'plain text'],
    ['text with Error: inside', 'text with Error: inside'],
    [new Error('Error: twice'), 'Error: twice'],
    [42, '42'],
  ])('%s → %j', (failure, text) => {
    expect(failureText(failure)).toBe(text)
  })
})
