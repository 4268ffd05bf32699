#!/usr/bin/env node
// Station imaging in Chromium (SwiftShader WebGL) on this machine:
//  1. render + encode time per frame of a 1080 x 2400 station from a 1920 x 1080
//     camera, JPEG quality 85 and PNG, beside a plain canvas drawImage copy of
//     the same size encoded the same way (the floor);
//  2. the frame rate held by 1, 4 and 8 concurrent station streams of one
//     camera, through the whole road: the page's stream coordinator posting to
//     brimal-harness, MJPEG viewers reading over HTTP.
// Run by hand after scripts/build-frontend (for node_modules) and
// scripts/build build/test:  node bench/station_imaging.mjs [seconds=8] [frames=40]
import { spawn } from 'node:child_process'
import { request } from 'node:http'
import { createRequire } from 'node:module'
import { dirname, join, resolve } from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath, pathToFileURL } from 'node:url'

if (process.argv.includes('--help') || process.argv.includes('-h')) {
  console.log('usage: node bench/station_imaging.mjs [seconds per stream count=8] [frames per timing=40]\n' +
    'Times the station renderer and encoder in Chromium and the frame rate of 1, 4 and 8 station\n' +
    'streams of one camera through brimal-harness (BRIMAL_BUILD_DIR, default build/test).')
  process.exit(0)
}
const seconds = Number(process.argv[2] ?? 8)
const frames = Number(process.argv[3] ?? 40)

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..')
const frontend = join(repo, 'frontend')
const require = createRequire(join(frontend, 'package.json'))
const { chromium } = require('playwright-core')
const vite = await import(pathToFileURL(join(frontend, 'node_modules/vite/dist/node/index.js')).href)
const harnessPath = join(repo, process.env.BRIMAL_BUILD_DIR ?? 'build/test', 'tests/harness/brimal-harness')

