// The station preview and the preview wall in Chromium, showing the real
// local API's streams fed by a test poster: frames arrive, a mode switch
// reconnects with the mode's address, and a stream that fails or is cut
// recovers once frames come back. Each test brings its own brimal-harness,
// so they run once, in the pass against the fake back end.
import { type Page, expect, test } from '@playwright/test'
import { type Harness, freePort, harnessBuilt, harnessPath, startHarness, startPreviewPage } from './previewHarness'
import { StreamPoster, stationColour } from './streamPoster.mjs'

const MACHINE = 'BR1A2B3C'

test.describe('preview windows', () => {
  test.skip(!harnessBuilt, `needs ${harnessPath}: build with scripts/build`)
  test.skip(process.env.BRIMAL_BACKEND === 'real', 'runs in the pass against the fake back end')

  let port: number
  let api: string
  let harness: Harness | undefined
  let poster: StreamPoster
  const pages: Array<{ stop(): Promise<void> }> = []

  test.beforeEach(async () => {
    port = await freePort()
    api = `http://127.0.0.1:${port}`
    harness = await startHarness(port)
    poster = new StreamPoster({ api })
    await poster.start()
  })

  test.afterEach(async () => {
    await poster.stop()
    await harness?.stop()
    for (const page of pages.splice(0)) await page.stop()
  })

  async function openPreview(page: Page, stationId = 3) {
    const served = await startPreviewPage(
      'PreviewApp',
      { apiAddress: 'http://127.0.0.1:9099', deviceId: MACHINE, stationId, width: 1080, height: 2400, windowTitle: `Brimal 工位预览 - 工位 ${stationId}` },
      api,
    )
    pages.push(served)
    await page.setViewportSize({ width: 360, height: 800 })
    await page.goto(served.url)
    await expect(page.locator('[data-view="preview"]')).toBeVisible()
  }

  // The colour shown in the middle of the window, below the changing band.
  async function shownColour(page: Page): Promise<number[]> {
    const viewport = page.viewportSize()!
    const shot = await page.screenshot({ clip: { x: viewport.width / 2, y: viewport.height * 0.6, width: 2, height: 2 } })
    return page.evaluate(async (base64) => {
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))
      const bitmap = await createImageBitmap(new Blob([bytes]))
      const context = Object.assign(document.createElement('canvas'), { width: 2, height: 2 }).getContext('2d')!
      context.drawImage(bitmap, 0, 0)
      return Array.from(context.getImageData(0, 0, 1, 1).data.slice(0, 3))
    }, shot.toString('base64'))
  }

  const near = (a: number[], b: number[]) => a.length === 3 && a.every((v, i) => Math.abs(v - b[i]) <= 12)

  async function expectStation(page: Page, station: number) {
    const expected = stationColour(station)
    await expect.poll(async () => near(await shownColour(page), expected), { timeout: 15_000 }).toBe(true)
  }

  test('a station preview shows the station’s frames, fitted and titled', async ({ page }) => {
    await openPreview(page)
    await expect(page).toHaveTitle('Brimal 工位预览 - 工位 3')
    await expectStation(page, 3)
    await expect(page.getByText('正在连接视频流')).toBeHidden()
    const src = await page.locator('.stream-image').getAttribute('src')
    expect(src).toMatch(new RegExp(`^${api}/${MACHINE}/3/stream\\.mjpeg\\?mode=enhanced&format=png&native=1&fps=15&preview=\\d+$`))
    const calls = await page.evaluate(() => (window as unknown as { __brimalStandin: { runtimeCalls: unknown[] } }).__brimalStandin.runtimeCalls)
    expect(calls).toContainEqual(expect.objectContaining({ op: 'WindowSetSize' }))
    await page.hover('[data-view="preview"]')
    await page.screenshot({ path: test.info().outputPath('station-preview.png') })
  })

  test('switching mode reconnects with the mode’s address', async ({ page }) => {
    await openPreview(page)
    await expectStation(page, 3)
    await page.hover('[data-view="preview"]')
    await page.getByTitle('无损工位原始画面').click()
    await expect(page.locator('.stream-image')).toHaveAttribute('src', new RegExp(`/${MACHINE}/3/stream\\.mjpeg\\?mode=rectified&format=png&native=1&fps=20&preview=`))
    await expectStation(page, 3)
    await page.getByTitle('完整摄像头画面').click()
    await expect(page.locator('.stream-image')).toHaveAttribute('src', new RegExp(`/${MACHINE}/camera/stream\\.mjpeg\\?fps=15&quality=95&preview=`))
    await expectStation(page, 0)
    await expect(page.getByTitle('完整摄像头画面')).toHaveClass(/active/)
  })

  test('a stream that fails recovers when frames come', async ({ page }) => {
    poster.pause()
    await openPreview(page)
    // No frame within the server's first-frame wait: the stream fails.
    await expect(page.getByText('视频流暂不可用')).toBeVisible({ timeout: 15_000 })
    await page.screenshot({ path: test.info().outputPath('station-preview-failed.png') })
    poster.resume()
    await expectStation(page, 3)
    await expect(page.getByText('视频流暂不可用')).toBeHidden()
  })

  test('a cut stream is noticed and recovers when a server comes back', async ({ page }) => {
    await openPreview(page)
    await expectStation(page, 3)
    // The server goes away without ending the stream: the image turns broken
    // and no event says so.
    await harness!.stop('SIGKILL')
    harness = undefined
    await expect(page.getByText('视频流暂不可用')).toBeVisible({ timeout: 10_000 })
    harness = await startHarness(port)
    await expectStation(page, 3)
  })
})

