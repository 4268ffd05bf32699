import { describe, expect, it } from 'vitest'
import { AttemptCounter, retryDelay } from '../../../src/preview/retry'
import { relayAddress, stationStreamAddress, tileHost, tileStreamAddress } from '../../../src/preview/streamAddress'
import { stallTimeMs, streamStopped } from '../../../src/preview/streamWatch'
import { wallLayout } from '../../../src/preview/wallLayout'
import { chooseScreen, fitWindow } from '../../../src/preview/windowFit'

const portrait = { width: 1080, height: 2340 }
const landscape = { width: 1920, height: 1080 }
const screen = (width: number, height: number, isCurrent = false, isPrimary = false) => ({ isCurrent, isPrimary, size: { width, height } })

describe('wall layout', () => {
  it.each([
    ['no tiles', [], 1920, 1080, { columns: 1, rows: 1 }],
    ['1 station', [portrait], 1920, 1080, { columns: 1, rows: 1 }],
    ['4 portrait stations on 1920 x 1080', Array(4).fill(portrait), 1920, 1080, { columns: 4, rows: 1 }],
    ['3 landscape stations in 1920 x 1080', Array(3).fill(landscape), 1920, 1080, { columns: 2, rows: 2 }],
    ['4 portrait stations in a tall window', Array(4).fill(portrait), 1080, 2340, { columns: 2, rows: 2 }],
    ['20 portrait stations on 1920 x 1080', Array(20).fill(portrait), 1920, 1080, { columns: 10, rows: 2 }],
  ])('%s', (_name, tiles, width, height, expected) => {
    expect(wallLayout(tiles, width, height)).toEqual(expected)
  })

  it('keeps the fewest columns among equal scores', () => {
    // 4 portrait stations on 1920 x 1080: 2 and 3 columns (2 rows each) give
    // the same cells' height, so the same score; 2 is kept, then 4 wins.
    const score = (c: number) => {
      const r = Math.ceil(4 / c)
      const w = (1920 - 2 * (c - 1)) / c
      const h = (1080 - 2 * (r - 1)) / r
      const a = 1080 / 2340
      return 4 * Math.min(w, h * a) * Math.min(h, w / a)
    }
    expect(score(2)).toBe(score(3))
    expect(wallLayout(Array(4).fill(portrait), 1920, 1080)).toEqual({ columns: 4, rows: 1 })
    // Where nothing beats the tie, the fewer columns stay.
    expect(wallLayout(Array(2).fill({ width: 1, height: 1 }), 100, 100)).toEqual({ columns: 1, rows: 2 })
  })
})

describe('window fit', () => {
  it.each([
    ['1080 x 2340 on 1920 x 1080', [screen(1920, 1080, true)], portrait, { width: 439, height: 950 }],
    ['320 x 200 is never enlarged', [screen(1920, 1080, true)], { width: 320, height: 200 }, { width: 320, height: 200 }],
    ['the current screen first', [screen(800, 600, false, true), screen(1920, 1080, true)], portrait, { width: 439, height: 950 }],
    ['then the primary one', [screen(800, 600), screen(1920, 1080, false, true)], portrait, { width: 439, height: 950 }],
    ['then the first', [screen(1920, 1080), screen(800, 600)], portrait, { width: 439, height: 950 }],
    ['no screen: the web view’s screen', [], portrait, { width: 244, height: 528 }],
    ['halves round up', [screen(100, 100, true)], { width: 1000, height: 5 }, { width: 88, height: 1 }],
  ])('%s', (_name, screens, station, expected) => {
    expect(fitWindow(chooseScreen(screens), station.width, station.height, { width: 1000, height: 600 })).toEqual(expected)
  })

  it('never goes below 1 x 1', () => {
    expect(fitWindow(screen(1, 1, true), 3000, 3000, { width: 1, height: 1 })).toEqual({ width: 1, height: 1 })
  })
})