const CAMERA = { width: 1920, height: 1080 }
const STATION = { width: 1080, height: 2400 }
const quad = (i) => {
  // Eight phones side by side, each about 220 x 480 camera pixels, slightly skewed.
  const x = 20 + i * 236
  return [{ x: x + 10, y: 280 }, { x: x + 220, y: 290 }, { x: x + 215, y: 770 }, { x, y: 760 }]
}
const crop = (i) => ({
  points: quad(i), outputWidth: STATION.width, outputHeight: STATION.height,
  sourceWidth: CAMERA.width, sourceHeight: CAMERA.height, coordinateSpace: 'source-pixels',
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

const server = await vite.createServer({ root: frontend, logLevel: 'error', server: { host: '127.0.0.1', port: 0 } })
await server.listen()
const pageURL = server.resolvedUrls.local[0]
const browser = await chromium.launch({
  executablePath: process.env.BRIMAL_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--headless=new', '--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader',
    '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'],
})

const median = (values) => {
  const s = [...values].sort((a, b) => a - b)
  return s[Math.floor(s.length / 2)]
}

try {
  const page = await browser.newPage()
  await page.goto(`${pageURL}tests/browser/rendererPage.html`)

  // ---- 1. render + encode per frame ----
  const timings = await page.evaluate(async ({ CAMERA, crop, frames }) => {
    const renderer = await import('/src/imaging/stationRenderer.ts')
    const stream = await navigator.mediaDevices.getUserMedia({ video: { width: { exact: CAMERA.width }, height: { exact: CAMERA.height } } })
    const video = document.createElement('video')
    video.muted = true
    video.srcObject = stream
    await video.play()
    await renderer.waitForVideoFrame(video)
    const target = (format) => ({ id: 'bench', deviceId: 'B', stationId: 1, raw: false, mode: 'enhanced', format, nativeSize: false,
      fps: 30, quality: 85, brightness: 0, contrast: -1, gamma: 1, sharpness: -1, localContrast: -1 })
    const floorCanvas = document.createElement('canvas')
    floorCanvas.width = crop.outputWidth
    floorCanvas.height = crop.outputHeight
    const floorContext = floorCanvas.getContext('2d', { alpha: false })
    const out = {}
    for (const format of ['jpeg', 'png']) {
      const t = target(format)
      const r = new renderer.StationStreamRenderer(crop, t)
      const render = [], encode = [], floorDraw = [], floorEncode = []
      for (let i = 0; i < frames; i++) {
        await renderer.waitForVideoFrame(video)
        // Station renderer and the floor take turns on the same frames.
        let t0 = performance.now()
        const canvas = r.render(video)
        let t1 = performance.now()
        await renderer.encodeFrame(canvas, t)
        let t2 = performance.now()
        render.push(t1 - t0)
        encode.push(t2 - t1)
        t0 = performance.now()
        floorContext.drawImage(video, crop.points[3].x, crop.points[0].y, 220, 480, 0, 0, crop.outputWidth, crop.outputHeight)
        floorContext.getImageData(0, 0, 1, 1) // waits for the draw
        t1 = performance.now()
        await renderer.encodeFrame(floorCanvas, t)
        t2 = performance.now()
        floorDraw.push(t1 - t0)
        floorEncode.push(t2 - t1)
      }
      r.close()
      out[format] = { render, encode, floorDraw, floorEncode }
    }
    stream.getTracks().forEach((track) => track.stop())
    return out
  }, { CAMERA, crop: crop(0), frames })

  console.log(`render + encode, 1080 x 2400 station from a 1920 x 1080 camera, median of ${frames} frames (ms):`)
  console.log('format | render | encode | total | floor drawImage | floor encode | floor total | ratio')
  for (const [format, t] of Object.entries(timings)) {
    const total = median(t.render.map((v, i) => v + t.encode[i]))
    const floor = median(t.floorDraw.map((v, i) => v + t.floorEncode[i]))
    console.log(`${format} | ${median(t.render).toFixed(1)} | ${median(t.encode).toFixed(1)} | ${total.toFixed(1)} | ` +
      `${median(t.floorDraw).toFixed(1)} | ${median(t.floorEncode).toFixed(1)} | ${floor.toFixed(1)} | ${(total / floor).toFixed(2)}`)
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
    void CAMERA
  }, { api, machine, crops: Object.fromEntries([1, 2, 3, 4, 5, 6, 7, 8].map((s) => [String(s), crop(s - 1)])), CAMERA })

  console.log(`\nstation streams of one camera, each asked for 15 and 30 fps, JPEG 85, 1080 x 2400, ${seconds} s each:`)
  console.log('streams | asked fps | delivered fps per stream (mean) | min | max')
  for (const fps of [15, 30]) {
    for (const count of [1, 4, 8]) {
      const viewers = []
      for (let s = 1; s <= count; s++) viewers.push(view(`${api}/${machine}/${s}/stream.mjpeg?fps=${fps}`))
      await Promise.all(viewers.map((v) => v.first))
      await new Promise((r) => setTimeout(r, 1500))
      const before = viewers.map((v) => v.count())
      const started = Date.now()
      await new Promise((r) => setTimeout(r, seconds * 1000))
      const elapsed = (Date.now() - started) / 1000
      const rates = viewers.map((v, i) => (v.count() - before[i]) / elapsed)
      viewers.forEach((v) => v.close())
      const mean = rates.reduce((a, b) => a + b, 0) / rates.length
      console.log(`${count} | ${fps} | ${mean.toFixed(2)} | ${Math.min(...rates).toFixed(2)} | ${Math.max(...rates).toFixed(2)}`)
      await new Promise((r) => setTimeout(r, 1000))
    }
  }
} finally {
  await browser.close()
  await server.close()
  harness.kill('SIGTERM')
}

// Counts the parts of one MJPEG stream.
function view(url) {
  let parts = 0
  let seen = 0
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
    })
    req.on('error', () => {})
    req.end()
  })
  return { first, count: () => parts, close: () => req.destroy() }
}
