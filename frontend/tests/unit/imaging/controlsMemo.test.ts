import { beforeEach, describe, expect, it } from 'vitest'
import { controlsMemoKey, readControlsMemo, writeControlsMemo } from '../../../src/imaging/controlsMemo'

const camera = { id: 'cam-1', deviceId: 'dev-1' }
const v2 = 'brimal-camera-controls-v2:A1:3:dev-1'
const v1 = 'brimal-camera-controls-v1:dev-1'

beforeEach(() => localStorage.clear())

describe('controls memo', () => {
  it.each([
    { name: 'nothing stored', stored: {}, memo: {} },
    {
      name: 'the current key wins over the older one',
      stored: { [v2]: '{"web":{"gain":1},"exposure":{"manual":true,"value":80}}', [v1]: '{"gain":9}' },
      memo: { web: { gain: 1 }, exposure: { manual: true, value: 80 } },
    },
    { name: 'the older key gives the web settings', stored: { [v1]: '{"brightness":4}' }, memo: { web: { brightness: 4 } } },
    { name: 'current key that does not parse', stored: { [v2]: '{', [v1]: '{"gain":9}' }, memo: {} },
    { name: 'older key that does not parse', stored: { [v1]: 'nope' }, memo: {} },
    { name: 'current key that is not an object', stored: { [v2]: '[1,2]' }, memo: {} },
    { name: 'older key that is not an object', stored: { [v1]: '"text"' }, memo: {} },
    { name: 'another station does not count', stored: { 'brimal-camera-controls-v2:A1:4:dev-1': '{"web":{}}' }, memo: {} },
  ])('$name', ({ stored, memo }) => {
    for (const [key, text] of Object.entries(stored)) localStorage.setItem(key, text)
    expect(readControlsMemo('A1', 3, camera)).toEqual(memo)
  })

  it.each([
    { camera: { id: 'cam-1', deviceId: 'dev-1' }, key: 'brimal-camera-controls-v2:A1:3:dev-1' },
    { camera: { id: 'camera-2', deviceId: '' }, key: 'brimal-camera-controls-v2:A1:3:camera-2' },
  ])('key for $camera.id / $camera.deviceId', ({ camera, key }) => {
    expect(controlsMemoKey('A1', 3, camera)).toBe(key)
  })

  it('a write goes to the current key only', () => {
    localStorage.setItem(v1, '{"gain":9}')
    writeControlsMemo('A1', 3, camera, { web: { gain: 2 } })
    expect(localStorage.getItem(v2)).toBe('{"web":{"gain":2}}')
    expect(localStorage.getItem(v1)).toBe('{"gain":9}')
    expect(readControlsMemo('A1', 3, camera)).toEqual({ web: { gain: 2 } })
  })
})
