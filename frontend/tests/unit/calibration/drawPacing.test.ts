import { describe, expect, it } from 'vitest'
import { DRAW_WAIT_LIMIT_MS, DrawPacing } from '../../../src/calibration/previewEnhancer'

// Animation frames at the given times; a draw happens on every frame that allows one.
function drawsAt(frames: number[]): number[] {
  const pacing = new DrawPacing()
  const drawn: number[] = []
  for (const now of frames) {
    if (!pacing.mayDraw(now)) continue
    pacing.drew(now)
    drawn.push(now)
  }
  return drawn
}

describe('the enhancer\'s draw pacing', () => {
  it.each<[string, number[], number[]]>([
    ['a cheap draw: every other frame', [0, 16, 32, 48, 64, 80], [0, 32, 64]],
    ['a draw that holds the next frame 50 ms back waits 50 ms more', [0, 50, 66, 82, 100, 116, 150], [0, 100, 150]],
    // The page paused 3 s after a draw (a still capture, a throttled window): the picture moves again within the limit.
    ['after a pause of 3 s', [0, 3000, 3016, 3032, 3200, 3250, 3266], [0, 3250]],
    ['after a pause of 20 s', [0, 20_000, 20_100, 20_251], [0, 20_251]],
  ])('%s', (_, frames, drawn) => {
    expect(drawsAt(frames)).toEqual(drawn)
  })

  it('never holds a draw back longer than the limit after the frame that follows a draw', () => {
    const pacing = new DrawPacing()
    pacing.mayDraw(0)
    pacing.drew(0)
    expect(pacing.mayDraw(60_000)).toBe(false)
    expect(pacing.mayDraw(60_000 + DRAW_WAIT_LIMIT_MS - 1)).toBe(false)
    expect(pacing.mayDraw(60_000 + DRAW_WAIT_LIMIT_MS)).toBe(true)
  })
})
