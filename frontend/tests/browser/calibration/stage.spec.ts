// The calibration stage alone on a test page: mouse drags of single corners
// and of the whole quad, refused moves, zoom by buttons and wheel, pans at
// zoom 2, a pinch by touch, a corner under the zoom controls, and the exposed
// fit and reset.
import { type Page, expect, test } from '@playwright/test'
import { backendKind } from '../backends'
import { startStagePageServer } from './stagePageServer'

test.skip(backendKind === 'real', 'runs with the fake back end')

interface P {
  x: number
  y: number
}

let server: Awaited<ReturnType<typeof startStagePageServer>>
test.beforeAll(async () => {
  server = await startStagePageServer()
})
test.afterAll(async () => {
  await server?.close()
})

async function open(page: Page, query = '') {
  await page.goto(server.url(query))
  await page.waitForFunction(() => 'stageTest' in window && document.querySelector('.crop-handle-hit'))
}

const overlay = (page: Page) => page.locator('.quad-overlay')

async function points(page: Page): Promise<P[]> {
  const label = (await overlay(page).getAttribute('aria-label')) ?? ''
  expect(label.startsWith('工位选区四点：')).toBe(true)
  return label
    .slice('工位选区四点：'.length)
    .split('；')
    .map((pair) => {
      const [x, y] = pair.split(',').map(Number)
      return { x, y }
    })
}

async function stageBox(page: Page) {
  const box = await page.locator('.camera-stage').boundingBox()
  if (!box) throw new Error('no stage')
  return box
}

async function view(page: Page): Promise<{ zoom: number; pan: P }> {
  const transform = await page.locator('.camera-stage-layer').evaluate((el) => (el as HTMLElement).style.transform)
  const m = /translate\((-?[\d.e-]+)px, (-?[\d.e-]+)px\) scale\(([\d.e-]+)\)/.exec(transform)
  if (!m) throw new Error(`transform ${transform}`)
  return { zoom: Number(m[3]), pan: { x: Number(m[1]), y: Number(m[2]) } }
}

/** The screen position of a frame point, rounded to whole pixels. */
async function onScreen(page: Page, p: P, frame = { width: 1280, height: 720 }): Promise<P> {
  const box = await stageBox(page)
  const v = await view(page)
  return {
    x: Math.round(box.x + v.pan.x + ((p.x * box.width) / frame.width) * v.zoom),
    y: Math.round(box.y + v.pan.y + ((p.y * box.height) / frame.height) * v.zoom),
  }
}

/** The frame position under a screen point. */
async function inFrame(page: Page, s: P, frame = { width: 1280, height: 720 }): Promise<P> {
  const box = await stageBox(page)
  const v = await view(page)
  return {
    x: ((s.x - box.x - v.pan.x) / v.zoom) * (frame.width / box.width),
    y: ((s.y - box.y - v.pan.y) / v.zoom) * (frame.height / box.height),
  }
}

async function drag(page: Page, from: P, to: P, steps = 1) {
  await page.mouse.move(from.x, from.y)
  await page.mouse.down()
  await page.mouse.move(to.x, to.y, { steps })
  await page.mouse.up()
}

const round = (v: number) => Math.floor(v + 0.5)

function isStrictlyConvex(q: P[]): boolean {
  const cross = q.map((a, i) => {
    const b = q[(i + 1) % 4]
    const c = q[(i + 2) % 4]
    return (b.x - a.x) * (c.y - b.y) - (b.y - a.y) * (c.x - b.x)
  })
  return cross.every((c) => c > 0) || cross.every((c) => c < 0)
}

