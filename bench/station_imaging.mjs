#!/usr/bin/env node
// Station imaging in Chromium (SwiftShader WebGL) on this machine:
//  1. render + encode time per frame of a 1080 x 2400 station and of the same
//     station at the camera's own sampling (native size) from a 1920 x 1080
//     camera, JPEG quality 85 (and PNG at full size), beside a plain canvas
//     drawImage copy of the same size encoded the same way (the floor);
//  2. delivered frame rates of 1, 4, 8 and 16 concurrent station streams of
//     one 1280 x 720 camera (native size at 12 fps, as a preview wall asks;
//     full size at 15 fps), through the whole road: the page's stream
//     coordinator posting to brimal-harness, MJPEG viewers reading over HTTP;
//     with the page's longest main-thread stall while they run.
// Run by hand after scripts/build-frontend (for node_modules) and
// scripts/build build/test:  node bench/station_imaging.mjs [seconds=8] [frames=40]
import { spawn } from 'node:child_process'
import { request } from 'node:http'
import { join } from 'node:path'
import { createInterface } from 'node:readline'
import { openPageBench, repo } from './page_bench.mjs'

if (process.argv.includes('--help') || process.argv.includes('-h')) {
  console.log('usage: node bench/station_imaging.mjs [seconds per stream count=8] [frames per timing=40]\n' +
    'Times the station renderer and encoder in Chromium, the frame rates of 1, 4, 8 and 16 station\n' +
    'streams of one camera through brimal-harness (BRIMAL_BUILD_DIR, default build/test) and the\n' +
    'page\'s longest main-thread stall meanwhile.')
  process.exit(0)
}
const seconds = Number(process.argv[2] ?? 8)
const frames = Number(process.argv[3] ?? 40)

const harnessPath = join(repo, process.env.BRIMAL_BUILD_DIR ?? 'build/test', 'tests/harness/brimal-harness')

const TIMING_CAMERA = { width: 1920, height: 1080 }
const STREAM_CAMERA = { width: 1280, height: 720 }
const STATION = { width: 1080, height: 2400 }
// Eight phones side by side, slightly skewed; sized for the camera's width.
const quad = (i, camera) => {
  const pitch = Math.floor((camera.width - 20) / 8)
  const w = pitch - 16
  const h = Math.round(w * 2.2)
  const x = 10 + (i % 8) * pitch
  const y = Math.round((camera.height - h) / 2)
  return [{ x: x + 10, y }, { x: x + w, y: y + 10 }, { x: x + w - 5, y: y + h }, { x, y: y + h - 10 }]
}
const crop = (i, camera) => ({
  points: quad(i, camera), outputWidth: STATION.width, outputHeight: STATION.height,
  sourceWidth: camera.width, sourceHeight: camera.height, coordinateSpace: 'source-pixels',
  capture: { frames: 5, autoMetering: false, antiFlickerHz: 50 },
})

// ---- the harness ----
const harness = spawn(harnessPath, ['--listen', '127.0.0.1:0', '--bridge', '127.0.0.1:0'], { stdio: ['ignore', 'pipe', 'inherit'] })
const api = await new Promise((done, fail) => {
  const lines = createInterface({ input: harness.stdout })
  lines.on('line', (line) => {
    const m = /^listening on (\S+)$/.exec(line)
    if (m) done(`http://${m[1]}`)
  })
  harness.once('exit', (code) => fail(new Error(`brimal-harness exited (${code})`)))
})

const bench = await openPageBench({ hmr: false, watch: null })
const { browser, pageURL } = bench

const median = (values) => {
  const s = [...values].sort((a, b) => a - b)
  return s[Math.floor(s.length / 2)]
}

