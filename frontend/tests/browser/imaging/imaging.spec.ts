// The whole road of a live stream and of a station screenshot: Chromium's
// fake camera shows a skewed phone (a Y4M scene written here), the console
// is opened from the test server's bridge gateway with a stored camera
// binding and crops, and a script outside asks the local API for streams and
// a screenshot over HTTP. Runs against brimal-harness --bridge with a
// simulated machine (from BRIMAL_BUILD_DIR, default build/test).
import { type Browser, type Page, expect, test } from '@playwright/test'
import { existsSync } from 'node:fs'
import { type Backend, harnessPath, startReal } from '../backends'
import { openConsoleWithSceneCamera } from '../chromium'
import { getBytes, openStream, pngSize } from '../mjpeg'
import { CORNER_COLOURS, type ColourName, ROAD_SCENE, writeRoadScene } from './scene'

const harness = harnessPath()

const MACHINE = 'BR1A2B3C'
const { width: CAMERA_W, height: CAMERA_H, quad: QUAD } = ROAD_SCENE
const OUTPUT = { width: 1080, height: 2400 }

const crop = (over: Record<string, unknown> = {}) => ({
  points: QUAD,
  outputWidth: OUTPUT.width,
  outputHeight: OUTPUT.height,
  sourceWidth: CAMERA_W,
  sourceHeight: CAMERA_H,
  coordinateSpace: 'source-pixels',
  enhancement: { enabled: true, sharpness: 0.7, contrast: 1.06, temporalDenoise: 0.8, illuminationBalance: 0.45, localContrast: 0.14, autoTone: 0.35 },
  capture: { frames: 5, autoMetering: true, antiFlickerHz: 50 },
  ...over,
})

// Decodes images in the console page and reads the colour names at the four corners (inset 4 %).
async function decode(page: Page, images: Buffer[]): Promise<Array<{ width: number; height: number; corners: number[][] }>> {
  return page.evaluate(async (encoded) => {
    const out = []
    for (const base64 of encoded) {
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))
      const bitmap = await createImageBitmap(new Blob([bytes]))
      const canvas = document.createElement('canvas')
      canvas.width = bitmap.width
      canvas.height = bitmap.height
      const context = canvas.getContext('2d')!
      context.drawImage(bitmap, 0, 0)
      const at = (fx: number, fy: number) => Array.from(context.getImageData(Math.floor(bitmap.width * fx), Math.floor(bitmap.height * fy), 1, 1).data.slice(0, 3))
      out.push({ width: bitmap.width, height: bitmap.height, corners: [at(0.04, 0.04), at(0.96, 0.04), at(0.96, 0.96), at(0.04, 0.96)] })
    }
    return out
  }, images.map((b) => b.toString('base64')))
}

async function colourNames(corners: number[][]): Promise<ColourName[]> {
  const { colourName } = await import('./scene')
  return corners.map(([r, g, b]) => colourName(r, g, b))
}

const expectedCorners = CORNER_COLOURS.map(([name]) => name)