test('shows the mock scene, the default quad, its figures and the zoom controls', async ({ page }) => {
  await open(page)
  await expect(page.getByRole('img', { name: '模拟摄像头画面' })).toBeVisible()
  await expect(page.getByText('未连接实体摄像头')).toBeVisible()
  await expect(overlay(page)).toHaveAttribute('aria-label', '工位选区四点：420,92；860,92；860,616；420,616')
  await expect(page.locator('.crop-handle-hit')).toHaveCount(4)
  const figures = page.locator('.stage-figures')
  await expect(figures.getByRole('heading', { name: '工位选区' })).toBeVisible()
  await expect(figures).toContainText('拖动四个角点校正手机边缘透视，拖动选区内部移动整体位置。')
  await expect(figures.locator('[data-figure="pixels"]')).toHaveText('440 × 524 px')
  await expect(figures.locator('[data-figure="ratio"]')).toHaveText('22% · 输出会放大 4.6 倍')
  await expect(figures.locator('[data-figure="output"]')).toHaveText('1080 × 2400 px')
  await expect(figures.locator('[data-figure="camera"]')).toHaveText('测试摄像头')

  const controls = page.getByRole('group', { name: '摄像头画面缩放' })
  await expect(controls).toHaveClass(/camera-stage-zoom-controls/)
  await expect(controls).toHaveAttribute('title', '仅放大预览，不改变相机光学焦距')
  await expect(controls).toContainText('滚轮 / 双指缩放 · 拖动查看')
  await expect(controls.getByTitle('缩小画面')).toBeDisabled()
  await expect(controls.getByTitle('重置缩放')).toHaveText('100%')
  await expect(controls.getByTitle('放大画面')).toBeEnabled()

  // The stage keeps the frame's aspect.
  const box = await stageBox(page)
  expect(box.width / box.height).toBeCloseTo(1280 / 720, 2)
})

test('corner drags follow the mouse and stop at the last convex position', async ({ page }, testInfo) => {
  await open(page)
  const start = await points(page)

  // Corner 0 up and left in many small moves: it lands exactly under the released pointer.
  const from = await onScreen(page, start[0])
  const to = { x: from.x - 37, y: from.y - 23 }
  await drag(page, from, to, 25)
  const target = await inFrame(page, to)
  let now = await points(page)
  expect(now[0]).toEqual({ x: round(target.x), y: round(target.y) })
  expect(now.slice(1)).toEqual(start.slice(1))
  const log = await page.evaluate(() => (window as unknown as { stageTest: { log: { edits: number; updates: { points: P[] }[] } } }).stageTest.log)
  expect(log.edits).toBeGreaterThan(0)
  expect(log.updates.at(-1)!.points).toEqual(now)
  await expect(page.locator('[data-figure="pixels"]')).not.toHaveText('440 × 524 px')

  // Corner 2 thrown across the opposite diagonal in one move: refused.
  const before = now
  await drag(page, await onScreen(page, before[2]), await onScreen(page, { x: 300, y: 40 }))
  expect(await points(page)).toEqual(before)

  // Corner 1 swept past its neighbours in small steps: it stays where the quad was last convex.
  await drag(page, await onScreen(page, before[1]), await onScreen(page, { x: 200, y: 700 }), 30)
  now = await points(page)
  expect(isStrictlyConvex(now)).toBe(true)
  expect(now[1]).not.toEqual(before[1])
  expect([now[0], now[2], now[3]]).toEqual([before[0], before[2], before[3]])

  // Beyond the frame's edge a corner stops at the 12-pixel margin.
  await drag(page, await onScreen(page, now[3]), { x: 1, y: 779 }, 10)
  expect((await points(page))[3]).toEqual({ x: 12, y: 708 })
  await page.screenshot({ path: testInfo.outputPath('corner-drags.png') })
})

