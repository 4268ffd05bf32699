import { describe, expect, it } from 'vitest'
import { localApi } from '../../src/localApi'

const api = localApi('http://127.0.0.1:9099')

describe('local API addresses', () => {
  it.each([
    ['health', api.health, 'http://127.0.0.1:9099/health'],
    ['stream targets', api.streamTargets, 'http://127.0.0.1:9099/internal/camera/stream/targets'],
    ['stream error', api.streamError, 'http://127.0.0.1:9099/internal/camera/stream/error'],
    ['stream frame, id encoded', api.streamFrame('a b&c'), 'http://127.0.0.1:9099/internal/camera/stream/frame?id=a%20b%26c'],
    ['capture result, id encoded', api.captureResult('capture-1-2-ab/c'), 'http://127.0.0.1:9099/internal/camera/capture/result?id=capture-1-2-ab%2Fc'],
    ['camera exposure, name encoded', api.cameraExposure('USB Cam #1'), 'http://127.0.0.1:9099/internal/camera/exposure?camera=USB%20Cam%20%231'],
    ['command', api.command('A1B2', 3, 'click'), 'http://127.0.0.1:9099/A1B2/3/click'],
    ['capture', api.capture('A1B2', 3), 'http://127.0.0.1:9099/A1B2/3/capture'],
    ['capture with the current preview', api.capture('A1B2', 3, { useCurrentPreview: true }), 'http://127.0.0.1:9099/A1B2/3/capture?use_current_preview=1'],
    ['capture with homing and a queue limit', api.capture('A1B2', 0, { home: true, queueTimeout: 0 }), 'http://127.0.0.1:9099/A1B2/0/capture?home=1&queue_timeout=0'],
    ['default station stream', api.stationStream('A1B2', 3), 'http://127.0.0.1:9099/A1B2/3/stream.mjpeg'],
    [
      'station preview stream, parameters in the given order',
      api.stationStream('A1B2', 3, { mode: 'enhanced', format: 'png', native: true, fps: 15, preview: 1700000000000 }),
      'http://127.0.0.1:9099/A1B2/3/stream.mjpeg?mode=enhanced&format=png&native=1&fps=15&preview=1700000000000',
    ],
    [
      'wall tile stream',
      api.stationStream('A1B2', 2, { mode: 'enhanced', format: 'jpeg', quality: 88, native: true, fps: 12, preview: 5 }),
      'http://127.0.0.1:9099/A1B2/2/stream.mjpeg?mode=enhanced&format=jpeg&quality=88&native=1&fps=12&preview=5',
    ],
    [
      'enhancement overrides, local contrast as its query key, unset ones left out',
      api.stationStream('A1B2', 1, { brightness: -0.5, contrast: undefined, gamma: 2.5, sharpness: 0, localContrast: 1 }),
      'http://127.0.0.1:9099/A1B2/1/stream.mjpeg?brightness=-0.5&gamma=2.5&sharpness=0&local_contrast=1',
    ],
    ['whole camera stream', api.cameraStream('A1B2', { fps: 15, quality: 95 }), 'http://127.0.0.1:9099/A1B2/camera/stream.mjpeg?fps=15&quality=95'],
    ['machine id encoded as a path segment', api.stationStream('a/b c', 1), 'http://127.0.0.1:9099/a%2Fb%20c/1/stream.mjpeg'],
  ])('%s', (_name, address, expected) => {
    expect(address).toBe(expected)
  })

  it('drops one trailing slash of the API address', () => {
    expect(localApi('http://localhost:9099/').health).toBe('http://localhost:9099/health')
    expect(localApi('http://localhost:9099/').base).toBe('http://localhost:9099')
  })
})
