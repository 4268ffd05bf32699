// A camera's view of a phone lying skewed on a tapping station: a dark desk,
// the phone's screen as a four-cornered region with a coloured patch at each
// corner (red top-left, green top-right, blue bottom-right, yellow
// bottom-left, in the screen's own orientation) and fine stripes inside.
// Written as RGBA for the renderer tests and as a Y4M file for Chromium's
// fake camera.
import { writeFileSync } from 'node:fs'
import { pointInPolygon } from '../../../src/imaging/exposureMetering'
import type { Picture } from './cpuReference'

export interface Point {
  x: number
  y: number
}

export const CORNER_COLOURS = [
  ['red', [220, 40, 40]],
  ['green', [40, 200, 60]],
  ['blue', [40, 60, 220]],
  ['yellow', [230, 210, 40]],
] as const

export type ColourName = (typeof CORNER_COLOURS)[number][0] | 'other'

/** The picture; `quad` in the order screen top-left, top-right, bottom-right, bottom-left. */
export function phoneScene(width: number, height: number, quad: readonly Point[], patchRadius: number): Picture {
  const data = new Uint8ClampedArray(width * height * 4)
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const px = x + 0.5
      const py = y + 0.5
      let rgb: readonly number[] = [30 + ((x >> 4) % 2) * 8, 28, 26]
      if (pointInPolygon(px, py, quad)) {
        rgb = (x >> 2) % 2 ? [150, 150, 150] : [120, 120, 120]
        quad.forEach((corner, i) => {
          if (Math.hypot(px - corner.x, py - corner.y) < patchRadius) rgb = CORNER_COLOURS[i][1]
        })
      }
      data.set([rgb[0], rgb[1], rgb[2], 255], (y * width + x) * 4)
    }
  }
  return { width, height, data }
}

/** The corner colour a pixel shows, or "other". */
export function colourName(r: number, g: number, b: number): ColourName {
  if (r > 150 && g > 140 && b < 110) return 'yellow'
  if (r > 150 && g < 110 && b < 110) return 'red'
  if (g > 140 && r < 110 && b < 120) return 'green'
  if (b > 150 && r < 110 && g < 120) return 'blue'
  return 'other'
}

/**
 * The whole-road tests' camera picture: 640 × 480 with the phone's screen at
 * `quad` (top-left, top-right, bottom-right, bottom-left).
 */
export const ROAD_SCENE = Object.freeze({
  width: 640,
  height: 480,
  quad: Object.freeze([
    { x: 236, y: 52 },
    { x: 452, y: 96 },
    { x: 398, y: 446 },
    { x: 170, y: 400 },
  ]),
})

/** Writes the whole-road scene as a Y4M file for Chromium's fake camera. */
export function writeRoadScene(path: string): void {
  writeY4M(path, phoneScene(ROAD_SCENE.width, ROAD_SCENE.height, ROAD_SCENE.quad, 60))
}

/** Writes `frames` copies of the picture as a 4:2:0 Y4M file with full-range BT.601 colours. */
export function writeY4M(path: string, picture: Picture, frames = 2, fps = 30): void {
  const { width, height, data } = picture
  const y = new Uint8Array(width * height)
  const cw = width / 2
  const ch = height / 2
  const u = new Uint8Array(cw * ch)
  const v = new Uint8Array(cw * ch)
  for (let i = 0; i < width * height; i++) {
    const [r, g, b] = [data[i * 4], data[i * 4 + 1], data[i * 4 + 2]]
    y[i] = Math.round(0.299 * r + 0.587 * g + 0.114 * b)
  }
  for (let cy = 0; cy < ch; cy++) {
    for (let cx = 0; cx < cw; cx++) {
      let r = 0
      let g = 0
      let b = 0
      for (const [dx, dy] of [[0, 0], [1, 0], [0, 1], [1, 1]]) {
        const i = ((cy * 2 + dy) * width + cx * 2 + dx) * 4
        r += data[i] / 4
        g += data[i + 1] / 4
        b += data[i + 2] / 4
      }
      u[cy * cw + cx] = Math.round(Math.min(255, Math.max(0, 128 - 0.168736 * r - 0.331264 * g + 0.5 * b)))
      v[cy * cw + cx] = Math.round(Math.min(255, Math.max(0, 128 + 0.5 * r - 0.418688 * g - 0.081312 * b)))
    }
  }
  const parts: Uint8Array[] = [Buffer.from(`YUV4MPEG2 W${width} H${height} F${fps}:1 Ip A1:1 C420jpeg\n`)]
  for (let f = 0; f < frames; f++) parts.push(Buffer.from('FRAME\n'), y, u, v)
  writeFileSync(path, Buffer.concat(parts))
}