test('the whole quad moves with a press inside it and is squeezed, never flattened, against the edge', async ({ page }, testInfo) => {
  await open(page)
  const start = await points(page)
  const inside = await onScreen(page, { x: 560, y: 300 })
  await drag(page, inside, { x: inside.x + 60, y: inside.y + 30 })
  const d = { x: (await inFrame(page, { x: 60, y: 30 })).x - (await inFrame(page, { x: 0, y: 0 })).x, y: 0 }
  d.y = (await inFrame(page, { x: 0, y: 30 })).y - (await inFrame(page, { x: 0, y: 0 })).y
  const moved = await points(page)
  moved.forEach((p, i) => {
    expect(Math.abs(p.x - (start[i].x + d.x))).toBeLessThanOrEqual(0.5)
    expect(Math.abs(p.y - (start[i].y + d.y))).toBeLessThanOrEqual(0.5)
  })

  // Far to the left: the left corners stop at the margin, the right ones
  // come closer but the quad keeps an area.
  const inside2 = await onScreen(page, { x: (moved[0].x + moved[1].x) / 2, y: 300 })
  await drag(page, inside2, { x: 5, y: inside2.y }, 40)
  const squeezed = await points(page)
  expect(squeezed[0].x).toBe(12)
  expect(squeezed[3].x).toBe(12)
  expect(squeezed[1].x).toBeGreaterThan(12)
  expect(isStrictlyConvex(squeezed)).toBe(true)
  await page.screenshot({ path: testInfo.outputPath('quad-squeezed.png') })

  // A press outside the quad at zoom 1 moves nothing.
  await drag(page, await onScreen(page, { x: 1100, y: 600 }), await onScreen(page, { x: 900, y: 400 }))
  expect(await points(page)).toEqual(squeezed)
})

test('at zoom 2 a press inside the quad pans the picture and only the handles move corners', async ({ page }, testInfo) => {
  await open(page)
  const box = await stageBox(page)
  const start = await points(page)
  // Zoom about corner 2, so that it stays in sight: e^(0.0018 × 192.54) twice is 2.
  const corner = await onScreen(page, start[2])
  await page.mouse.move(corner.x, corner.y)
  await page.mouse.wheel(0, -192.54)
  await page.mouse.wheel(0, -192.54)
  await expect(page.getByTitle('重置缩放')).toHaveText('200%')
  const zoomed = await view(page)
  expect(zoomed.zoom).toBeCloseTo(2, 3)

  const inside = await onScreen(page, { x: 760, y: 520 })
  await drag(page, inside, { x: inside.x - 80, y: inside.y - 40 }, 5)
  expect(await points(page)).toEqual(start)
  const panned = await view(page)
  expect(panned.pan.x).toBeCloseTo(zoomed.pan.x - 80, 3)
  expect(panned.pan.y).toBeCloseTo(zoomed.pan.y - 40, 3)

  // A grab ellipse still moves its corner, now at twice the screen scale.
  const handle = await onScreen(page, start[2])
  const to = { x: handle.x + 20, y: handle.y + 10 }
  await drag(page, handle, to, 4)
  const target = await inFrame(page, to)
  const now = await points(page)
  expect(now[2]).toEqual({ x: round(target.x), y: round(target.y) })
  expect(Math.abs(now[2].x - start[2].x - (20 * 1280) / box.width / 2)).toBeLessThanOrEqual(0.5)
  expect(await view(page)).toEqual(panned)
  await page.screenshot({ path: testInfo.outputPath('zoom2.png') })

  // The zoom buttons start no pan; the middle one resets zoom and pan.
  await page.getByTitle('放大画面').click()
  await expect(page.getByTitle('重置缩放')).toHaveText('240%')
  await page.getByTitle('重置缩放').click()
  expect(await view(page)).toEqual({ zoom: 1, pan: { x: 0, y: 0 } })
  await page.getByTitle('放大画面').click()
  await expect(page.getByTitle('重置缩放')).toHaveText('120%')
  await page.getByTitle('缩小画面').click()
  await expect(page.getByTitle('重置缩放')).toHaveText('100%')
  await expect(page.getByTitle('缩小画面')).toBeDisabled()
  expect(await points(page)).toEqual(now)
})

