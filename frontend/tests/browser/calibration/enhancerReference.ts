// The live preview enhancer's per-pixel steps on the CPU in double
// precision. The enhancer samples at pixel centres and whole-texel offsets
// of a picture of its own size, so every sample is one pixel (clamped at the
// edges) and no filtering enters.
import type { Picture } from '../imaging/cpuReference'

export interface EnhancerValues {
  sharpness: number
  contrast: number
  localContrast: number
}

const smoothstep = (e0: number, e1: number, v: number) => {
  const t = Math.min(Math.max((v - e0) / (e1 - e0), 0), 1)
  return t * t * (3 - 2 * t)
}

export function referenceEnhance(picture: Picture, values: EnhancerValues): Uint8ClampedArray {
  const { width, height, data } = picture
  const out = new Uint8ClampedArray(width * height * 4)
  const at = (x: number, y: number, c: number) =>
    data[(Math.min(Math.max(y, 0), height - 1) * width + Math.min(Math.max(x, 0), width - 1)) * 4 + c] / 255
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      for (let c = 0; c < 3; c++) {
        const center = at(x, y, c)
        const crossBlur = (at(x - 1, y, c) + at(x + 1, y, c) + at(x, y - 1, c) + at(x, y + 1, c)) / 4
        const diagonalBlur = (at(x - 1, y - 1, c) + at(x + 1, y - 1, c) + at(x - 1, y + 1, c) + at(x + 1, y + 1, c)) / 4
        const localMean = (crossBlur + diagonalBlur) / 2
        const detail = center - crossBlur
        let enhanced = center + detail * values.sharpness * smoothstep(0.004, 0.035, Math.abs(detail)) + (center - localMean) * values.localContrast
        enhanced = Math.min(Math.max(enhanced, Math.min(center, crossBlur, diagonalBlur) - 0.025), Math.max(center, crossBlur, diagonalBlur) + 0.025)
        enhanced = (enhanced - 0.5) * values.contrast + 0.5
        out[(y * width + x) * 4 + c] = Math.round(Math.min(Math.max(enhanced, 0), 1) * 255)
      }
      out[(y * width + x) * 4 + 3] = 255
    }
  }
  return out
}