describe('retries', () => {
  it.each([
    [1, 700],
    [2, 1400],
    [3, 2800],
    [4, 5000],
    [9, 5000],
  ])('failure %i waits %i ms', (attempt, delay) => {
    expect(retryDelay(attempt)).toBe(delay)
  })

  it('drops overtaken attempts', () => {
    const attempts = new AttemptCounter()
    const first = attempts.begin()
    const second = attempts.begin()
    expect(attempts.isCurrent(first)).toBe(false)
    expect(attempts.isCurrent(second)).toBe(true)
  })
})

describe('stream addresses', () => {
  const config = { apiAddress: 'http://127.0.0.1:9099/', deviceId: 'A1 B/2', stationId: 3 }
  it.each([
    ['enhanced', 'http://127.0.0.1:9099/A1%20B%2F2/3/stream.mjpeg?mode=enhanced&format=png&native=1&fps=15&preview=42'],
    ['original', 'http://127.0.0.1:9099/A1%20B%2F2/3/stream.mjpeg?mode=rectified&format=png&native=1&fps=20&preview=42'],
    ['panorama', 'http://127.0.0.1:9099/A1%20B%2F2/camera/stream.mjpeg?fps=15&quality=95&preview=42'],
  ] as const)('station preview, %s', (mode, address) => {
    expect(stationStreamAddress(config, mode, 42)).toBe(address)
  })

  it.each([
    ['http://127.0.0.1:9099', 0, '127.0.0.1'],
    ['http://127.0.0.1:9099', 1, 'localhost'],
    ['http://127.0.0.1:9099', 4, '127.0.0.1'],
    ['http://127.0.0.1:9099', 5, 'localhost'],
    ['http://localhost:9099', 1, 'localhost'],
    ['http://[::1]:9099', 3, '[::1]'],
  ])('tile host of %s at %i is %s', (api, index, host) => {
    expect(tileHost(new URL(api).hostname, index)).toBe(host)
    expect(new URL(tileStreamAddress(api, 'A1', 2, index, 7)).hostname).toBe(host)
  })

  it('builds the tile address', () => {
    expect(tileStreamAddress('http://127.0.0.1:9099', 'A1', 2, 1, 7)).toBe(
      'http://localhost:9099/A1/2/stream.mjpeg?mode=enhanced&format=jpeg&quality=88&native=1&fps=12&preview=7',
    )
  })
})

describe('a stopped stream', () => {
  it.each([
    [{ loaded: false, naturalWidth: 0 }, false],
    [{ loaded: true, naturalWidth: 1080 }, false],
    [{ loaded: true, naturalWidth: 0 }, true],
  ])('%o stopped: %s', (state, stopped) => {
    expect(streamStopped(state)).toBe(stopped)
  })
})

describe('stream relay', () => {
  it.each([
    ['a wall tile', 'http://127.0.0.1:9099/A1B2C3/3/stream.mjpeg?mode=enhanced&fps=12&preview=7', 'app://main/stream-relay/A1B2C3/3/stream.mjpeg?mode=enhanced&fps=12&preview=7'],
    ['the other loopback name', 'http://localhost:9099/A1/12/stream.mjpeg?fps=12', 'app://main/stream-relay/A1/12/stream.mjpeg?fps=12'],
    ['the panorama', 'http://127.0.0.1:9099/A1/camera/stream.mjpeg?fps=15&quality=95', 'app://main/stream-relay/A1/camera/stream.mjpeg?fps=15&quality=95'],
  ])('relay address of %s', (_name, address, relayed) => {
    expect(relayAddress(address)).toBe(relayed)
  })

  it.each([
    ['12 fps (the wall)', 12, 5000],
    ['20 fps', 20, 5000],
    ['2 fps', 2, 15000],
    ['0.5 fps', 0.5, 60000],
    ['no fps', undefined, 5000],
    ['a nonsense fps', 'x', 5000],
  ])('stall time at %s', (_name, fps, ms) => {
    const query = fps === undefined ? '' : `?fps=${fps}`
    expect(stallTimeMs(`http://127.0.0.1:9099/A1/3/stream.mjpeg${query}`)).toBe(ms)
  })
})
