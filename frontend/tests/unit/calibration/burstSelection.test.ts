import { describe, expect, it } from 'vitest'
import { burstBox, measureFrame, relativePoints, selectBurstFrames, solveAffine } from '../../../src/calibration/burstSelection'

const frame = (name: string, brightness: number, sharpness: number) => ({ name, brightness, sharpness })

describe('selectBurstFrames', () => {
  it.each([
    {
      name: 'a blurred frame is never chosen over sharp ones',
      frames: [frame('blur', 0.5, 1), frame('a', 0.5, 40), frame('b', 0.5, 41), frame('c', 0.5, 39), frame('d', 0.5, 38), frame('e', 0.5, 37), frame('f', 0.5, 36), frame('g', 0.5, 35), frame('h', 0.5, 34)],
      best: ['b', 'a', 'c', 'd', 'e'],
    },
    {
      // The brightest frame is the sharpest in raw terms, but far from the median (0.5): 60 / (1 + 0.4 × 24) < 10.
      name: 'a frame far from the median brightness loses to a sharp one near it',
      frames: [frame('glare', 0.9, 60), ...'abcdefgh'.split('').map((n, i) => frame(n, 0.5, 10 + i))],
      best: ['h', 'g', 'f', 'e', 'd'],
    },
    {
      name: 'equal scores keep their capture order',
      frames: 'abcdefghi'.split('').map((n) => frame(n, 0.4, 20)),
      best: ['a', 'b', 'c', 'd', 'e'],
    },
    {
      // Frames 0.5 and 0.52 give the same score pair only by brightness distance: the nearer wins at equal sharpness.
      name: 'at equal sharpness the frame nearer the median wins',
      frames: [frame('off', 0.56, 20), frame('near', 0.5, 20), frame('m1', 0.5, 5), frame('m2', 0.5, 5), frame('m3', 0.5, 5)],
      best: ['near', 'off', 'm1', 'm2', 'm3'],
    },
    { name: 'fewer than five frames are all kept', frames: [frame('a', 0.2, 1), frame('b', 0.2, 3)], best: ['b', 'a'] },
  ])('$name', ({ frames, best }) => {
    expect(selectBurstFrames(frames).map((f) => f.name)).toEqual(best)
  })

  it('takes the median at index floor(n / 2) of the sorted brightnesses', () => {
    // Sorted: 0.1 0.2 0.3 0.8 → median 0.3, so the 0.3 frame scores its whole sharpness.
    const chosen = selectBurstFrames([frame('low', 0.1, 10), frame('mid', 0.3, 10), frame('lower', 0.2, 10), frame('high', 0.8, 10)])
    expect(chosen.map((f) => f.name)).toEqual(['mid', 'lower', 'low', 'high'])
  })
})

describe('burstBox', () => {
  it.each([
    { name: 'margin of 3 around the points', points: [[10.2, 20.7], [50, 20], [49.5, 80.1], [11, 79]], size: [640, 480], box: { left: 7, top: 17, width: 46, height: 67 } },
    { name: 'cut at the frame', points: [[-5, 1], [100, 0], [100, 479], [0, 470]], size: [90, 480], box: { left: 0, top: 0, width: 90, height: 480 } },
  ])('$name', ({ points, size, box }) => {
    expect(burstBox(points.map(([x, y]) => ({ x, y })), size[0], size[1])).toEqual(box)
  })

  it.each([
    ['too narrow', [[10, 10], [11, 10], [11, 50], [10, 50]]],
    ['too low', [[10, 10], [50, 10], [50, 11], [10, 11]]],
    ['outside the frame', [[700, 10], [720, 10], [720, 50], [700, 50]]],
  ])('%s fails', (_, points) => {
    expect(() => burstBox(points.map(([x, y]) => ({ x, y })), 640, 480)).toThrow('工位截图区域过小')
  })

  it('gives the points as fractions of the box', () => {
    expect(relativePoints([{ x: 10, y: 20 }, { x: 30, y: 60 }], { left: 10, top: 20, width: 40, height: 80 })).toEqual([{ x: 0, y: 0 }, { x: 0.5, y: 0.5 }])
  })
})

