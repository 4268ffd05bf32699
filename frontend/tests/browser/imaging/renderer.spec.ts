// The WebGL station renderer in Chromium (SwiftShader) against a CPU
// reference of the same mapping and steps. The page modules are served as
// they stand by a Vite dev server.
import { type Page, expect, test } from '@playwright/test'
import type { CameraCrop } from '../../../src/imaging/cameraRecords'
import { NEUTRAL_ENHANCEMENT, computeHomography, nativeOutputSize, resolveEnhancement } from '../../../src/imaging/stationGeometry'
import { type StreamTarget, captureTarget } from '../../../src/imaging/streamTarget'
import { backendKind } from '../backends'
import { serveFrontendModules } from '../chromium'
import { type Picture, difference, referenceRender } from './cpuReference'
import { CORNER_COLOURS, colourName, phoneScene } from './scene'

// The renderer needs no back end: it runs in the fake pass only.
test.skip(backendKind === 'real', 'runs with the fake back end')
const baseURL = serveFrontendModules()

const W = 320
const H = 240

// Smooth waves, a gradient and sharp-edged blocks, so every step has something to act on.
function testFrame(shift = 0): Picture {
  const data = new Uint8ClampedArray(W * H * 4)
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      const block = ((x + shift) >> 4) % 2 === (y >> 4) % 2
      data.set([128 + 100 * Math.sin((x + shift) / 17), 20 + (y * 200) / H, block ? 200 : 60, 255], (y * W + x) * 4)
    }
  }
  return { width: W, height: H, data }
}

const target = (over: Partial<StreamTarget> = {}): StreamTarget => ({ ...captureTarget('M', 1), format: 'jpeg', quality: 85, ...over })

function crop(points: CameraCrop['points'], over: Partial<CameraCrop> = {}): CameraCrop {
  return { points, outputWidth: 90, outputHeight: 160, sourceWidth: W, sourceHeight: H, ...over }
}

const skewed = [{ x: 90, y: 30 }, { x: 230, y: 45 }, { x: 250, y: 220 }, { x: 70, y: 200 }]

interface RenderOutcome {
  width: number
  height: number
  outputs: number[][]
  error?: string
}

// Renders the frames in order as one stream of one imager, the imager's clock set to `times`.
async function renderInPage(page: Page, frames: Picture[], c: CameraCrop, t: StreamTarget, times: number[] = frames.map((_, i) => i * 50)): Promise<RenderOutcome> {
  return page.evaluate(
    async ({ frames, c, t, times }) => {
      const path = '/src/imaging/stationImager.ts'
      const { StationImager } = await import(/* @vite-ignore */ path)
      let now = 0
      const imager = new StationImager(undefined, () => now)
      const outputs: number[][] = []
      let size = { width: 0, height: 0 }
      try {
        for (let i = 0; i < frames.length; i++) {
          now = times[i]
          const frame = document.createElement('canvas')
          frame.width = frames[i].width
          frame.height = frames[i].height
          if (frame.width) frame.getContext('2d')!.putImageData(new ImageData(new Uint8ClampedArray(frames[i].data), frames[i].width, frames[i].height), 0, 0)
          const out = imager.render({ key: 'stream', crop: c, target: t }, { id: `frame-${i}`, source: frame, width: frames[i].width, height: frames[i].height, flipped: false })
          size = { width: out.width, height: out.height }
          outputs.push(Array.from(out.data as Uint8ClampedArray))
        }
        return { ...size, outputs }
      } catch (failure) {
        return { ...size, outputs, error: (failure as Error).message }
      } finally {
        imager.close()
      }
    },
    { frames: frames.map((f) => ({ ...f, data: Array.from(f.data) })), c, t, times },
  )
}

async function open(page: Page): Promise<void> {
  await page.goto(`${baseURL()}/tests/browser/imaging/rendererPage.html`)
}