test('the wheel zooms between 1 and 6 and the picture always covers the stage', async ({ page }, testInfo) => {
  await open(page)
  const box = await stageBox(page)
  // The transform is read back at six significant digits.
  const covers = (v: { zoom: number; pan: P }) =>
    v.pan.x <= 0 && v.pan.y <= 0 && v.pan.x >= box.width * (1 - v.zoom) - 0.01 && v.pan.y >= box.height * (1 - v.zoom) - 0.01
  // About corner 1, which stays under the pointer.
  const corner = await onScreen(page, { x: 860, y: 92 })
  const underPointer = await inFrame(page, corner)
  await page.mouse.move(corner.x, corner.y)
  for (let i = 0; i < 12; i++) await page.mouse.wheel(0, -500)
  await expect(page.getByTitle('重置缩放')).toHaveText('600%')
  await expect(page.getByTitle('放大画面')).toBeDisabled()
  expect(covers(await view(page))).toBe(true)
  const stillUnder = await inFrame(page, corner)
  expect(stillUnder.x).toBeCloseTo(underPointer.x, 1)
  expect(stillUnder.y).toBeCloseTo(underPointer.y, 1)
  await page.screenshot({ path: testInfo.outputPath('zoom6.png') })
  await page.mouse.move(box.x + 5, box.y + box.height - 5)
  for (let i = 0; i < 3; i++) {
    await page.mouse.wheel(0, 120)
    const v = await view(page)
    expect(covers(v), JSON.stringify({ v, box })).toBe(true)
  }
  for (let i = 0; i < 12; i++) await page.mouse.wheel(0, 500)
  await expect(page.getByTitle('重置缩放')).toHaveText('100%')
  expect(await view(page)).toEqual({ zoom: 1, pan: { x: 0, y: 0 } })
})

test('two fingers pinch the picture and start no drag', async ({ browser }) => {
  const context = await browser.newContext({ hasTouch: true, viewport: { width: 1240, height: 780 } })
  const page = await context.newPage()
  await open(page)
  const start = await points(page)
  const a = await onScreen(page, { x: 600, y: 300 })
  const b = await onScreen(page, { x: 700, y: 300 })
  const cdp = await context.newCDPSession(page)
  const touch = (type: 'touchStart' | 'touchMove' | 'touchEnd', pts: P[]) =>
    cdp.send('Input.dispatchTouchEvent', { type, touchPoints: pts.map((p, id) => ({ x: p.x, y: p.y, id })) })
  await touch('touchStart', [a])
  await touch('touchStart', [a, b])
  for (let i = 1; i <= 5; i++) await touch('touchMove', [{ x: a.x - 10 * i, y: a.y }, { x: b.x + 10 * i, y: b.y }])
  await touch('touchEnd', [])
  const v = await view(page)
  const startDistance = b.x - a.x
  expect(v.zoom).toBeCloseTo((startDistance + 100) / startDistance, 3)
  expect(await points(page)).toEqual(start)
  await context.close()
})

test('a pinch goes on while two touch pointers remain, with whichever two are down, and ends below two', async ({ browser }) => {
  const context = await browser.newContext({ hasTouch: true, viewport: { width: 1240, height: 780 } })
  const page = await context.newPage()
  await open(page)
  const start = await points(page)
  const at = (x: number, y: number) => onScreen(page, { x, y })
  const a = await at(600, 300)
  const b = await at(700, 300)
  const c = await at(650, 450)
  const cdp = await context.newCDPSession(page)
  // The touch points down, by id; `lift` releases one of them.
  const touch = (type: 'touchStart' | 'touchMove', down: Array<[number, P]>) =>
    cdp.send('Input.dispatchTouchEvent', { type, touchPoints: down.map(([id, p]) => ({ x: p.x, y: p.y, id })) })
  const lift = (id: number, p: P) => cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [{ x: p.x, y: p.y, id }] })
  const zoom = async () => (await view(page)).zoom
  await touch('touchStart', [[0, a]])
  await touch('touchStart', [[0, a], [1, b]])
  await touch('touchStart', [[0, a], [1, b], [2, c]])
  // Lifting a finger of the pinch leaves two down: the pinch goes on with them (b and c).
  await lift(0, a)
  const before = await zoom()
  const spread = { x: c.x, y: c.y + 60 }
  await touch('touchMove', [[1, b], [2, spread]])
  const bc = Math.hypot(c.x - b.x, c.y - b.y)
  expect(await zoom()).toBeCloseTo((before * Math.hypot(spread.x - b.x, spread.y - b.y)) / bc, 2)
  // One finger left: the pinch has ended, so its moves zoom nothing.
  await lift(1, b)
  const after = await zoom()
  await touch('touchMove', [[2, { x: spread.x + 80, y: spread.y + 80 }]])
  expect(await zoom()).toBe(after)
  await lift(2, spread)
  expect(await points(page)).toEqual(start)
  await context.close()
})

