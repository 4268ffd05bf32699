// The calibration view's image functions in Chromium (SwiftShader): the live
// preview enhancer against a CPU reference of its pass, and the still
// capture's burst and two-triangle warp. The page modules are served as they
// stand by a Vite dev server; no back end is needed.
import { type Page, expect, test } from '@playwright/test'
import { backendKind } from '../backends'
import { serveFrontendModules } from '../chromium'
import { type Picture, difference } from '../imaging/cpuReference'
import { CORNER_COLOURS, colourName, phoneScene } from '../imaging/scene'
import { type EnhancerValues, referenceEnhance } from './enhancerReference'

test.skip(backendKind === 'real', 'runs with the fake back end')
const baseURL = serveFrontendModules()

const W = 200
const H = 150

// Fine stripes, soft waves, hard-edged blocks and a faint grain (details of a
// few levels, where the edge weight ramps): every step of the pass has
// something to act on.
function testPicture(): Picture {
  const data = new Uint8ClampedArray(W * H * 4)
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      const block = (x >> 3) % 2 === (y >> 3) % 2
      const stripe = (x >> 1) % 2 ? 12 : 0
      const grain = ((x * 7 + y * 13) % 5) * 2
      data.set([110 + 90 * Math.sin(x / 9) + stripe, 20 + (y * 200) / H + grain, block ? 190 : 70, 255], (y * W + x) * 4)
    }
  }
  return { width: W, height: H, data }
}

type Wire = { width: number; height: number; data: number[] }
const wire = (p: Picture): Wire => ({ width: p.width, height: p.height, data: Array.from(p.data) })

async function open(page: Page): Promise<void> {
  await page.goto(`${baseURL()}/tests/browser/imaging/rendererPage.html`)
}

interface EnhanceOutcome {
  drawn: boolean[]
  width: number
  height: number
  pixels: number[]
  error?: string
}

// Draws the picture once per settings entry (null: a source without a picture) and reads the last drawing back.
async function enhanceInPage(page: Page, picture: Wire, settings: Array<{ enabled: boolean } & EnhancerValues>): Promise<EnhanceOutcome> {
  return page.evaluate(
    async ({ picture, settings }) => {
      const enhancerModule = '/src/calibration/previewEnhancer.ts'
      const { PreviewEnhancer } = await import(/* @vite-ignore */ enhancerModule)
      const source = document.createElement('canvas')
      source.width = picture.width
      source.height = picture.height
      source.getContext('2d')!.putImageData(new ImageData(new Uint8ClampedArray(picture.data), picture.width, picture.height), 0, 0)
      const target = document.createElement('canvas')
      let current = 0
      try {
        const enhancer = new PreviewEnhancer(target, source, () => settings[current])
        const drawn: boolean[] = []
        for (current = 0; current < settings.length; current++) drawn.push(enhancer.drawFrame())
        const read = document.createElement('canvas')
        read.width = target.width
        read.height = target.height
        const context = read.getContext('2d')!
        context.drawImage(target, 0, 0)
        const pixels = Array.from(context.getImageData(0, 0, target.width, target.height).data)
        enhancer.stop()
        drawn.push(enhancer.drawFrame())
        return { drawn, width: target.width, height: target.height, pixels }
      } catch (failure) {
        return { drawn: [], width: 0, height: 0, pixels: [], error: (failure as Error).message }
      }
    },
    { picture, settings },
  )
}