test.describe('preview wall', () => {
  test.skip(!harnessBuilt, `needs ${harnessPath}: build with scripts/build`)
  test.skip(process.env.BRIMAL_BACKEND === 'real', 'runs in the pass against the fake back end')

  test('every tile of a 20-station wall shows its station’s stream', async ({ page }) => {
    test.setTimeout(90_000)
    const port = await freePort()
    const api = `http://127.0.0.1:${port}`
    const harness = await startHarness(port)
    const poster = new StreamPoster({ api, size: { width: 270, height: 600 } })
    await poster.start()
    const stations = Array.from({ length: 20 }, (_, i) => ({ id: i + 1, width: 1080, height: 2400 }))
    const served = await startPreviewPage('PreviewWallApp', { apiAddress: 'http://127.0.0.1:9099', deviceId: MACHINE, stations }, api)
    try {
      await page.setViewportSize({ width: 1920, height: 1080 })
      await page.goto(served.url)
      const wall = page.locator('[data-view="wall"]')
      await expect(wall).toHaveAttribute('data-columns', '10')
      await expect(wall).toHaveAttribute('data-rows', '2')
      // Every tile's picture has come: its image has a size.
      await expect
        .poll(() => page.evaluate(() => [...document.querySelectorAll<HTMLImageElement>('.stream-image')].filter((i) => i.naturalWidth > 0).length), {
          timeout: 30_000,
        })
        .toBe(20)
      const hosts = await page.evaluate(() => [...document.querySelectorAll<HTMLImageElement>('.stream-image')].map((i) => new URL(i.src).hostname))
      expect(new Set(hosts)).toEqual(new Set(['127.0.0.1', 'localhost']))
      // And each shows its own station: the colour in the middle of tile i.
      const shot = await page.screenshot({ path: test.info().outputPath('wall-20.png') })
      const colours = await page.evaluate(async (base64) => {
        const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))
        const bitmap = await createImageBitmap(new Blob([bytes]))
        const context = Object.assign(document.createElement('canvas'), { width: bitmap.width, height: bitmap.height }).getContext('2d')!
        context.drawImage(bitmap, 0, 0)
        return [...document.querySelectorAll<HTMLElement>('.wall-tile')].map((tile) => {
          const box = tile.getBoundingClientRect()
          return Array.from(context.getImageData(Math.round(box.x + box.width / 2), Math.round(box.y + box.height * 0.6), 1, 1).data.slice(0, 3))
        })
      }, shot.toString('base64'))
      colours.forEach((colour, i) => expect(colour.every((v, k) => Math.abs(v - stationColour(i + 1)[k]) <= 12), `tile ${i}: ${colour}`).toBe(true))
    } finally {
      await served.stop()
      await poster.stop()
      await harness.stop()
    }
  })
})