test('a corner under the zoom controls can still be grabbed there, and the controls work elsewhere', async ({ page }, testInfo) => {
  await open(page)
  // Corner 2 placed right under the centre of the "放大画面" button.
  const button = await page.getByTitle('放大画面').boundingBox()
  if (!button) throw new Error('no zoom-in button')
  const under = { x: Math.round(button.x + button.width / 2), y: Math.round(button.y + button.height / 2) }
  const f = await inFrame(page, under)
  const quad = [{ x: 400, y: 100 }, { x: 900, y: 100 }, { x: round(f.x), y: round(f.y) }, { x: 400, y: 600 }]
  const crop = { points: quad, outputWidth: 1080, outputHeight: 2400 }
  await open(page, `crop=${encodeURIComponent(JSON.stringify(crop))}`)
  expect(await points(page)).toEqual(quad)
  await page.screenshot({ path: testInfo.outputPath('corner-under-controls.png') })
  const to = { x: under.x - 150, y: under.y - 100 }
  await drag(page, under, to, 6)
  const target = await inFrame(page, to)
  expect((await points(page))[2]).toEqual({ x: round(target.x), y: round(target.y) })
  // The press that grabbed the corner clicked no button.
  await expect(page.getByTitle('重置缩放')).toHaveText('100%')
  // With no corner under it, the button zooms as before.
  await page.getByTitle('放大画面').click()
  await expect(page.getByTitle('重置缩放')).toHaveText('120%')
})

test('the view fits the points once to the camera frame and resets to the default quad', async ({ page }) => {
  const crop = {
    points: [{ x: 400, y: 100 }, { x: 900, y: 120 }, { x: 880, y: 600 }, { x: 410, y: 610 }],
    outputWidth: 1080,
    outputHeight: 2400,
    sourceWidth: 1920,
    sourceHeight: 1080,
    coordinateSpace: 'source-pixels',
  }
  await open(page, `playing=1&frame=3840x2160&crop=${encodeURIComponent(JSON.stringify(crop))}`)
  await expect(page.getByText('未连接实体摄像头')).toHaveCount(0)
  await expect(overlay(page)).toHaveAttribute('aria-label', '工位选区四点：400,100；900,120；880,600；410,610')
  const stage = (fn: string, ...args: number[]) =>
    page.evaluate(([fn, args]) => (window as any).stageTest[fn as string](...(args as number[])), [fn, args] as const)
  expect(await stage('fit', 3840, 2160)).toBe(true)
  await expect(overlay(page)).toHaveAttribute('aria-label', '工位选区四点：800,200；1800,240；1760,1200；820,1220')
  // A reconnect at another size fits nothing.
  expect(await stage('fit', 1280, 720)).toBe(false)
  await expect(overlay(page)).toHaveAttribute('aria-label', '工位选区四点：800,200；1800,240；1760,1200；820,1220')
  await stage('reset')
  await expect(overlay(page)).toHaveAttribute('aria-label', '工位选区四点：1260,276；2580,276；2580,1848；1260,1848')
})

test('the stage keeps the aspect of a 4:3 frame', async ({ page }) => {
  await open(page, 'playing=1&frame=640x480')
  const box = await stageBox(page)
  expect(box.width / box.height).toBeCloseTo(4 / 3, 2)
  await expect(overlay(page)).toHaveAttribute('viewBox', '0 0 640 480')
})