test.describe('preview enhancer in WebGL', () => {
  const cases: Array<[string, { enabled: boolean } & EnhancerValues, EnhancerValues]> = [
    ['enhancement off gives the picture itself', { enabled: false, sharpness: 1.5, contrast: 1.2, localContrast: 0.35 }, { sharpness: 0, contrast: 1, localContrast: 0 }],
    ['neutral values give the picture itself', { enabled: true, sharpness: 0, contrast: 1, localContrast: 0 }, { sharpness: 0, contrast: 1, localContrast: 0 }],
    ['the default settings', { enabled: true, sharpness: 0.7, contrast: 1.06, localContrast: 0.14 }, { sharpness: 0.7, contrast: 1.06, localContrast: 0.14 }],
    ['every slider at its top', { enabled: true, sharpness: 1.5, contrast: 1.2, localContrast: 0.35 }, { sharpness: 1.5, contrast: 1.2, localContrast: 0.35 }],
  ]
  for (const [name, settings, values] of cases) {
    test(`matches the CPU reference within one level: ${name}`, async ({ page }) => {
      await open(page)
      const picture = testPicture()
      const outcome = await enhanceInPage(page, wire(picture), [settings])
      expect(outcome.error).toBeUndefined()
      expect(outcome.drawn).toEqual([true, false])
      expect([outcome.width, outcome.height]).toEqual([W, H])
      const d = difference(outcome.pixels, referenceEnhance(picture, values))
      expect(d.max).toBeLessThanOrEqual(1)
      if (values.sharpness === 0 && values.localContrast === 0 && values.contrast === 1) {
        expect(difference(outcome.pixels, picture.data).max).toBeLessThanOrEqual(1)
      } else {
        // The pass does something, so the comparison above could fail.
        expect(difference(outcome.pixels, picture.data).mean).toBeGreaterThan(1)
      }
    })
  }

  test('reads the settings on every frame', async ({ page }) => {
    await open(page)
    const picture = testPicture()
    const off = { enabled: false, sharpness: 0.7, contrast: 1.06, localContrast: 0.14 }
    const outcome = await enhanceInPage(page, wire(picture), [{ ...off, enabled: true }, off])
    expect(difference(outcome.pixels, picture.data).max).toBeLessThanOrEqual(1)
  })

  test('on its animation frames it draws only while enhancement is on, when its canvas is shown', async ({ page }) => {
    await open(page)
    const draws = await page.evaluate(async () => {
      const enhancerModule = '/src/calibration/previewEnhancer.ts'
      const { PreviewEnhancer } = await import(/* @vite-ignore */ enhancerModule)
      const source = document.createElement('canvas')
      source.width = 64
      source.height = 48
      source.getContext('2d')!.fillRect(8, 8, 20, 20)
      const canvas = document.createElement('canvas')
      const settings = { enabled: false, sharpness: 0.7, contrast: 1.06, localContrast: 0.14 }
      const enhancer = new PreviewEnhancer(canvas, source, () => settings)
      const gl = canvas.getContext('webgl')!
      let count = 0
      const drawArrays = gl.drawArrays.bind(gl)
      gl.drawArrays = (...args: Parameters<WebGLRenderingContext['drawArrays']>) => {
        count++
        drawArrays(...args)
      }
      const wait = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms))
      enhancer.start()
      await wait(600)
      const off = count
      settings.enabled = true
      await wait(600)
      const on = count - off
      enhancer.stop()
      return { off, on }
    })
    expect(draws.off).toBe(0)
    expect(draws.on).toBeGreaterThan(0)
  })

  test('draws nothing while the video has no picture, and keeps the canvas untouched', async ({ page }) => {
    await open(page)
    const result = await page.evaluate(async () => {
      const enhancerModule = '/src/calibration/previewEnhancer.ts'
      const { PreviewEnhancer } = await import(/* @vite-ignore */ enhancerModule)
      const video = document.createElement('video')
      const canvas = document.createElement('canvas')
      canvas.width = 33
      const enhancer = new PreviewEnhancer(canvas, video, () => ({ enabled: true, sharpness: 1, contrast: 1, localContrast: 0 }))
      const drawn = enhancer.drawFrame()
      enhancer.stop()
      return { drawn, width: canvas.width }
    })
    expect(result).toEqual({ drawn: false, width: 33 })
  })
})

