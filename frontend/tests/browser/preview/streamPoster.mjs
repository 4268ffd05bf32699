// A test poster: it plays the console page's part for the local API's live
// streams. It polls the wanted streams (/internal/camera/stream/targets) and
// posts frames to each (/internal/camera/stream/frame) at the stream's fps,
// until the stream ends (404). Frames are solid pictures in a colour of their
// station (panorama: grey) with a band whose shade changes every frame, so a
// screenshot tells which station a picture is and a run of them whether it
// moves (with `still`, every frame of a stream is the same picture). A server
// that goes away is polled again until it comes back.
//
// As a program (the desktop tests and the bench):
//   node streamPoster.mjs --api http://127.0.0.1:9099 [--size 1080x2400] [--noise] [--still] [--prepare N]
// prints "poster ready" once it runs (with --prepare, once the JPEG frames of
// stations 1 to N are made, so that no stream waits for them), and one line
// per new stream;
// SIGUSR2 pauses its frames and SIGHUP resumes them.
// As a module: `new StreamPoster({ api })`, `await start()`, `pause()`,
// `resume()`, `stop()`, `posted` (frames posted per stream id).
import { execFile } from 'node:child_process'
import { mkdtemp, readFile, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { promisify } from 'node:util'

const run = promisify(execFile)

/** Frames of each stream cycle through this many band shades. */
export const SHADES = 4

/** The colour of station `n`'s pictures, as "r,g,b" (0-255): hues 67° apart. */
export function stationColour(station) {
  if (!station) return [128, 128, 128]
  const hue = ((station - 1) * 67) % 360
  // HSL with saturation 0.8 and lightness 0.45.
  const c = (1 - Math.abs(2 * 0.45 - 1)) * 0.8
  const x = c * (1 - Math.abs(((hue / 60) % 2) - 1))
  const m = 0.45 - c / 2
  const [r, g, b] = hue < 60 ? [c, x, 0] : hue < 120 ? [x, c, 0] : hue < 180 ? [0, c, x] : hue < 240 ? [0, x, c] : hue < 300 ? [x, 0, c] : [c, 0, x]
  return [r, g, b].map((v) => Math.round((v + m) * 255))
}

/** The band's shade (0-255) of frame k. */
export function bandShade(k) {
  return 40 + (k % SHADES) * 60
}

export class StreamPoster {
  constructor({ api, size = { width: 1080, height: 2400 }, noise = false, still = false, log = () => {} }) {
    this.api = api.replace(/\/$/, '')
    this.size = size
    this.noise = noise
    this.still = still
    this.log = log
    this.posted = new Map()
    this.frames = new Map()
    this.running = new Map()
    this.paused = false
    this.stopped = false
  }

  async start() {
    this.dir = await mkdtemp(join(tmpdir(), 'brimal-poster-'))
    this.poll()
  }

  pause() {
    this.paused = true
  }

  resume() {
    this.paused = false
  }

  async stop() {
    this.stopped = true
    clearTimeout(this.pollTimer)
    for (const timer of this.running.values()) clearTimeout(timer)
    if (this.dir) await rm(this.dir, { recursive: true, force: true })
  }

  async frameSet(station, format, raw) {
    const key = `${station}/${format}/${raw}`
    if (!this.frames.has(key)) this.frames.set(key, this.makeFrames(station, format, raw))
    return this.frames.get(key)
  }

  async makeFrames(station, format, raw) {
    const { width, height } = raw ? { width: 1920, height: 1080 } : this.size
    const [r, g, b] = stationColour(station)
    const made = []
    for (let k = 0; k < (this.still ? 1 : SHADES); k++) {
      const file = join(this.dir, `${station}-${raw ? 'raw' : 's'}-${k}.${format === 'png' ? 'png' : 'jpg'}`)
      const shade = bandShade(k)
      const args = ['-size', `${width}x${height}`, `xc:rgb(${r},${g},${b})`]
      if (this.noise) args.push('-seed', String(k + 1), '-attenuate', '0.4', '+noise', 'Gaussian')
      args.push('-fill', `rgb(${shade},${shade},${shade})`, '-draw', `rectangle 0,0 ${width},${Math.round(height / 8)}`)
      if (format !== 'png') args.push('-quality', '88')
      args.push(file)
      made.push(run('convert', args).then(() => readFile(file)))
    }
    return Promise.all(made)
  }

  poll() {
    if (this.stopped) return
    fetch(`${this.api}/internal/camera/stream/targets`)
      .then((response) => response.json())
      .then((reply) => {
        for (const target of reply.targets ?? []) {
          if (!this.running.has(target.id)) this.feed(target)
        }
      })
      .catch(() => {})
      .finally(() => {
        if (!this.stopped) this.pollTimer = setTimeout(() => this.poll(), 200)
      })
  }

  feed(target) {
    this.log(`stream ${target.id} station ${target.stationId ?? 0} ${target.format} ${target.fps} fps`)
    this.running.set(target.id, undefined)
    const interval = 1000 / Math.max(1, target.fps)
    let k = 0
    const next = async () => {
      if (this.stopped) return
      const started = Date.now()
      let ended = false
      if (!this.paused) {
        try {
          const frames = await this.frameSet(target.stationId ?? 0, target.format, target.raw)
          const response = await fetch(`${this.api}/internal/camera/stream/frame?id=${encodeURIComponent(target.id)}`, {
            method: 'POST',
            body: frames[k % frames.length],
          })
          k++
          if (response.status === 404) ended = true
          else if (response.ok) this.posted.set(target.id, (this.posted.get(target.id) ?? 0) + 1)
        } catch {
          ended = true
        }
      }
      if (ended || this.stopped) {
        this.running.delete(target.id)
        return
      }
      this.running.set(target.id, setTimeout(next, Math.max(0, interval - (Date.now() - started))))
    }
    next()
  }
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const arg = (name) => {
    const at = process.argv.indexOf(name)
    return at > 0 ? process.argv[at + 1] : undefined
  }
  const [width, height] = (arg('--size') ?? '1080x2400').split('x').map(Number)
  const poster = new StreamPoster({
    api: arg('--api') ?? 'http://127.0.0.1:9099',
    size: { width, height },
    noise: process.argv.includes('--noise'),
    still: process.argv.includes('--still'),
    log: (line) => console.log(line),
  })
  await poster.start()
  const prepare = Number(arg('--prepare') ?? 0)
  for (let station = 1; station <= prepare; station++) await poster.frameSet(station, 'jpeg', false)
  console.log('poster ready')
  // Every 5 s: the frames posted per stream in that time.
  let before = new Map()
  setInterval(() => {
    const rates = [...poster.posted].map(([id, n]) => ((n - (before.get(id) ?? 0)) / 5).toFixed(1))
    before = new Map(poster.posted)
    if (rates.length > 0) console.log(`posted per stream per second: ${rates.join(' ')}`)
  }, 5000).unref()
  const end = () => poster.stop().then(() => process.exit(0))
  process.on('SIGTERM', end)
  process.on('SIGINT', end)
  // A stream that stops while the server stays up: SIGUSR2 pauses the frames,
  // SIGHUP resumes them (node keeps SIGUSR1 for its inspector).
  process.on('SIGUSR2', () => poster.pause())
  process.on('SIGHUP', () => poster.resume())
}