test.describe('station imaging, the whole road', () => {
  test.skip(!existsSync(harness), `needs ${harness}: build with scripts/build`)
  // It brings its own real back end; scripts/test-frontend runs it in the real pass.
  test.skip(process.env.BRIMAL_BACKEND === 'fake', 'runs against the real back end only')

  let backend: Backend
  let browser: Browser
  let page: Page
  let api: string

  test.beforeAll(async ({}, testInfo) => {
    test.setTimeout(90_000)
    const scene = testInfo.outputPath('phone-scene.y4m')
    writeRoadScene(scene)
    backend = await startReal([{ id: MACHINE, name: 'Line-A', stations: [1, 2] }], {})
    const served = await fetch(`${backend.url}/`)
    test.skip(served.status !== 200, `the bridge gateway does not serve the page (GET / answered ${served.status})`)
    // The fake camera as the camera picker would bind it, with the station crops.
    ;({ browser, page, api } = await openConsoleWithSceneCamera(backend.url, scene, { width: 1240, height: 780 }, MACHINE, {
      '1': crop(),
      '2': crop({ sourceWidth: 1920, sourceHeight: 1080 }),
    }))
  })

  test.afterAll(async () => {
    await browser?.close()
    await backend?.stop()
  })

  test('a station stream delivers the upright screen at its output size and about the asked rate', async ({}, testInfo) => {
    const fps = 5
    const stream = await openStream(`${api}/${MACHINE}/1/stream.mjpeg?fps=${fps}`)
    try {
      expect(stream.status).toBe(200)
      expect(stream.contentType).toBe('multipart/x-mixed-replace; boundary=brimal-frame')
      await stream.waitForParts(2, 30_000)
      const from = stream.parts.length
      const started = Date.now()
      await new Promise((r) => setTimeout(r, 4000))
      const frames = stream.parts.slice(from)
      const seconds = (Date.now() - started) / 1000
      testInfo.annotations.push({ type: 'frames per second', description: (frames.length / seconds).toFixed(2) })
      // Never faster than asked; the lower bound only asks that frames keep coming.
      expect(frames.length).toBeLessThanOrEqual(Math.ceil(fps * seconds) + 1)
      expect(frames.length).toBeGreaterThanOrEqual(2)
      const part = stream.parts[stream.parts.length - 1]
      expect(part.headers['content-type']).toBe('image/jpeg')
      expect(part.headers['x-brimal-device-id']).toBe(MACHINE)
      expect(part.headers['x-brimal-station-id']).toBe('1')
      expect(part.headers['x-brimal-mode']).toBe('enhanced')
      const [image] = await decode(page, [part.body])
      expect({ width: image.width, height: image.height }).toEqual(OUTPUT)
      expect(await colourNames(image.corners)).toEqual(expectedCorners)
      const path = testInfo.outputPath('station-frame.jpg')
      await import('node:fs').then((fs) => fs.writeFileSync(path, part.body))
      await testInfo.attach('station frame', { path, contentType: 'image/jpeg' })
    } finally {
      stream.close()
    }
  })

  test('the whole-camera stream has the camera\'s size', async ({}, testInfo) => {
    const stream = await openStream(`${api}/${MACHINE}/camera/stream.mjpeg?fps=10`)
    try {
      expect(stream.status).toBe(200)
      await stream.waitForParts(1, 30_000)
      const part = stream.parts[0]
      expect(part.headers['x-brimal-mode']).toBe('raw')
      expect(part.headers['x-brimal-station-id']).toBe('0')
      const [image] = await decode(page, [part.body])
      expect({ width: image.width, height: image.height }).toEqual({ width: CAMERA_W, height: CAMERA_H })
      const path = testInfo.outputPath('camera-frame.jpg')
      await import('node:fs').then((fs) => fs.writeFileSync(path, part.body))
      await testInfo.attach('camera frame', { path, contentType: 'image/jpeg' })
    } finally {
      stream.close()
    }
  })

  test('a screenshot is a PNG of the station', async ({}, testInfo) => {
    const shot = await getBytes(`${api}/${MACHINE}/1/capture`)
    expect(shot.status, shot.body.toString('utf8', 0, 200)).toBe(200)
    expect(shot.contentType).toBe('image/png')
    expect(pngSize(shot.body)).toEqual(OUTPUT)
    const [image] = await decode(page, [shot.body])
    expect(await colourNames(image.corners)).toEqual(expectedCorners)
    const path = testInfo.outputPath('station-capture.png')
    await import('node:fs').then((fs) => fs.writeFileSync(path, shot.body))
    await testInfo.attach('station capture', { path, contentType: 'image/png' })
  })

  test.describe('failures reach the viewer', () => {
    const cases: Array<[string, string, string]> = [
      ['an unbound machine', 'NOCAM1/1', 'Brimal NOCAM1 尚未绑定摄像头'],
      ['a crop saved at another camera size', `${MACHINE}/2`, '工位标定使用 1920 × 1080，摄像头当前输出 640 × 480'],
    ]
    for (const [name, path, message] of cases) {
      test(name, async () => {
        const stream = await openStream(`${api}/${path}/stream.mjpeg`)
        expect(stream.status).toBe(503)
        expect(JSON.parse(await stream.text())).toEqual({ message, ok: false })
      })
    }
  })

  test('closing every viewer empties the targets listing', async () => {
    const viewers = await Promise.all([
      openStream(`${api}/${MACHINE}/1/stream.mjpeg?fps=2`),
      openStream(`${api}/${MACHINE}/1/stream.mjpeg?mode=rectified&fps=3`),
      openStream(`${api}/${MACHINE}/camera/stream.mjpeg?fps=2`),
    ])
    await Promise.all(viewers.map((v) => v.waitForParts(1, 30_000)))
    const listing = async () => (await (await fetch(`${api}/internal/camera/stream/targets`)).json()) as { targets: unknown[] }
    expect((await listing()).targets).toHaveLength(3)
    for (const v of viewers) v.close()
    await expect.poll(async () => (await listing()).targets, { timeout: 10_000 }).toEqual([])
  })
})
