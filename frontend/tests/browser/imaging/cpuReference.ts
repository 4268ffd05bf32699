// The station image's per-pixel steps on the CPU in double precision, the
// reference the WebGL renderer is checked against. Frames are RGBA bytes,
// sampled bilinearly with texel centres at half-pixel positions and clamped
// at the edges, as the GPU's linear filtering does.
import { type EnhancementValues, type Homography, sourcePoint } from '../../../src/imaging/stationGeometry'

export interface Picture {
  width: number
  height: number
  data: ArrayLike<number>
}

type RGB = [number, number, number]

function sample(picture: Picture, x: number, y: number): RGB {
  const { width, height, data } = picture
  const px = x * width - 0.5
  const py = y * height - 0.5
  const x0 = Math.floor(px)
  const y0 = Math.floor(py)
  const fx = px - x0
  const fy = py - y0
  const at = (cx: number, cy: number, channel: number) => {
    const ix = Math.min(Math.max(cx, 0), width - 1)
    const iy = Math.min(Math.max(cy, 0), height - 1)
    return data[(iy * width + ix) * 4 + channel] / 255
  }
  const out: RGB = [0, 0, 0]
  for (let c = 0; c < 3; c++) {
    const top = at(x0, y0, c) * (1 - fx) + at(x0 + 1, y0, c) * fx
    const bottom = at(x0, y0 + 1, c) * (1 - fx) + at(x0 + 1, y0 + 1, c) * fx
    out[c] = top * (1 - fy) + bottom * fy
  }
  return out
}

const smoothstep = (e0: number, e1: number, v: number) => {
  const t = Math.min(Math.max((v - e0) / (e1 - e0), 0), 1)
  return t * t * (3 - 2 * t)
}
const luma = (c: RGB) => 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]
const clamp01 = (v: number) => Math.min(Math.max(v, 0), 1)

/** The output picture (RGBA bytes, rows from the top) the renderer should draw. */
export function referenceRender(
  frame: Picture,
  previous: Picture | undefined,
  m: Homography,
  values: EnhancementValues,
  width: number,
  height: number,
): Uint8ClampedArray {
  const out = new Uint8ClampedArray(width * height * 4)
  const texel = [1 / frame.width, 1 / frame.height]
  const cross = (x: number, y: number, d: number): RGB => {
    const s = [sample(frame, x + texel[0] * d, y), sample(frame, x - texel[0] * d, y), sample(frame, x, y + texel[1] * d), sample(frame, x, y - texel[1] * d)]
    return [0, 1, 2].map((c) => (s[0][c] + s[1][c] + s[2][c] + s[3][c]) / 4) as RGB
  }
  for (let row = 0; row < height; row++) {
    for (let column = 0; column < width; column++) {
      // Pixel centres, v downwards from the top row.
      const u = (column + 0.5) / width
      const v = (row + 0.5) / height
      const p = sourcePoint(m, u, v)
      const current = sample(frame, p.x, p.y)
      const prev = previous ? sample(previous, p.x, p.y) : current
      const blend = values.temporalDenoise * (previous ? 1 : 0) * 0.35
      const center = current.map((c, i) => c + (prev[i] - c) * blend) as RGB
      const crossBlur = cross(p.x, p.y, 1)
      const wideMean = cross(p.x, p.y, 12)
      let color = center.map((c, i) => {
        const detail = c - crossBlur[i]
        return c + detail * values.sharpness * smoothstep(0.004, 0.04, Math.abs(detail))
      }) as RGB
      const lightGain = Math.min(Math.max(0.52 / Math.max(luma(wideMean), 0.08), 0.76), 1.24)
      const centerLuma = luma(color)
      const midtone = smoothstep(0.03, 0.18, centerLuma) * (1 - smoothstep(0.82, 0.98, centerLuma))
      color = color.map((c, i) => {
        let k = c * (1 + (lightGain - 1) * values.illuminationBalance * midtone)
        k = k + (center[i] - wideMean[i]) * values.localContrast
        k = (k - 0.5) * values.contrast + 0.5
        const toned = k * k * (3 - 2 * k)
        k = k + (toned - k) * values.autoTone
        k = k + values.brightness
        return clamp01(Math.pow(clamp01(k), 1 / values.gamma))
      }) as RGB
      const o = (row * width + column) * 4
      out[o] = Math.round(color[0] * 255)
      out[o + 1] = Math.round(color[1] * 255)
      out[o + 2] = Math.round(color[2] * 255)
      out[o + 3] = 255
    }
  }
  return out
}

/** Largest and mean absolute difference over the colour channels. */
export function difference(a: ArrayLike<number>, b: ArrayLike<number>): { max: number; mean: number } {
  let max = 0
  let sum = 0
  let n = 0
  for (let i = 0; i < a.length; i++) {
    if (i % 4 === 3) continue
    const d = Math.abs(a[i] - b[i])
    max = Math.max(max, d)
    sum += d
    n++
  }
  return { max, mean: sum / n }
}
