#!/usr/bin/env node
// The calibration view's live preview enhancer in Chromium (SwiftShader
// WebGL) at the camera's full size, 1280 x 720 and 1920 x 1080 from
// Chromium's fake camera:
//  1. frames per second it draws when left to run on animation frames (the
//     way the view runs it), with the page's animation-frame rate beside it
//     (the rate at which the stage's overlay can follow the pointer), and
//     that rate without the enhancer;
//  2. the cost of one drawn frame made synchronous (a one-pixel read-back
//     after the draw), beside the floor: the same upload and a pass that
//     only copies the texture, on the same frames, in turn.
// Run by hand after scripts/build-frontend (for node_modules):
//   node bench/calibration_enhancer.mjs [seconds per size=6] [frames per timing=40]
import { openPageBench } from './page_bench.mjs'

if (process.argv.includes('--help') || process.argv.includes('-h')) {
  console.log('usage: node bench/calibration_enhancer.mjs [seconds per size=6] [frames per timing=40]\n' +
    'Frames per second of the calibration preview enhancer at 1280x720 and 1920x1080 in Chromium\n' +
    '(SwiftShader), and the synchronous cost of one frame beside a copy-only pass.')
  process.exit(0)
}
const seconds = Number(process.argv[2] ?? 6)
const frames = Number(process.argv[3] ?? 40)

const bench = await openPageBench()
const { browser, pageURL } = bench

const rows = []
try {
  for (const size of [{ width: 1280, height: 720 }, { width: 1920, height: 1080 }]) {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } })
    await page.goto(`${pageURL}tests/browser/rendererPage.html`)
    const result = await page.evaluate(async ({ size, seconds, frames }) => {
      const enhancerModule = '/src/calibration/previewEnhancer.ts'
      const webglModule = '/src/imaging/webgl.ts'
      const { PreviewEnhancer } = await import(enhancerModule)
      const webgl = await import(webglModule)
      const stream = await navigator.mediaDevices.getUserMedia({ video: { width: { exact: size.width }, height: { exact: size.height } } })
      const video = document.createElement('video')
      video.muted = true
      video.srcObject = stream
      await video.play()
      while (video.videoWidth !== size.width) await new Promise((r) => setTimeout(r, 20))
      // Shown on the page, as on the stage, scaled to the page's width.
      const canvas = document.createElement('canvas')
      canvas.style.width = '960px'
      document.body.append(canvas)
      const settings = { enabled: true, sharpness: 0.7, contrast: 1.06, localContrast: 0.14 }
      const enhancer = new PreviewEnhancer(canvas, video, () => settings)

      // 0. The page's animation-frame rate with the camera playing and no enhancer.
      const rafRate = async () => {
        let n = 0
        let on = true
        const count = () => {
          n++
          if (on) requestAnimationFrame(count)
        }
        requestAnimationFrame(count)
        const t0 = performance.now()
        await new Promise((r) => setTimeout(r, 2000))
        on = false
        return n / ((performance.now() - t0) / 1000)
      }
      const idleRafFps = await rafRate()

      // 1. Left to run on animation frames.
      let drawn = 0
      const draw = enhancer.drawFrame.bind(enhancer)
      enhancer.drawFrame = () => (draw() ? (drawn++, true) : false)
      let animationFrames = 0
      let counting = true
      const countFrames = () => {
        animationFrames++
        if (counting) requestAnimationFrame(countFrames)
      }
      requestAnimationFrame(countFrames)
      enhancer.start()
      const begin = performance.now()
      await new Promise((r) => setTimeout(r, seconds * 1000))
      const elapsed = (performance.now() - begin) / 1000
      enhancer.stop()
      counting = false
      const fps = drawn / elapsed
      const rafFps = animationFrames / elapsed

      // 2. One frame made synchronous, beside a copy-only pass.
      const gl = canvas.getContext('webgl')
      const pixel = new Uint8Array(4)
      const timed = new PreviewEnhancer(canvas, video, () => settings)
      const floorCanvas = document.createElement('canvas')
      floorCanvas.width = size.width
      floorCanvas.height = size.height
      const fgl = floorCanvas.getContext('webgl', webgl.SURFACE_ATTRIBUTES)
      const program = webgl.linkProgram(fgl,
        'attribute vec2 position; varying vec2 uv; void main() { uv = vec2((position.x + 1.0) / 2.0, 1.0 - (position.y + 1.0) / 2.0); gl_Position = vec4(position, 0.0, 1.0); }',
        'precision highp float; varying vec2 uv; uniform sampler2D frameTexture; void main() { gl_FragColor = vec4(texture2D(frameTexture, uv).rgb, 1.0); }',
        { noShader: 'shader', compileFailed: 'compile', noProgram: 'program', linkFailed: 'link' })
      fgl.useProgram(program)
      const texture = webgl.createFrameTexture(fgl, 'texture')
      webgl.bindFullScreenQuad(fgl, program)
      fgl.viewport(0, 0, size.width, size.height)
      const enhancedTimes = []
      const floorTimes = []
      for (let i = 0; i < frames; i++) {
        await new Promise((r) => requestAnimationFrame(r))
        let t = performance.now()
        timed.drawFrame()
        gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel)
        enhancedTimes.push(performance.now() - t)
        t = performance.now()
        webgl.uploadTexture(fgl, texture, video)
        fgl.drawArrays(fgl.TRIANGLES, 0, 6)
        fgl.readPixels(0, 0, 1, 1, fgl.RGBA, fgl.UNSIGNED_BYTE, pixel)
        floorTimes.push(performance.now() - t)
      }
      timed.stop()
      stream.getTracks().forEach((track) => track.stop())
      const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]
      return { fps, rafFps, idleRafFps, enhanced: median(enhancedTimes), floor: median(floorTimes) }
    }, { size, seconds, frames })
    rows.push({ size: `${size.width} x ${size.height}`, ...result })
    await page.close()
  }
} finally {
  await bench.close()
}

console.log('| size | enhancer fps | animation frames/s with it | without it | one frame, synchronous | copy-only floor | ratio |')
console.log('|---|---|---|---|---|---|---|')
for (const r of rows) {
  console.log(`| ${r.size} | ${r.fps.toFixed(1)} | ${r.rafFps.toFixed(1)} | ${r.idleRafFps.toFixed(1)} | ${r.enhanced.toFixed(1)} ms | ${r.floor.toFixed(1)} ms | ${(r.enhanced / r.floor).toFixed(2)} |`)
}
