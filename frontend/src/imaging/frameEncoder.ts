// Encoding station images and whole camera frames as JPEG or PNG from a 2D
// surface of their own (a software surface: no read-back from the graphics
// context at encoding time). Runs in a worker and on the page's thread.
import type { StationPixels } from './stationImager'
import type { StreamTarget } from './streamTarget'

type Surface2D = OffscreenCanvas | HTMLCanvasElement
type Context2D = OffscreenCanvasRenderingContext2D | CanvasRenderingContext2D

function encodingFailed(target: Pick<StreamTarget, 'format'>): Error {
  return new Error(`${String(target.format).toUpperCase()} 编码失败`)
}

export function encodeOptions(target: Pick<StreamTarget, 'format' | 'quality'>): { type: string; quality?: number } {
  return target.format === 'png' ? { type: 'image/png' } : { type: 'image/jpeg', quality: target.quality / 100 }
}

export class FrameEncoder {
  private surface: Surface2D | undefined
  private context: Context2D | null = null

  private surfaceOf(width: number, height: number): Context2D | null {
    if (!this.surface) {
      // A software surface: the pixels are written and encoded where they are, never sent to the graphics process.
      this.surface = typeof OffscreenCanvas !== 'undefined' ? new OffscreenCanvas(width, height) : document.createElement('canvas')
      this.context = this.surface.getContext('2d', { alpha: false, willReadFrequently: true }) as Context2D | null
    }
    if (this.surface.width !== width) this.surface.width = width
    if (this.surface.height !== height) this.surface.height = height
    return this.context
  }

  private encode(target: Pick<StreamTarget, 'format' | 'quality'>): Promise<Blob> {
    const surface = this.surface!
    const options = encodeOptions(target)
    if ('convertToBlob' in surface) return surface.convertToBlob(options).catch(() => Promise.reject(encodingFailed(target)))
    return new Promise((resolve, reject) =>
      surface.toBlob((blob) => (blob ? resolve(blob) : reject(encodingFailed(target))), options.type, options.quality),
    )
  }

  /** Encodes a station image. The surface is copied when this returns, so it can be used again at once. */
  encodePixels(pixels: StationPixels, target: Pick<StreamTarget, 'format' | 'quality'>): Promise<Blob> {
    const context = this.surfaceOf(pixels.width, pixels.height)
    if (!context) return Promise.reject(encodingFailed(target))
    context.putImageData(new ImageData(pixels.data, pixels.width, pixels.height), 0, 0)
    return this.encode(target)
  }

  /** Encodes a whole camera frame at 1:1; `flipped` frames are drawn upright again. */
  encodeFrame(
    source: CanvasImageSource,
    width: number,
    height: number,
    flipped: boolean,
    target: Pick<StreamTarget, 'format' | 'quality'>,
  ): Promise<Blob> {
    const context = this.surfaceOf(width, height)
    if (!context) return Promise.reject(encodingFailed(target))
    context.setTransform(1, 0, 0, flipped ? -1 : 1, 0, flipped ? height : 0)
    context.drawImage(source, 0, 0, width, height)
    context.setTransform(1, 0, 0, 1, 0, 0)
    return this.encode(target)
  }
}
