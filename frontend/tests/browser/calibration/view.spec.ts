// The station calibration view on the whole road: Chromium's fake camera
// shows a skewed phone (a Y4M scene), the console runs against
// brimal-harness --bridge with a simulated machine, the operator opens the
// view through the homing dialog, drags the corners onto the phone with the
// mouse, saves, and a script outside the page then gets that station's
// corrected screenshot over HTTP. Real back end only.
import { type Browser, type Page, expect, test } from '@playwright/test'
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { type Backend, harnessPath, startReal } from '../backends'
import { launchChromium, openConsoleWithSceneCamera, storeFakeCameraBinding } from '../chromium'
import { getBytes, pngSize } from '../mjpeg'
import { CORNER_COLOURS, ROAD_SCENE, colourName, writeRoadScene } from '../imaging/scene'

const harness = harnessPath()

const MACHINE = 'BR1A2B3C'
const { width: CAMERA_W, height: CAMERA_H, quad: QUAD } = ROAD_SCENE
// Station 1 starts with the phone's quad pulled a quarter towards its centre: the corners miss the patches.
const centre = { x: QUAD.reduce((s, p) => s + p.x, 0) / 4, y: QUAD.reduce((s, p) => s + p.y, 0) / 4 }
const SHRUNK = QUAD.map((p) => ({ x: Math.round(centre.x + (p.x - centre.x) * 0.6), y: Math.round(centre.y + (p.y - centre.y) * 0.6) }))

const crop = (points: typeof QUAD, over: Record<string, unknown> = {}) => ({
  points,
  outputWidth: 1080,
  outputHeight: 2400,
  sourceWidth: CAMERA_W,
  sourceHeight: CAMERA_H,
  coordinateSpace: 'source-pixels',
  enhancement: { enabled: true, sharpness: 0.7, contrast: 1.06, temporalDenoise: 0.8, illuminationBalance: 0.45, localContrast: 0.14, autoTone: 0.35 },
  capture: { frames: 5, autoMetering: true, antiFlickerHz: 50 },
  ...over,
})

