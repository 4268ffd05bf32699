import { describe, expect, it, vi } from 'vitest'
import { type MediaDevicesLike, scanCameras } from '../../../src/imaging/cameraPicker'

const simulated = { id: 'usb-camera-demo', name: '模拟摄像头', deviceId: 'simulation', simulated: true }
const video = (deviceId: string, label: string) => ({ kind: 'videoinput', deviceId, label })

describe('camera picker scan', () => {
  it.each([
    { name: 'no media devices', media: undefined, choices: [simulated], note: '当前环境不支持摄像头枚举' },
    { name: 'no device listing', media: {}, choices: [simulated], note: '当前环境不支持摄像头枚举' },
    {
      name: 'no camera found',
      media: { enumerateDevices: async () => [{ kind: 'audioinput', deviceId: 'm', label: 'Mic' }] },
      choices: [simulated],
      note: '未发现摄像头。可以先使用模拟摄像头演练工位裁剪。',
    },
    {
      name: 'refused permission: inputs without labels or ids, in listed order',
      media: {
        getUserMedia: async () => Promise.reject(new Error('NotAllowedError')),
        enumerateDevices: async () => [video('', ''), { kind: 'audioinput', deviceId: '', label: '' }, video('', '')],
      },
      choices: [
        { id: 'camera-1', name: 'USB 摄像头 1', deviceId: '' },
        { id: 'camera-2', name: 'USB 摄像头 2', deviceId: '' },
        simulated,
      ],
      note: '',
    },
    {
      name: 'a listing failure',
      media: { enumerateDevices: async () => Promise.reject(new Error('listing broke')) },
      choices: [simulated],
      note: 'listing broke',
    },
  ])('$name', async ({ media, choices, note }) => {
    expect(await scanCameras(media as MediaDevicesLike | undefined)).toEqual({ choices, note })
  })

  it('asks for a video-only stream first and stops it after listing', async () => {
    const events: string[] = []
    const stop = vi.fn(() => events.push('stop'))
    const media: MediaDevicesLike = {
      getUserMedia: vi.fn(async () => {
        events.push('ask')
        return { getTracks: () => [{ stop }] }
      }),
      enumerateDevices: async () => {
        events.push('list')
        return [video('d1', 'Front')]
      },
    }
    expect(await scanCameras(media)).toEqual({ choices: [{ id: 'd1', name: 'Front', deviceId: 'd1' }, simulated], note: '' })
    expect(media.getUserMedia).toHaveBeenCalledWith({ video: true, audio: false })
    expect(events).toEqual(['ask', 'list', 'stop'])
  })
})