test.describe('station renderer in WebGL', () => {
  const cases: Array<[string, Partial<StreamTarget>, CameraCrop['enhancement'], { max: number; mean: number }]> = [
    ['plain warp of a rectified target', { mode: 'rectified' }, undefined, { max: 2, mean: 0.2 }],
    ['enhanced with the default settings', {}, undefined, { max: 2, mean: 0.2 }],
    ['enhanced with viewer brightness, gamma and contrast', { brightness: 0.1, gamma: 1.4, contrast: 1.3 }, { enabled: false, sharpness: 1.2 }, { max: 2, mean: 0.2 }],
  ]
  for (const [name, over, enhancement, tolerance] of cases) {
    test(`matches the CPU reference: ${name}`, async ({ page }) => {
      await open(page)
      const frame = testFrame()
      const c = crop(skewed, { enhancement })
      const t = target(over)
      const outcome = await renderInPage(page, [frame], c, t)
      expect(outcome.error).toBeUndefined()
      expect([outcome.width, outcome.height]).toEqual([90, 160])
      const expected = referenceRender(frame, undefined, computeHomography(c.points, W, H), resolveEnhancement(c, t), 90, 160)
      const d = difference(outcome.outputs[0], expected)
      expect(d.max).toBeLessThanOrEqual(tolerance.max)
      expect(d.mean).toBeLessThanOrEqual(tolerance.mean)
      // The steps do something: the enhanced picture is not the plain warp.
      if (t.mode === 'enhanced') {
        const plain = referenceRender(frame, undefined, computeHomography(c.points, W, H), NEUTRAL_ENHANCEMENT, 90, 160)
        expect(difference(outcome.outputs[0], plain).mean).toBeGreaterThan(3)
      }
    })
  }

  test('blends the previous frame only when it is recent', async ({ page }) => {
    await open(page)
    const [a, b] = [testFrame(0), testFrame(40)]
    const c = crop(skewed, { enhancement: { enabled: true, sharpness: 0, contrast: 1, localContrast: 0, temporalDenoise: 1, illuminationBalance: 0, autoTone: 0 } })
    const t = target()
    const m = computeHomography(c.points, W, H)
    const values = resolveEnhancement(c, t)
    const recent = await renderInPage(page, [a, b], c, t, [0, 100])
    expect(difference(recent.outputs[1], referenceRender(b, a, m, values, 90, 160)).max).toBeLessThanOrEqual(2)
    const stale = await renderInPage(page, [a, b], c, t, [0, 400])
    expect(difference(stale.outputs[1], referenceRender(b, undefined, m, values, 90, 160)).max).toBeLessThanOrEqual(2)
    // The two differ, so the check above could fail.
    expect(difference(recent.outputs[1], stale.outputs[1]).mean).toBeGreaterThan(5)
  })

  test('keeps each stream\'s previous frame apart when several streams share one context', async ({ page }) => {
    await open(page)
    const [a, b, c] = [testFrame(0), testFrame(40), testFrame(80)]
    const cropped = crop(skewed, { enhancement: { enabled: true, sharpness: 0, contrast: 1, localContrast: 0, temporalDenoise: 1, illuminationBalance: 0, autoTone: 0 } })
    const t = target()
    const outputs = await page.evaluate(
      async ({ frames, c, t }) => {
        const path = '/src/imaging/stationImager.ts'
        const { StationImager } = await import(/* @vite-ignore */ path)
        let now = 0
        const imager = new StationImager(undefined, () => now)
        const sources = frames.map((f, i) => {
          const canvas = document.createElement('canvas')
          canvas.width = f.width
          canvas.height = f.height
          canvas.getContext('2d')!.putImageData(new ImageData(new Uint8ClampedArray(f.data), f.width, f.height), 0, 0)
          return { id: `frame-${i}`, source: canvas, width: f.width, height: f.height, flipped: false }
        })
        // Stream one sees frames 0 then 2, stream two frames 1 then 2; the third frame is uploaded once.
        const draw = (key: string, i: number) => Array.from(imager.render({ key, crop: c, target: t }, sources[i]).data as Uint8ClampedArray)
        draw('one', 0)
        draw('two', 1)
        now = 100
        const one = draw('one', 2)
        const two = draw('two', 2)
        imager.close()
        return { one, two }
      },
      { frames: [a, b, c].map((f) => ({ ...f, data: Array.from(f.data) })), c: cropped, t },
    )
    const m = computeHomography(cropped.points, W, H)
    const values = resolveEnhancement(cropped, t)
    expect(difference(outputs.one, referenceRender(c, a, m, values, 90, 160)).max).toBeLessThanOrEqual(2)
    expect(difference(outputs.two, referenceRender(c, b, m, values, 90, 160)).max).toBeLessThanOrEqual(2)
  })

  test('puts each corner colour in its output corner, whatever the quad\'s turn in the picture', async ({ page }) => {
    await open(page)
    // The screen lies turned a quarter: its top-left corner is at the picture's bottom left.
    const quad = [{ x: 60, y: 210 }, { x: 80, y: 30 }, { x: 270, y: 40 }, { x: 250, y: 220 }]
    const scene = phoneScene(W, H, quad, 30)
    const outcome = await renderInPage(page, [scene], crop(quad), target({ mode: 'rectified' }))
    const at = (x: number, y: number) => {
      const i = (y * 90 + x) * 4
      const o = outcome.outputs[0]
      return colourName(o[i], o[i + 1], o[i + 2])
    }
    expect([at(3, 3), at(86, 3), at(86, 156), at(3, 156)]).toEqual(CORNER_COLOURS.map(([name]) => name))
    expect(at(45, 80)).toBe('other')
  })

  test('a native-size target draws at the camera\'s own sampling', async ({ page }) => {
    await open(page)
    const c = crop(skewed, { outputWidth: 1080, outputHeight: 2400 })
    const outcome = await renderInPage(page, [testFrame()], c, target({ nativeSize: true, mode: 'rectified' }))
    expect({ width: outcome.width, height: outcome.height }).toEqual(nativeOutputSize(c))
  })

  test.describe('failures', () => {
    test('a degenerate quad and a frame without a size', async ({ page }) => {
      await open(page)
      const line = [{ x: 0, y: 0 }, { x: 10, y: 10 }, { x: 20, y: 20 }, { x: 30, y: 30 }]
      expect((await renderInPage(page, [testFrame()], crop(line), target())).error).toBe('工位四点无法构成有效透视区域')
      expect((await renderInPage(page, [{ width: 0, height: 0, data: [] }], crop(skewed), target())).error).toBe('摄像头尚未输出画面')
    })

    test('a lost graphics context is built again and the frame drawn, other contexts untouched', async ({ page }) => {
      await open(page)
      const outcome = await page.evaluate(async () => {
        const path = '/src/imaging/stationImager.ts'
        const { StationImager } = await import(/* @vite-ignore */ path)
        const c = { points: [{ x: 1, y: 1 }, { x: 30, y: 1 }, { x: 30, y: 30 }, { x: 1, y: 30 }], outputWidth: 8, outputHeight: 8, sourceWidth: 32, sourceHeight: 32 }
        const t = { mode: 'rectified', nativeSize: false, sharpness: -1, contrast: -1, localContrast: -1, brightness: 0, gamma: 1 }
        const frame = document.createElement('canvas')
        frame.width = frame.height = 32
        const g = frame.getContext('2d')!
        g.fillStyle = 'rgb(200, 40, 90)'
        g.fillRect(0, 0, 32, 32)
        const source = { id: 'f', source: frame, width: 32, height: 32, flipped: false }
        const [lost, other] = [new StationImager(), new StationImager()]
        const first = Array.from(lost.render({ key: 'a', crop: c, target: t }, source).data.slice(0, 4))
        other.render({ key: 'b', crop: c, target: t }, source)
        const context = lost.context
        context.getExtension('WEBGL_lose_context').loseContext()
        const again = Array.from(lost.render({ key: 'a', crop: c, target: t }, source).data.slice(0, 4))
        const rebuilt = lost.context !== context
        const otherStill = !other.context.isContextLost()
        lost.close()
        other.close()
        return { first, again, rebuilt, otherStill }
      })
      expect(outcome.first).toEqual([200, 40, 90, 255])
      expect(outcome.again).toEqual(outcome.first)
      expect(outcome.rebuilt).toBe(true)
      expect(outcome.otherStill).toBe(true)
    })
  })

  // The page's canvas encoder, and the imaging threads' encoder of drawn pixels.
  for (const encoder of ['encodeFrame', 'FrameEncoder'] as const) {
    test(`encodes PNG losslessly and JPEG at the target's quality: ${encoder}`, async ({ page }) => {
      await open(page)
      const result = await page.evaluate(async (encoder) => {
        const rendererPath = '/src/imaging/stationRenderer.ts'
        const encoderPath = '/src/imaging/frameEncoder.ts'
        const { encodeFrame } = await import(/* @vite-ignore */ rendererPath)
        const { FrameEncoder } = await import(/* @vite-ignore */ encoderPath)
        const canvas = document.createElement('canvas')
        canvas.width = 64
        canvas.height = 64
        const context = canvas.getContext('2d')!
        for (let i = 0; i < 64; i++) {
          context.fillStyle = `rgb(${i * 4}, ${255 - i * 4}, ${(i * 37) % 256})`
          context.fillRect(i, 0, 1, 64)
        }
        const original = context.getImageData(0, 0, 64, 64).data
        const frames = new FrameEncoder()
        const encode = (target: { format: string; quality: number }): Promise<Blob> =>
          encoder === 'encodeFrame' ? encodeFrame(canvas, target) : frames.encodePixels({ width: 64, height: 64, data: new Uint8ClampedArray(original) }, target)
        const png = await encode({ format: 'png', quality: 30 })
        const low = await encode({ format: 'jpeg', quality: 30 })
        const high = await encode({ format: 'jpeg', quality: 95 })
        const decoded = await createImageBitmap(png)
        const back = document.createElement('canvas')
        back.width = back.height = 64
        const bc = back.getContext('2d')!
        bc.drawImage(decoded, 0, 0)
        const same = bc.getImageData(0, 0, 64, 64).data.every((v, i) => v === original[i])
        return { types: [png.type, low.type, high.type], same, low: low.size, high: high.size }
      }, encoder)
      expect(result.types).toEqual(['image/png', 'image/jpeg', 'image/jpeg'])
      expect(result.same).toBe(true)
      expect(result.low).toBeLessThan(result.high)
    })
  }
})
