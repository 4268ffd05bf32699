// StationImager: station images of any number of streams drawn with one
// WebGL context. Each camera frame is uploaded once, whatever the number of
// streams drawn from it; each stream keeps a reference to the frame of its
// previous render for the temporal blend. A lost context is rebuilt on the
// next render (the blend starts afresh), so no stream is lost with it.
// Runs in a worker (OffscreenCanvas) and on the page's thread alike.
import type { CameraCrop } from './cameraRecords'
import { computeHomography, rendererSize } from './stationGeometry'
import { StationProgram } from './stationProgram'
import { CONTEXT_LOST, NO_FRAME_TEXTURE, NO_PICTURE_YET, NO_WEBGL, STREAM_PROGRAM_TEXTS } from './stationRenderer'
import type { StreamTarget } from './streamTarget'
import { type GL, SURFACE_ATTRIBUTES, createFrameTexture, releaseContext, uploadTexture } from './webgl'

/** A previous frame older than this is never blended in. */
export const PREVIOUS_FRAME_MAX_AGE_MS = 250

/** A camera frame as handed to the imager. */
export interface CameraFrame {
  /** Different for every frame of every camera. */
  id: string
  source: TexImageSource
  width: number
  height: number
  /** The picture is already upside down (an ImageBitmap made with flipY), so the upload must not flip it again. */
  flipped: boolean
}

/** One station image to draw. `key` names the stream whose blend state it uses. */
export interface StationJob {
  key: string
  crop: CameraCrop
  target: StreamTarget
}

/** Top row first, RGBA. */
export interface StationPixels {
  width: number
  height: number
  data: Uint8ClampedArray<ArrayBuffer>
}

/** A canvas with its WebGL context; a page canvas or an OffscreenCanvas. */
export interface Surface {
  canvas: { width: number; height: number }
  gl: GL | null
}

export function offscreenSurface(): Surface {
  const canvas = new OffscreenCanvas(1, 1)
  return { canvas, gl: canvas.getContext('webgl', SURFACE_ATTRIBUTES) as GL | null }
}

interface FrameEntry {
  texture: WebGLTexture
  /** Streams whose previous frame this is. */
  users: number
}

interface StreamState {
  previous?: string
  lastRenderAt: number
}

interface Graphics {
  surface: Surface
  gl: GL
  program: StationProgram
}

export class StationImager {
  private graphics: Graphics | undefined
  private readonly frames = new Map<string, FrameEntry>()
  private readonly streams = new Map<string, StreamState>()
  private current: string | undefined
  private pixels = new Uint8Array(0)

  constructor(
    private readonly makeSurface: () => Surface = offscreenSurface,
    private readonly now: () => number = () => performance.now(),
  ) {}

  /** The context in use, for tests that take it away. */
  get context(): GL | undefined {
    return this.graphics?.gl
  }

  /** Draws one station image of the frame; the pixels are read back, top row first. */
  render(job: StationJob, frame: CameraFrame): StationPixels {
    try {
      return this.draw(job, frame)
    } catch (failure) {
      if (!(failure instanceof Error) || failure.message !== CONTEXT_LOST) throw failure
      // The context went away (driver reset, the engine's limit): build a new one and draw again, once.
      this.dropGraphics()
      return this.draw(job, frame)
    }
  }

  /** Forgets a stream's blend state. */
  release(key: string): void {
    const state = this.streams.get(key)
    if (!state) return
    this.unuse(state.previous)
    this.streams.delete(key)
  }

  /** Frees everything and gives the context up. */
  close(): void {
    this.dropGraphics(true)
    this.streams.clear()
  }

  private setUp(): Graphics {
    if (this.graphics && !this.graphics.gl.isContextLost()) return this.graphics
    if (this.graphics) this.dropGraphics()
    const surface = this.makeSurface()
    const gl = surface.gl
    if (!gl) throw new Error(NO_WEBGL)
    let program: StationProgram
    try {
      program = new StationProgram(gl, STREAM_PROGRAM_TEXTS)
    } catch (failure) {
      releaseContext(gl)
      throw failure
    }
    this.graphics = { surface, gl, program }
    return this.graphics
  }