test.describe('station calibration view, the whole road', () => {
  test.skip(!existsSync(harness), `needs ${harness}: build with scripts/build`)
  test.skip(process.env.BRIMAL_BACKEND === 'fake', 'runs against the real back end only')
  test.describe.configure({ mode: 'serial' })

  let backend: Backend
  let browser: Browser
  let page: Page
  let api: string
  let saveDir: string

  test.beforeAll(async ({}, testInfo) => {
    test.setTimeout(90_000)
    const scene = testInfo.outputPath('phone-scene.y4m')
    writeRoadScene(scene)
    saveDir = mkdtempSync(join(tmpdir(), 'brimal-saved-'))
    backend = await startReal([{ id: MACHINE, name: 'Line-A', stations: [1, 2] }], { saveDir })
    ;({ browser, page, api } = await openConsoleWithSceneCamera(backend.url, scene, { width: 1280, height: 800 }, MACHINE, {
      '1': crop(SHRUNK),
      '2': crop(QUAD, { sourceWidth: 1920, sourceHeight: 1080 }),
    }))
  })

  test.afterAll(async () => {
    await browser?.close()
    await backend?.stop()
    if (saveDir) rmSync(saveDir, { recursive: true, force: true })
  })

  const view = () => page.locator('[data-view="calibration"]')
  const storedCrop = (station: number) =>
    page.evaluate(
      ({ machine, station }) => JSON.parse(localStorage.getItem('brimal-camera-config-v1') ?? '{}')[machine]?.cameraCrops?.[station],
      { machine: MACHINE, station },
    )

  async function shot(name: string, testInfo: import('@playwright/test').TestInfo): Promise<void> {
    const path = testInfo.outputPath(`${name}.png`)
    await page.screenshot({ path })
    await testInfo.attach(name, { path, contentType: 'image/png' })
  }

  async function openView(station: number): Promise<void> {
    await page.locator(`tr[data-station="${station}"]`).getByRole('button', { name: '区域已设置' }).click()
    const homing = page.getByRole('dialog', { name: '整机归零' })
    await homing.getByRole('button', { name: '确认并归零' }).click()
    await expect(homing).toBeHidden({ timeout: 30_000 })
    await expect(view()).toContainText(`Line-A · 工位 ${station}`)
    // Playing: the toolbar gives the camera's frame size.
    await expect(view().locator('[data-toolbar="frame"]')).toContainText(`${CAMERA_W} × ${CAMERA_H}`, { timeout: 30_000 })
  }

  // The screen position of a frame pixel on the stage (zoom 1).
  async function onStage(p: { x: number; y: number }): Promise<{ x: number; y: number }> {
    const box = (await view().locator('.camera-stage').boundingBox())!
    return { x: box.x + (p.x * box.width) / CAMERA_W, y: box.y + (p.y * box.height) / CAMERA_H }
  }

  async function dragCorner(index: number, to: { x: number; y: number }): Promise<void> {
    const handle = (await view().locator(`.crop-handle-hit[data-corner="${index}"]`).boundingBox())!
    await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2)
    await page.mouse.down()
    const target = await onStage(to)
    await page.mouse.move(target.x, target.y, { steps: 12 })
    await page.mouse.up()
  }

  test('dragging the corners onto the phone and saving gives scripts the corrected screenshot', async ({}, testInfo) => {
    await openView(1)
    await shot('view-opened', testInfo)

    const label = view().getByRole('img', { name: /^工位选区四点：/ })
    await expect(label).toHaveAttribute('aria-label', `工位选区四点：${SHRUNK.map((p) => `${p.x},${p.y}`).join('；')}`)
    for (let i = 0; i < 4; i++) await dragCorner(i, QUAD[i])
    await expect(view().getByRole('button', { name: '保存区域', exact: true })).toBeVisible()
    // The stage maps the mouse to whole frame pixels: each corner lands within a pixel or two of its target.
    const dragged = ((await label.getAttribute('aria-label')) ?? '').replace('工位选区四点：', '').split('；').map((t) => t.split(',').map(Number))
    dragged.forEach(([x, y], i) => {
      expect(Math.abs(x - QUAD[i].x)).toBeLessThanOrEqual(2)
      expect(Math.abs(y - QUAD[i].y)).toBeLessThanOrEqual(2)
    })
    await shot('corners-dragged', testInfo)

    await view().getByRole('button', { name: '保存区域', exact: true }).click()
    await expect(view().getByRole('button', { name: '已保存', exact: true })).toBeVisible()
    const saved = await storedCrop(1)
    expect(saved.points).toEqual(dragged.map(([x, y]) => ({ x, y })))
    expect([saved.sourceWidth, saved.sourceHeight, saved.coordinateSpace]).toEqual([CAMERA_W, CAMERA_H, 'source-pixels'])

    // A script outside the page: the screenshot now shows the phone's four corner patches in the output's corners.
    const capture = await getBytes(`${api}/${MACHINE}/1/capture`)
    expect(capture.status, capture.body.toString('utf8', 0, 200)).toBe(200)
    expect(pngSize(capture.body)).toEqual({ width: 1080, height: 2400 })
    const corners = await page.evaluate(async (base64) => {
      const bitmap = await createImageBitmap(new Blob([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))]))
      const canvas = document.createElement('canvas')
      canvas.width = bitmap.width
      canvas.height = bitmap.height
      const context = canvas.getContext('2d')!
      context.drawImage(bitmap, 0, 0)
      const at = (fx: number, fy: number) => Array.from(context.getImageData(Math.floor(bitmap.width * fx), Math.floor(bitmap.height * fy), 1, 1).data.slice(0, 3))
      return [at(0.04, 0.04), at(0.96, 0.04), at(0.96, 0.96), at(0.04, 0.96)]
    }, capture.body.toString('base64'))
    expect(corners.map(([r, g, b]) => colourName(r, g, b))).toEqual(CORNER_COLOURS.map(([name]) => name))
    const path = testInfo.outputPath('station-capture-after-save.png')
    writeFileSync(path, capture.body)
    await testInfo.attach('station capture after save', { path, contentType: 'image/png' })
    await view().getByRole('button', { name: '返回设备' }).click()
    await expect(view()).toBeHidden()
  })

  test('the final preview asks to save first, shows the API\'s screenshot and saves it as a PNG file', async ({}, testInfo) => {
    // Reopened with the crop just saved: nothing differs, so the view opens saved.
    await openView(1)
    await expect(view().getByRole('button', { name: '已保存', exact: true })).toBeVisible()
    const before = await storedCrop(1)
    await dragCorner(0, { x: QUAD[0].x + 3, y: QUAD[0].y + 2 })
    await expect(view().getByRole('button', { name: '保存区域', exact: true })).toBeVisible()
    await view().getByRole('button', { name: '最终预览' }).click()
    const ask = page.getByRole('dialog', { name: '先保存工位设置？' })
    await expect(ask).toContainText('当前点位或相机参数尚未保存。最终预览会调用正式截图 API，只有保存后 API 才会使用这组设置。')
    await shot('save-first', testInfo)
    await ask.getByRole('button', { name: '保存并预览' }).click()
    await expect(ask).toBeHidden()
    expect((await storedCrop(1)).points).not.toEqual(before.points)
    const dialog = page.getByRole('dialog', { name: /^最终截图预览 · 1080 × 2400$/ })
    await expect(dialog).toBeVisible({ timeout: 30_000 })
    await expect(dialog.getByRole('img', { name: '透视校正后的工位截图' })).toBeVisible()
    await expect(dialog).toContainText('持续采集当前帧 · 与增强流使用相同处理 · 透视校正 · 锐化 70%')
    await expect(view().locator('[data-note="preview"]')).toHaveText('此图片由本机 capture API 生成，与外部调用结果一致。')
    await shot('final-preview', testInfo)
    await dialog.getByRole('button', { name: '保存 PNG' }).click()
    const file = join(saveDir, `brimal-${MACHINE}-station-1.png`)
    await expect.poll(() => existsSync(file), { timeout: 10_000 }).toBe(true)
    await expect.poll(() => pngSize(readFileSync(file)), { timeout: 10_000 }).toEqual({ width: 1080, height: 2400 })
    await dialog.getByRole('button', { name: '关闭预览' }).click()
    await expect(dialog).toBeHidden()
    await view().getByRole('button', { name: '返回设备' }).click()
    await expect(view()).toBeHidden()
  })

  test('a crop saved at another camera size warns, refuses to save, and saves after a reset', async ({}, testInfo) => {
    const before = await storedCrop(2)
    await openView(2)
    const warning = view().locator('[data-note="mode"]')
    await expect(warning).toHaveText('此工位标定使用 1920 × 1080，摄像头当前输出 640 × 480。画面范围可能不同，请重连摄像头或重新标定。')
    await view().getByRole('button', { name: '保存区域', exact: true }).click()
    await expect(view().locator('[data-note="camera"]')).toHaveText('摄像头当前采集模式与原标定不同。请重连摄像头，或先重置选区后重新标定。')
    expect(await storedCrop(2)).toEqual(before)
    await shot('mode-warning', testInfo)

    await view().getByRole('button', { name: '重置选区' }).click()
    await expect(warning).toBeHidden()
    await view().getByRole('button', { name: '保存区域', exact: true }).click()
    await expect(view().getByRole('button', { name: '已保存', exact: true })).toBeVisible()
    const saved = await storedCrop(2)
    expect([saved.sourceWidth, saved.sourceHeight]).toEqual([CAMERA_W, CAMERA_H])
    // The default quad on 640 × 480.
    expect(saved.points).toEqual([{ x: 210, y: 61 }, { x: 430, y: 61 }, { x: 430, y: 411 }, { x: 210, y: 411 }])
    await view().getByRole('button', { name: '返回设备' }).click()
  })
})

