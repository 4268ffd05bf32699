// The page's imaging engine with its workers and on the page's thread: the
// same picture from both, upright, from a live video; streams beyond any one
// context's reach.
import { type Page, expect, test } from '@playwright/test'
import { backendKind } from '../backends'
import { serveFrontendModules } from '../chromium'
import { CORNER_COLOURS, colourName, phoneScene } from './scene'

test.skip(backendKind === 'real', 'runs with the fake back end')
const baseURL = serveFrontendModules({ hmr: false })

const W = 320
const H = 240
// The screen lies turned a quarter: its top-left corner is at the picture's bottom left.
const quad = [{ x: 60, y: 210 }, { x: 80, y: 30 }, { x: 270, y: 40 }, { x: 250, y: 220 }]

interface Rendered {
  mode: string
  /** What moveToPage gave, called twice at once, when asked for. */
  moved: boolean[]
  images: Array<{ width: number; height: number; type: string; pixels: number[] } | { error: string }>
  /** Workers made after the first, those of them ended, and those made after the first round. */
  others: { made: number; ended: number; later: number }
}

// Plays the scene as a video (a canvas stream) and renders `count` streams of it, `rounds` times;
// with `moveAt`, the engine moves to the page's thread once that round's images are asked for.
// `oneGlThread` plays an engine that gives WebGL to one thread at a time: every worker after the
// first finds none, as its probe and its images tell; each round then has new streams, the
// previous round's released.
async function renderScene(page: Page, useWorkers: boolean, count: number, rounds = 1, moveAt = -1, oneGlThread = false): Promise<Rendered> {
  const scene = phoneScene(W, H, quad, 30)
  return page.evaluate(
    async ({ data, W, H, quad, useWorkers, count, rounds, moveAt, oneGlThread }) => {
      const path = '/src/imaging/stationImaging.ts'
      const { createStationImaging } = await import(/* @vite-ignore */ path)
      const canvas = document.createElement('canvas')
      canvas.width = W
      canvas.height = H
      const context = canvas.getContext('2d')!
      context.putImageData(new ImageData(new Uint8ClampedArray(data), W, H), 0, 0)
      const video = document.createElement('video')
      video.muted = true
      video.srcObject = canvas.captureStream(30)
      await video.play()
      // Keep the stream delivering frames until the video has one.
      while (video.videoWidth === 0) {
        context.putImageData(new ImageData(new Uint8ClampedArray(data), W, H), 0, 0)
        await new Promise((r) => setTimeout(r, 30))
      }
      const others = { made: 0, ended: 0, later: 0 }
      if (oneGlThread) {
        const RealWorker = window.Worker
        let first = true
        window.Worker = function (url: URL, options: WorkerOptions) {
          if (first) {
            first = false
            return new RealWorker(url, options)
          }
          others.made++
          const blind = new EventTarget() as Worker
          const answer = (data: unknown) => setTimeout(() => blind.dispatchEvent(new MessageEvent('message', { data })))
          blind.postMessage = (message: { type: string; picture?: ImageBitmap | VideoFrame; jobs?: Array<{ jobId: number }> }) => {
            message.picture?.close()
            if (message.type === 'probe') answer({ type: 'probe', webgl: false, videoFrames: false })
            for (const { jobId } of message.jobs ?? []) answer({ type: 'failed', jobId, message: '当前图形环境不支持实时工位透视' })
          }
          blind.terminate = () => void others.ended++
          return blind
        } as unknown as typeof Worker
      }
      const imaging = createStationImaging({ useWorkers, maxWorkers: 3 })
      const crop = { points: quad, outputWidth: 90, outputHeight: 160, sourceWidth: W, sourceHeight: H }
      const target = { id: 't', deviceId: 'M', stationId: 1, raw: false, mode: 'rectified', format: 'png', nativeSize: false, fps: 15, quality: 85, brightness: 0, contrast: -1, gamma: 1, sharpness: -1, localContrast: -1 }
      const jobsOf = (round: number) => Array.from({ length: count }, (_, i) => ({ key: oneGlThread ? `stream-${round}-${i}` : `stream-${i}`, raw: false, crop, target }))
      let results: Array<PromiseSettledResult<Blob>> = []
      const moved: boolean[] = []
      let madeInFirstRound = 0
      for (let round = 0; round < rounds; round++) {
        if (round === 1) madeInFirstRound = others.made
        if (oneGlThread && round > 0) imaging.release(jobsOf(round - 1).map((job) => job.key))
        const images = imaging.renderFrame(video, jobsOf(round))
        if (round === moveAt) moved.push(imaging.moveToPage(), imaging.moveToPage())
        results = await Promise.allSettled(images)
        if (results.some((r) => r.status === 'rejected')) break
      }
      const images = []
      for (const result of results.slice(0, 4)) {
        if (result.status === 'rejected') {
          images.push({ error: String(result.reason?.message ?? result.reason) })
          continue
        }
        const bitmap = await createImageBitmap(result.value)
        const read = document.createElement('canvas')
        read.width = bitmap.width
        read.height = bitmap.height
        const rc = read.getContext('2d')!
        rc.drawImage(bitmap, 0, 0)
        images.push({ width: bitmap.width, height: bitmap.height, type: result.value.type, pixels: Array.from(rc.getImageData(0, 0, bitmap.width, bitmap.height).data) })
      }
      const failures = results.filter((r) => r.status === 'rejected').length
      const mode = await imaging.mode
      if (rounds > 1) others.later = others.made - madeInFirstRound
      // As they were before closing ends every worker.
      const seen = { ...others }
      imaging.close()
      return { mode: failures ? `${mode}, ${failures} failed` : mode, moved, images, others: seen }
    },
    { data: Array.from(scene.data), W, H, quad, useWorkers, count, rounds, moveAt, oneGlThread },
  )
}