test.describe('still capture', () => {
  const QUAD = [{ x: 118, y: 26 }, { x: 226, y: 48 }, { x: 199, y: 223 }, { x: 85, y: 200 }]
  const crop = (points: Array<{ x: number; y: number }>, over: Record<string, unknown> = {}) => ({
    points,
    outputWidth: 90,
    outputHeight: 200,
    sourceWidth: 320,
    sourceHeight: 240,
    coordinateSpace: 'source-pixels',
    ...over,
  })

  // Renders a still from a canvas holding the picture; gives the decoded RGBA or the failure text.
  async function still(page: Page, picture: Wire, c: unknown, viaVideo = false): Promise<{ width: number; height: number; pixels: number[]; error?: string }> {
    return page.evaluate(
      async ({ picture, c, viaVideo }) => {
        const stillModule = '/src/calibration/stillCapture.ts'
        const { renderStillCapture } = await import(/* @vite-ignore */ stillModule)
        const canvas = document.createElement('canvas')
        canvas.width = picture.width
        canvas.height = picture.height
        const context = canvas.getContext('2d')!
        context.putImageData(new ImageData(new Uint8ClampedArray(picture.data), picture.width, picture.height), 0, 0)
        let source: HTMLCanvasElement | HTMLVideoElement = canvas
        let timer = 0
        if (viaVideo) {
          // A live video of the canvas, redrawn so that frames keep coming.
          timer = window.setInterval(() => context.putImageData(new ImageData(new Uint8ClampedArray(picture.data), picture.width, picture.height), 0, 0), 30)
          const video = document.createElement('video')
          video.muted = true
          video.srcObject = canvas.captureStream(30)
          await video.play()
          while (!video.videoWidth) await new Promise((r) => setTimeout(r, 20))
          source = video
        }
        try {
          const url: string = await renderStillCapture(source, c)
          const image = new Image()
          image.src = url
          await image.decode()
          const read = document.createElement('canvas')
          read.width = image.width
          read.height = image.height
          const rc = read.getContext('2d')!
          rc.drawImage(image, 0, 0)
          return { width: image.width, height: image.height, pixels: Array.from(rc.getImageData(0, 0, image.width, image.height).data) }
        } catch (failure) {
          return { width: 0, height: 0, pixels: [], error: (failure as Error).message }
        } finally {
          clearInterval(timer)
        }
      },
      { picture, c, viaVideo },
    )
  }

  const cornerNames = (r: { width: number; pixels: number[] }, height: number) => {
    const at = (x: number, y: number) => {
      const i = (y * r.width + x) * 4
      return colourName(r.pixels[i], r.pixels[i + 1], r.pixels[i + 2])
    }
    return [at(4, 4), at(r.width - 5, 4), at(r.width - 5, height - 5), at(4, height - 5)]
  }

  for (const viaVideo of [false, true]) {
    test(`puts each corner of the screen in its output corner (${viaVideo ? 'live video' : 'canvas'})`, async ({ page }) => {
      await open(page)
      const out = await still(page, wire(phoneScene(320, 240, QUAD, 26)), crop(QUAD), viaVideo)
      expect(out.error).toBeUndefined()
      expect([out.width, out.height]).toEqual([90, 200])
      expect(cornerNames(out, 200)).toEqual(CORNER_COLOURS.map(([name]) => name))
    })
  }

  test('a rectangle aligned with the frame gives that region scaled to the output size', async ({ page }) => {
    await open(page)
    const picture = testPicture()
    const rect = [{ x: 40, y: 30 }, { x: 85, y: 30 }, { x: 85, y: 130 }, { x: 40, y: 130 }]
    const out = await still(page, wire(picture), crop(rect, { outputWidth: 90, outputHeight: 200 }))
    expect(out.error).toBeUndefined()
    // The region scaled ×2 by nearest sampling is the coarse expectation; bilinear scaling lies within a few levels of it.
    const expected = new Uint8ClampedArray(90 * 200 * 4)
    for (let y = 0; y < 200; y++) {
      for (let x = 0; x < 90; x++) {
        const s = ((30 + (y >> 1)) * W + 40 + (x >> 1)) * 4
        expected.set([picture.data[s], picture.data[s + 1], picture.data[s + 2], 255], (y * 90 + x) * 4)
      }
    }
    expect(difference(out.pixels, expected).mean).toBeLessThan(6)
    // A one-pixel shift of the region would be far off.
    const shifted = new Uint8ClampedArray(expected.length)
    for (let y = 0; y < 200; y++) {
      for (let x = 0; x < 90; x++) {
        const s = ((30 + (y >> 1)) * W + 44 + (x >> 1)) * 4
        shifted.set([picture.data[s], picture.data[s + 1], picture.data[s + 2], 255], (y * 90 + x) * 4)
      }
    }
    expect(difference(out.pixels, shifted).mean).toBeGreaterThan(12)
  })

  test.describe('failures', () => {
    const eight = [...QUAD, ...QUAD]
    const cases: Array<[string, unknown, string]> = [
      ['a crop of 8 points', crop(eight), '工位需要四个透视校准点'],
      ['a station box under 8 pixels', crop([{ x: 10, y: 10 }, { x: 11, y: 10 }, { x: 11, y: 90 }, { x: 10, y: 90 }]), '工位截图区域过小'],
    ]
    for (const [name, c, message] of cases) {
      test(name, async ({ page }) => {
        await open(page)
        expect((await still(page, wire(testPicture()), c)).error).toBe(message)
      })
    }

    test('copying a canvas without a size', async ({ page }) => {
      await open(page)
      const message = await page.evaluate(async () => {
        const stillModule = '/src/calibration/stillCapture.ts'
        const { copyCanvas } = await import(/* @vite-ignore */ stillModule)
        return copyCanvas(Object.assign(document.createElement('canvas'), { width: 0 })).then(
          () => 'copied',
          (failure: Error) => failure.message,
        )
      })
      expect(message).toBe('摄像头增强画布尺寸无效')
    })
  })
})