test.describe('station calibration view with its own camera (no stream coordinator)', () => {
  test.skip(!existsSync(harness), `needs ${harness}: build with scripts/build`)
  test.skip(process.env.BRIMAL_BACKEND === 'fake', 'runs against the real back end only')

  let backend: Backend
  let browser: Browser

  test.afterAll(async () => {
    await browser?.close()
    await backend?.stop()
  })

  test('opens the camera itself at the saved size, and the enhancer draws the live picture', async ({}, testInfo) => {
    test.setTimeout(90_000)
    const scene = testInfo.outputPath('phone-scene.y4m')
    writeRoadScene(scene)
    // The API cannot listen: the console runs no stream coordinator, so the view owns its camera.
    backend = await startReal([{ id: MACHINE, name: 'Line-A', stations: [1] }], { apiPortTaken: true })
    browser = await launchChromium(scene)
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, locale: 'zh-CN' })
    await page.goto(`${backend.url}/`)
    await expect(page.getByText('API 启动失败')).toBeVisible()
    await storeFakeCameraBinding(page, MACHINE, { '1': crop(QUAD) })
    await page.reload()
    await page.locator('tr[data-station="1"]').getByRole('button', { name: '区域已设置' }).click()
    await page.getByRole('dialog', { name: '整机归零' }).getByRole('button', { name: '确认并归零' }).click()
    const view = page.locator('[data-view="calibration"]')
    await expect(view.locator('[data-toolbar="frame"]')).toContainText(`${CAMERA_W} × ${CAMERA_H}`, { timeout: 30_000 })

    // The enhanced canvas shows the phone: its size is the camera's, and the red patch sits at the screen's top-left corner.
    const canvas = view.locator('.camera-stage canvas')
    await expect(canvas).toBeVisible()
    const drawn = () =>
      canvas.evaluate((c: HTMLCanvasElement) => {
        const copy = document.createElement('canvas')
        copy.width = c.width
        copy.height = c.height
        const context = copy.getContext('2d')!
        context.drawImage(c, 0, 0)
        return { size: [c.width, c.height], corner: Array.from(context.getImageData(250, 70, 1, 1).data.slice(0, 3)) }
      })
    await expect.poll(async () => {
      const { size, corner } = await drawn()
      return { size, colour: colourName(corner[0], corner[1], corner[2]) }
    }, { timeout: 15_000 }).toEqual({ size: [CAMERA_W, CAMERA_H], colour: 'red' })
    const path = testInfo.outputPath('own-camera.png')
    await page.screenshot({ path })
    await testInfo.attach('own camera', { path, contentType: 'image/png' })

    // "原始": the plain video instead of the enhanced canvas.
    await view.getByRole('tab', { name: '原始' }).click()
    await expect(canvas).toBeHidden()
    await expect(view.locator('.camera-stage video')).toBeVisible()
  })
})