  // Forgets every texture and blend state of a context that is gone or given up.
  private dropGraphics(release = false): void {
    const graphics = this.graphics
    this.graphics = undefined
    if (graphics && !graphics.gl.isContextLost()) {
      for (const entry of this.frames.values()) graphics.gl.deleteTexture(entry.texture)
      graphics.program.dispose()
      if (release) releaseContext(graphics.gl)
    }
    this.frames.clear()
    this.current = undefined
    for (const state of this.streams.values()) state.previous = undefined
  }

  private frameTexture(gl: GL, frame: CameraFrame): WebGLTexture {
    const known = this.frames.get(frame.id)
    if (known) return known.texture
    if (this.current !== undefined && this.current !== frame.id) {
      const old = this.frames.get(this.current)
      if (old && old.users === 0) {
        gl.deleteTexture(old.texture)
        this.frames.delete(this.current)
      }
    }
    const texture = createFrameTexture(gl, NO_FRAME_TEXTURE)
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, !frame.flipped)
    uploadTexture(gl, texture, frame.source)
    this.frames.set(frame.id, { texture, users: 0 })
    this.current = frame.id
    return texture
  }

  private unuse(id: string | undefined): void {
    if (id === undefined) return
    const entry = this.frames.get(id)
    if (!entry) return
    entry.users--
    if (entry.users <= 0 && id !== this.current) {
      this.graphics?.gl.deleteTexture(entry.texture)
      this.frames.delete(id)
    }
  }

  private draw(job: StationJob, frame: CameraFrame): StationPixels {
    const now = this.now()
    let state = this.streams.get(job.key)
    if (!state) {
      state = { lastRenderAt: -Infinity }
      this.streams.set(job.key, state)
    }
    const recent = now - state.lastRenderAt <= PREVIOUS_FRAME_MAX_AGE_MS
    state.lastRenderAt = now
    if (!frame.width || !frame.height) throw new Error(NO_PICTURE_YET)
    const m = computeHomography(job.crop.points, frame.width, frame.height)
    const { gl, surface, program } = this.setUp()
    if (gl.isContextLost()) throw new Error(CONTEXT_LOST)
    const { width, height } = rendererSize(job.crop, job.target)
    if (surface.canvas.width !== width) surface.canvas.width = width
    if (surface.canvas.height !== height) surface.canvas.height = height
    gl.viewport(0, 0, width, height)
    const texture = this.frameTexture(gl, frame)
    const previous = recent && state.previous !== undefined ? this.frames.get(state.previous)?.texture : undefined
    program.draw(texture, previous, frame.width, frame.height, m, job.crop, job.target)
    const size = width * height * 4
    if (this.pixels.length !== size) this.pixels = new Uint8Array(size)
    gl.readPixels(0, 0, width, height, gl.RGBA, gl.UNSIGNED_BYTE, this.pixels)
    // A context lost during the draw leaves a blank surface, not a picture.
    if (gl.isContextLost()) throw new Error(CONTEXT_LOST)
    // The frame just drawn becomes this stream's previous one.
    if (state.previous !== frame.id) {
      this.unuse(state.previous)
      this.frames.get(frame.id)!.users++
      state.previous = frame.id
    }
    return { width, height, data: topRowFirst(this.pixels, width, height) }
  }
}

// WebGL reads the bottom row first.
function topRowFirst(pixels: Uint8Array, width: number, height: number): Uint8ClampedArray<ArrayBuffer> {
  const out = new Uint8ClampedArray(pixels.length)
  const row = width * 4
  for (let y = 0; y < height; y++) out.set(pixels.subarray((height - 1 - y) * row, (height - y) * row), y * row)
  return out
}
