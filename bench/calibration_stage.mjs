#!/usr/bin/env node
// Corner drags on the calibration stage in Chromium (SwiftShader WebGL): the
// stage alone on its test page, a corner dragged in circles by the mouse at
// about 60 moves a second, first over an idle picture, then with a stand-in
// enhancer behind it: a WebGL canvas of the camera's size redrawn from
// Chromium's fake camera with a 7 × 7 pass (frontend/tests/browser/calibration/
// busyCanvas.ts), in four modes: "offscreen" (the heavy pass into a texture,
// copied to the canvas once its fence has passed), "paced" (a frame only once
// the GPU finished the previous one), "every" (a frame on every animation
// frame) and "readback" (every frame, then a one-pixel read-back). Reports the overlay's
// updates per second and the time from a pointer move's event to the
// overlay's update (and to the next animation frame after it), with the
// stand-in's frames per second.
// Run by hand after scripts/build-frontend (for node_modules):
//   node bench/calibration_stage.mjs [seconds per phase=6] [camera sizes=1280x720,1920x1080] [modes=offscreen,paced,every,readback]
import { openPageBench } from './page_bench.mjs'

if (process.argv.includes('--help') || process.argv.includes('-h')) {
  console.log('usage: node bench/calibration_stage.mjs [seconds per phase=6] [camera sizes=1280x720,1920x1080] [modes=offscreen,paced,every,readback]\n' +
    'Drags a corner of the calibration stage in Chromium, idle and with a WebGL canvas of each camera\n' +
    'size redrawn behind it, and prints overlay updates per second and move-to-update latency.')
  process.exit(0)
}
const seconds = Number(process.argv[2] ?? 6)
const sizes = (process.argv[3] ?? '1280x720,1920x1080').split(',').map((s) => s.split('x').map(Number))
const modes = (process.argv[4] ?? 'offscreen,paced,every,readback').split(',')

const bench = await openPageBench()
const { browser } = bench
const pageURL = `${bench.pageURL}tests/browser/calibration/stagePage.html`

const quantile = (values, q) => {
  if (values.length === 0) return NaN
  const s = [...values].sort((a, b) => a - b)
  return s[Math.min(s.length - 1, Math.floor(s.length * q))]
}
const ms = (v) => `${v.toFixed(1)} ms`

async function phase(label, query) {
  const page = await browser.newPage({ viewport: { width: 1240, height: 780 } })
  await page.goto(`${pageURL}?${query}`)
  await page.waitForFunction(() => 'stageTest' in window && document.querySelector('.crop-handle-hit'))
  if (process.env.BENCH_CSS) await page.addStyleTag({ content: process.env.BENCH_CSS })
  if (query.includes('busy=')) await page.waitForFunction(() => window.stageTest.log.busyFrames > 10, null, { timeout: 30_000 })

  // Each overlay update is matched with the latest pointer move the page had received before it.
  await page.evaluate(() => {
    const m = { moves: [], updates: [], frames: [], animationFrames: 0 }
    window.benchMarks = m
    const count = () => {
      m.animationFrames++
      requestAnimationFrame(count)
    }
    requestAnimationFrame(count)
    let lastMove = null
    window.addEventListener('pointermove', (e) => {
      lastMove = e.timeStamp
      m.moves.push(e.timeStamp)
    }, { capture: true })
    new MutationObserver(() => {
      const at = performance.now()
      if (lastMove === null) return
      const move = lastMove
      m.updates.push({ move, at })
      requestAnimationFrame(() => m.frames.push(performance.now() - move))
    }).observe(document.querySelector('.crop-quad'), { attributes: true, attributeFilter: ['points'] })
  })

  const box = await page.locator('.crop-handle-hit').first().boundingBox()
  const cx = box.x + box.width / 2
  const cy = box.y + box.height / 2
  const busyBefore = await page.evaluate(() => window.stageTest.log.busyFrames)
  const framesBefore = await page.evaluate(() => window.benchMarks.animationFrames)
  // Moves go out at 60 a second as a mouse sends them, whether or not the page
  // has handled the previous one (Chromium folds the backlog into one event).
  const cdp = await page.context().newCDPSession(page)
  const mouse = (type, x, y, buttons) =>
    cdp.send('Input.dispatchMouseEvent', { type, x, y, button: 'left', buttons, clickCount: type === 'mouseMoved' ? 0 : 1 })
  await mouse('mouseMoved', cx, cy, 0)
  await mouse('mousePressed', cx, cy, 1)
  const start = Date.now()
  let step = 0
  const sent = []
  let x = cx
  let y = cy
  while (Date.now() - start < seconds * 1000) {
    const a = (step++ / 60) * 2 * Math.PI
    x = cx + 30 * Math.sin(a) + 10 * Math.sin(3 * a)
    y = cy + 30 * (1 - Math.cos(a))
    sent.push(mouse('mouseMoved', x, y, 1).catch(() => {}))
    const wait = start + (step * 1000) / 60 - Date.now()
    if (wait > 0) await new Promise((r) => setTimeout(r, wait))
  }
  const elapsed = (Date.now() - start) / 1000
  await Promise.all(sent)
  await mouse('mouseReleased', x, y, 0)
  // The drag ends where the pointer was released.
  const released = await page.evaluate(() => window.stageTest.getPoints()[0])
  const expected = await page.evaluate(({ x, y }) => {
    const r = document.querySelector('.camera-stage').getBoundingClientRect()
    const [w, h] = new URLSearchParams(location.search).get('frame')?.split('x').map(Number) ?? [1280, 720]
    return { x: Math.floor(((x - r.left) * w) / r.width + 0.5), y: Math.floor(((y - r.top) * h) / r.height + 0.5) }
  }, { x, y })
  const marks = await page.evaluate(() => window.benchMarks)
  const pageFrames = (marks.animationFrames - framesBefore) / elapsed
  const busyAfter = await page.evaluate(() => window.stageTest.log.busyFrames)
  await page.close()

  const latencies = marks.updates.map((u) => u.at - u.move)
  const toFrame = marks.frames
  console.log(`${label}:`)
  console.log(`  moves sent ${step} (${(step / elapsed).toFixed(1)}/s), received ${(marks.moves.length / elapsed).toFixed(1)}/s; overlay updates ${(marks.updates.length / elapsed).toFixed(1)}/s; page animation frames ${pageFrames.toFixed(1)}/s`)
  console.log(`  move → update median ${ms(quantile(latencies, 0.5))}, p95 ${ms(quantile(latencies, 0.95))}; move → next animation frame median ${ms(quantile(toFrame, 0.5))}, p95 ${ms(quantile(toFrame, 0.95))}`)
  console.log(`  corner after release ${released.x},${released.y} (pointer at ${expected.x},${expected.y})`)
  if (query.includes('busy=')) console.log(`  stand-in enhancer ${((busyAfter - busyBefore) / elapsed).toFixed(1)} frames/s during the drag`)
}

try {
  await phase('idle picture (mock scene, 1280 x 720)', 'frame=1280x720')
  for (const [w, h] of sizes) {
    for (const mode of modes) await phase(`stand-in enhancer ${w} x ${h}, ${mode}`, `playing=1&busy=${mode}&frame=${w}x${h}`)
  }
} finally {
  await bench.close()
}