function corners(image: { width: number; pixels: number[] }): string[] {
  const at = (x: number, y: number) => {
    const i = (y * image.width + x) * 4
    return colourName(image.pixels[i], image.pixels[i + 1], image.pixels[i + 2])
  }
  return [at(3, 3), at(86, 3), at(86, 156), at(3, 156)]
}

test.describe('station imaging engine', () => {
  for (const [name, useWorkers, mode] of [['in workers', true, 'workers'], ['on the page\'s thread', false, 'page']] as const) {
    test(`draws the station upright from a live video ${name}`, async ({ page }) => {
      await page.goto(`${baseURL()}/tests/browser/imaging/rendererPage.html`)
      const outcome = await renderScene(page, useWorkers, 2)
      expect(outcome.mode).toBe(mode)
      for (const image of outcome.images) {
        expect('error' in image ? image.error : '').toBe('')
        if ('error' in image) continue
        expect([image.width, image.height, image.type]).toEqual([90, 160, 'image/png'])
        expect(corners(image)).toEqual(CORNER_COLOURS.map(([colour]) => colour))
      }
    })
  }

  // The page's own WebGL may need the workers gone (some web views give WebGL to one thread at a time).
  for (const [name, moveAt] of [['while the workers are still being tried', 0], ['with the images of a frame in flight on the workers', 1]] as const) {
    test(`moves to the page's thread ${name}: no image fails, and the next frames are drawn there`, async ({ page }) => {
      await page.goto(`${baseURL()}/tests/browser/imaging/rendererPage.html`)
      const outcome = await renderScene(page, true, 4, 3, moveAt)
      expect(outcome.mode).toBe(moveAt === 0 ? 'page' : 'workers')
      expect(outcome.moved).toEqual([true, false])
      for (const image of outcome.images) {
        expect('error' in image ? image.error : '').toBe('')
        if (!('error' in image)) expect(corners(image)).toEqual(CORNER_COLOURS.map(([colour]) => colour))
      }
    })
  }

  test('keeps to its first worker when the next has no WebGL: every image is drawn there, the others end', async ({ page }) => {
    await page.goto(`${baseURL()}/tests/browser/imaging/rendererPage.html`)
    const outcome = await renderScene(page, true, 40, 3, -1, true)
    expect(outcome.mode).toBe('workers')
    for (const image of outcome.images) {
      expect('error' in image ? image.error : '').toBe('')
      if (!('error' in image)) expect(corners(image)).toEqual(CORNER_COLOURS.map(([colour]) => colour))
    }
    expect(outcome.others.made).toBeGreaterThan(0)
    expect(outcome.others).toEqual({ made: outcome.others.made, ended: outcome.others.made, later: 0 })
  })

  test('draws 40 streams of one frame with three contexts, again and again', async ({ page }) => {
    const messages: string[] = []
    page.on('console', (message) => messages.push(message.text()))
    await page.goto(`${baseURL()}/tests/browser/imaging/rendererPage.html`)
    const outcome = await renderScene(page, true, 40, 3)
    expect(outcome.mode).toBe('workers')
    expect(messages.filter((m) => /WebGL|context/i.test(m))).toEqual([])
  })
})