try {
  const page = await browser.newPage()
  await page.goto(`${pageURL}tests/browser/imaging/rendererPage.html`)

  // ---- 1. render + encode per frame ----
  const timings = await page.evaluate(async ({ CAMERA, crop, frames }) => {
    const renderer = await import('/src/imaging/stationRenderer.ts')
    // The pooled imaging engine where this tree has it, else one renderer per stream on the page's thread.
    const pooled = await import('/src/imaging/stationImaging.ts').catch(() => null)
    const stream = await navigator.mediaDevices.getUserMedia({ video: { width: { exact: CAMERA.width }, height: { exact: CAMERA.height } } })
    const video = document.createElement('video')
    video.muted = true
    video.srcObject = stream
    await video.play()
    await renderer.waitForVideoFrame(video)
    const target = (format, nativeSize) => ({ id: `bench-${format}-${nativeSize}`, deviceId: 'B', stationId: 1, raw: false, mode: 'enhanced',
      format, nativeSize, fps: 30, quality: 85, brightness: 0, contrast: -1, gamma: 1, sharpness: -1, localContrast: -1 })
    const { nativeOutputSize } = await import('/src/imaging/stationGeometry.ts')
    const imaging = pooled ? pooled.createStationImaging() : undefined
    const out = {}
    for (const [name, format, nativeSize] of [['jpeg full', 'jpeg', false], ['png full', 'png', false], ['jpeg native', 'jpeg', true]]) {
      const t = target(format, nativeSize)
      const size = nativeSize ? nativeOutputSize(crop) : { width: crop.outputWidth, height: crop.outputHeight }
      const floorCanvas = document.createElement('canvas')
      floorCanvas.width = size.width
      floorCanvas.height = size.height
      const floorContext = floorCanvas.getContext('2d', { alpha: false })
      const r = imaging ? undefined : new renderer.StationStreamRenderer(crop, t)
      const total = [], floor = []
      for (let i = 0; i < frames; i++) {
        await renderer.waitForVideoFrame(video)
        // Station renderer and the floor take turns on the same frames.
        let t0 = performance.now()
        if (imaging) await imaging.renderFrame(video, [{ key: t.id, crop, target: t }])[0]
        else await renderer.encodeFrame(r.render(video), t)
        total.push(performance.now() - t0)
        t0 = performance.now()
        const xs = crop.points.map((p) => p.x), ys = crop.points.map((p) => p.y)
        const left = Math.min(...xs), top = Math.min(...ys)
        floorContext.drawImage(video, left, top, Math.max(...xs) - left, Math.max(...ys) - top, 0, 0, size.width, size.height)
        floorContext.getImageData(0, 0, 1, 1) // waits for the draw
        await renderer.encodeFrame(floorCanvas, t)
        floor.push(performance.now() - t0)
      }
      r?.close()
      out[name] = { total, floor, size: `${size.width} x ${size.height}` }
    }
    imaging?.close()
    stream.getTracks().forEach((track) => track.stop())
    return { engine: imaging ? 'pooled workers' : 'one renderer per stream, page thread', out }
  }, { CAMERA: TIMING_CAMERA, crop: crop(0, TIMING_CAMERA), frames })

  console.log(`render + encode from a ${TIMING_CAMERA.width} x ${TIMING_CAMERA.height} camera (${timings.engine}), median of ${frames} frames (ms):`)
  console.log('output | size | render + encode | floor (drawImage + encode) | ratio')
  for (const [name, t] of Object.entries(timings.out)) {
    const total = median(t.total)
    const floor = median(t.floor)
    console.log(`${name} | ${t.size} | ${total.toFixed(1)} | ${floor.toFixed(1)} | ${(total / floor).toFixed(2)}`)
  }

  // ---- 2. concurrent station streams through the whole road ----
  const machine = 'BENCH01'
  await page.evaluate(async ({ api, machine, crops, CAMERA }) => {
    const { CameraStreamCoordinator } = await import('/src/imaging/streamCoordinator.ts')
    const stream = await navigator.mediaDevices.getUserMedia({ video: true })
    const input = (await navigator.mediaDevices.enumerateDevices()).find((d) => d.kind === 'videoinput')
    stream.getTracks().forEach((t) => t.stop())
    const state = { [machine]: { camera: { id: input.deviceId, name: input.label, deviceId: input.deviceId }, cameraCrops: crops } }
    window.benchCoordinator = new CameraStreamCoordinator(api, () => state, () => undefined)
    window.benchCoordinator.start()
    // The longest gap between two turns of a 4 ms timer: how long the page's thread was held.
    window.benchStall = 0
    let last = performance.now()
    const tick = () => {
      const now = performance.now()
      window.benchStall = Math.max(window.benchStall, now - last - 4)
      last = now
      setTimeout(tick, 4)
    }
    setTimeout(tick, 4)
    void CAMERA
  }, { api, machine, crops: Object.fromEntries(Array.from({ length: 16 }, (_, i) => [String(i + 1), crop(i, STREAM_CAMERA)])), CAMERA: STREAM_CAMERA })

  console.log(`\nstation streams of one ${STREAM_CAMERA.width} x ${STREAM_CAMERA.height} camera, JPEG 85, ${seconds} s each:`)
  console.log('streams | size | asked fps | delivered fps per stream (mean) | min | max | total | longest main-thread stall (ms)')
  for (const [label, query, fps, counts] of [['native', '&native=1', 12, [1, 4, 8, 16]], ['1080 x 2400', '', 15, [1, 4, 8]]]) {
    for (const count of counts) {
      const viewers = []
      for (let s = 1; s <= count; s++) viewers.push(view(`${api}/${machine}/${s}/stream.mjpeg?fps=${fps}${query}`))
      await Promise.all(viewers.map((v) => v.first))
      await new Promise((r) => setTimeout(r, 1500))
      const before = viewers.map((v) => v.count())
      await page.evaluate(() => { window.benchStall = 0 })
      const started = Date.now()
      await new Promise((r) => setTimeout(r, seconds * 1000))
      const elapsed = (Date.now() - started) / 1000
      const stall = await page.evaluate(() => window.benchStall)
      const rates = viewers.map((v, i) => (v.count() - before[i]) / elapsed)
      const ended = viewers.filter((v) => v.ended()).length
      viewers.forEach((v) => v.close())
      const sum = rates.reduce((a, b) => a + b, 0)
      console.log(`${count} | ${label} | ${fps} | ${(sum / rates.length).toFixed(2)} | ${Math.min(...rates).toFixed(2)} | ` +
        `${Math.max(...rates).toFixed(2)} | ${sum.toFixed(1)} | ${stall.toFixed(0)}${ended ? ` | ${ended} streams ended` : ''}`)
      await new Promise((r) => setTimeout(r, 1000))
    }
  }
} finally {
  await bench.close()
  harness.kill('SIGTERM')
}

// Counts the parts of one MJPEG stream.
function view(url) {
  let parts = 0
  let seen = 0
  let ended = false
  let req
  const first = new Promise((done, fail) => {
    req = request(url, (res) => {
      if (res.statusCode !== 200) return fail(new Error(`${url}: HTTP ${res.statusCode}`))
      res.on('data', (chunk) => {
        // Count boundary lines; a boundary may straddle chunks, so keep the tail.
        const text = chunk.toString('latin1')
        parts += text.split('--brimal-frame\r\n').length - 1
        if (parts > seen) done()
        seen = parts
      })
      res.on('error', () => {})
      res.on('end', () => { ended = true })
    })
    req.on('error', () => {})
    req.end()
  })
  return { first, count: () => parts, ended: () => ended, close: () => req.destroy() }
}