describe('measureFrame', () => {
  const picture = (at: (x: number, y: number) => number[], size = 96) => {
    const data = new Uint8ClampedArray(size * size * 4)
    for (let y = 0; y < size; y++) for (let x = 0; x < size; x++) data.set([...at(x, y), 255], (y * size + x) * 4)
    return data
  }

  it.each([
    { name: 'flat grey', at: () => [128, 128, 128], brightness: 128 / 255, sharpness: 0 },
    { name: 'Rec. 709 weights', at: () => [255, 0, 0], brightness: 0.2126, sharpness: 0 },
    // One white column inside a black picture: 94 rows × (2 at the column, whose upper and lower neighbours are white too, + 1 at each side).
    { name: 'one bright column', at: (x: number) => (x === 40 ? [255, 255, 255] : [0, 0, 0]), brightness: 1 / 96, sharpness: 94 * 4 },
    // A white column on the border row 0 .. 95 at x = 0 only reaches the inner column 1.
    { name: 'border pixels are not centres', at: (x: number) => (x === 0 ? [255, 255, 255] : [0, 0, 0]), brightness: 1 / 96, sharpness: 94 },
  ])('$name', ({ at, brightness, sharpness }) => {
    const m = measureFrame(picture(at))
    expect(m.brightness).toBeCloseTo(brightness, 9)
    expect(m.sharpness).toBeCloseTo(sharpness, 6)
  })
})

describe('solveAffine', () => {
  const p = (x: number, y: number) => ({ x, y })
  const apply = (m: NonNullable<ReturnType<typeof solveAffine>>, q: { x: number; y: number }) => ({ x: m.a * q.x + m.c * q.y + m.e, y: m.b * q.x + m.d * q.y + m.f })

  it.each([
    { name: 'identity', source: [p(0, 0), p(10, 0), p(0, 10)], destination: [p(0, 0), p(10, 0), p(0, 10)], map: { a: 1, b: 0, c: 0, d: 1, e: 0, f: 0 } },
    { name: 'scale and shift', source: [p(10, 20), p(30, 20), p(10, 60)], destination: [p(0, 0), p(100, 0), p(0, 200)], map: { a: 5, b: 0, c: 0, d: 5, e: -50, f: -100 } },
    { name: 'quarter turn', source: [p(0, 0), p(1, 0), p(0, 1)], destination: [p(5, 5), p(5, 6), p(4, 5)], map: { a: 0, b: 1, c: -1, d: 0, e: 5, f: 5 } },
  ])('$name', ({ source, destination, map }) => {
    const m = solveAffine(source as never, destination as never)!
    for (const key of ['a', 'b', 'c', 'd', 'e', 'f'] as const) expect(m[key]).toBeCloseTo(map[key], 12)
  })

  it('takes every corner of a skewed triangle onto its destination', () => {
    const source = [p(236, 52), p(452, 96), p(398, 446)] as const
    const destination = [p(0, 0), p(1080, 0), p(1080, 2400)] as const
    const m = solveAffine(source, destination)!
    source.forEach((s, i) => {
      const q = apply(m, s)
      expect(q.x).toBeCloseTo(destination[i].x, 8)
      expect(q.y).toBeCloseTo(destination[i].y, 8)
    })
  })

  it.each([
    ['three points on a line', [p(0, 0), p(5, 5), p(10, 10)]],
    ['two equal points', [p(3, 4), p(3, 4), p(10, 0)]],
  ])('none for a flat source: %s', (_, source) => {
    expect(solveAffine(source as never, [p(0, 0), p(1, 0), p(0, 1)])).toBeUndefined()
  })
})
