// PreviewEnhancer: the whole live camera picture drawn into a canvas of the
// calibration stage with sharpening, local contrast and contrast applied, so
// the operator sees the effect of those sliders while fitting the quad. One
// texture upload and one full-screen WebGL pass per animation frame; no warp.
import { type FrameSource, frameSize } from '../imaging/stationRenderer'
import { SURFACE_ATTRIBUTES, bindFullScreenQuad, createFrameTexture, linkProgram, uniformLocations, uploadTexture } from '../imaging/webgl'

export const NO_ENHANCER_WEBGL = '当前图形环境不支持 WebGL 清晰度增强'
export const NO_ENHANCER_SHADER = '无法创建清晰度增强着色器'
export const ENHANCER_COMPILE_FAILED = '清晰度增强着色器编译失败'
export const NO_ENHANCER_PROGRAM = '无法创建清晰度增强程序'
export const ENHANCER_LINK_FAILED = '清晰度增强程序链接失败'
export const NO_CAMERA_TEXTURE = '无法创建摄像头纹理'

/** What the enhancer reads on every frame; the other enhancement values do not act on this preview. */
export interface EnhancerSettings {
  enabled: boolean
  sharpness: number
  contrast: number
  localContrast: number
}

export const ENHANCER_VERTEX_SHADER = `
attribute vec2 position;
varying vec2 uv;
void main() {
  uv = vec2((position.x + 1.0) / 2.0, 1.0 - (position.y + 1.0) / 2.0);
  gl_Position = vec4(position, 0.0, 1.0);
}
`

export const ENHANCER_FRAGMENT_SHADER = `
precision highp float;
varying vec2 uv;
uniform sampler2D frameTexture;
uniform vec2 texel;
uniform float sharpness;
uniform float contrast;
uniform float localContrast;

vec3 at(float dx, float dy) {
  return texture2D(frameTexture, uv + vec2(dx, dy) * texel).rgb;
}

void main() {
  vec3 center = at(0.0, 0.0);
  vec3 crossBlur = (at(-1.0, 0.0) + at(1.0, 0.0) + at(0.0, -1.0) + at(0.0, 1.0)) * 0.25;
  vec3 diagonalBlur = (at(-1.0, -1.0) + at(1.0, -1.0) + at(-1.0, 1.0) + at(1.0, 1.0)) * 0.25;
  vec3 localMean = (crossBlur + diagonalBlur) * 0.5;
  vec3 detail = center - crossBlur;
  vec3 edgeWeight = smoothstep(0.004, 0.035, abs(detail));
  vec3 enhanced = center + detail * sharpness * edgeWeight + (center - localMean) * localContrast;
  vec3 low = min(center, min(crossBlur, diagonalBlur)) - 0.025;
  vec3 high = max(center, max(crossBlur, diagonalBlur)) + 0.025;
  enhanced = clamp(enhanced, low, high);
  enhanced = (enhanced - 0.5) * contrast + 0.5;
  gl_FragColor = vec4(clamp(enhanced, 0.0, 1.0), 1.0);
}
`

const PROGRAM_TEXTS = {
  noShader: NO_ENHANCER_SHADER,
  compileFailed: ENHANCER_COMPILE_FAILED,
  noProgram: NO_ENHANCER_PROGRAM,
  linkFailed: ENHANCER_LINK_FAILED,
}

const UNIFORMS = ['frameTexture', 'texel', 'sharpness', 'contrast', 'localContrast'] as const

/** The longest a drawn frame holds back the next draw, however long the page then paused. */
export const DRAW_WAIT_LIMIT_MS = 250

/**
 * Frame dropping: after a draw, the next one waits for as long as that draw
 * took, measured from the draw to the next animation frame (so the upload,
 * the pass and the compositing all count) and never more than
 * DRAW_WAIT_LIMIT_MS: the page keeps at least half of its time for the
 * pointer and the overlay, and a pause of the page (a still capture, a
 * throttled window) is not waited out a second time.
 */
export class DrawPacing {
  private nextDrawAt = -Infinity
  private drawnAt: number | undefined

  /** At an animation frame at `now`: whether a draw may happen. */
  mayDraw(now: number): boolean {
    if (this.drawnAt !== undefined) {
      this.nextDrawAt = now + Math.min(now - this.drawnAt, DRAW_WAIT_LIMIT_MS)
      this.drawnAt = undefined
    }
    return now >= this.nextDrawAt
  }

  /** A frame was drawn at the animation frame at `now`. */
  drew(now: number): void {
    this.drawnAt = now
  }
}

function hasCurrentFrame(source: FrameSource): boolean {
  if (typeof HTMLVideoElement !== 'undefined' && source instanceof HTMLVideoElement) {
    return source.readyState >= HTMLMediaElement.HAVE_CURRENT_DATA
  }
  return true
}

export class PreviewEnhancer {
  private readonly gl: WebGLRenderingContext
  private readonly program: WebGLProgram
  private readonly texture: WebGLTexture
  private readonly buffer: WebGLBuffer | null
  private readonly uniforms: Record<(typeof UNIFORMS)[number], WebGLUniformLocation | null>
  private frameRequest = 0
  private running = false
  private stopped = false
  // A draw waits for a new camera frame (or changed settings) and for the
  // pacing after the last draw.
  private fresh = true
  private lastSettings = ''
  private readonly pacing = new DrawPacing()

  /** `source` is the camera's video (a canvas serves as well, for tests and benchmarks). */
  constructor(
    readonly canvas: HTMLCanvasElement,
    private readonly source: FrameSource,
    private readonly settings: () => EnhancerSettings,
  ) {
    const gl = canvas.getContext('webgl', SURFACE_ATTRIBUTES)
    if (!gl) throw new Error(NO_ENHANCER_WEBGL)
    this.gl = gl
    this.program = linkProgram(gl, ENHANCER_VERTEX_SHADER, ENHANCER_FRAGMENT_SHADER, PROGRAM_TEXTS)
    try {
      this.texture = createFrameTexture(gl, NO_CAMERA_TEXTURE)
    } catch (failure) {
      gl.deleteProgram(this.program)
      throw failure
    }
    gl.useProgram(this.program)
    this.uniforms = uniformLocations(gl, this.program, UNIFORMS)
    gl.uniform1i(this.uniforms.frameTexture, 0)
    this.buffer = bindFullScreenQuad(gl, this.program)
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false)
  }

  /**
   * Draws on animation frames until `stop`: on each one that brings a new
   * camera frame or changed settings, as the pacing allows; the frames in
   * between are dropped. With enhancement off the canvas is not shown (the
   * stage shows the video), so nothing is drawn until it is on again.
   */
  start(): void {
    if (this.running || this.stopped) return
    this.running = true
    this.watchVideoFrames()
    const tick = () => {
      if (this.stopped) return
      const now = performance.now()
      const current = this.settings()
      const settings = JSON.stringify(current)
      if (
        this.pacing.mayDraw(now) &&
        current.enabled &&
        (this.fresh || settings !== this.lastSettings) &&
        this.drawFrame()
      ) {
        this.fresh = !this.followsVideoFrames
        this.lastSettings = settings
        this.pacing.drew(now)
      }
      this.frameRequest = requestAnimationFrame(tick)
    }
    this.frameRequest = requestAnimationFrame(tick)
  }

  private followsVideoFrames = false

  // Marks each new frame of a video where the web view tells of them; elsewhere every animation frame counts as new.
  private watchVideoFrames(): void {
    const video = this.source as HTMLVideoElement & { requestVideoFrameCallback?: (callback: () => void) => number }
    if (typeof HTMLVideoElement === 'undefined' || !(video instanceof HTMLVideoElement) || typeof video.requestVideoFrameCallback !== 'function') return
    this.followsVideoFrames = true
    const mark = () => {
      if (this.stopped) return
      this.fresh = true
      video.requestVideoFrameCallback!(mark)
    }
    video.requestVideoFrameCallback(mark)
  }

  /**
   * Draws the source's current frame once; false (nothing drawn) while the
   * source has no frame or no size, or once stopped.
   */
  drawFrame(): boolean {
    if (this.stopped) return false
    const gl = this.gl
    const { width, height } = frameSize(this.source)
    if (!hasCurrentFrame(this.source) || !width || !height) return false
    if (this.canvas.width !== width || this.canvas.height !== height) {
      this.canvas.width = width
      this.canvas.height = height
    }
    gl.viewport(0, 0, width, height)
    const s = this.settings()
    gl.useProgram(this.program)
    uploadTexture(gl, this.texture, this.source as TexImageSource)
    const u = this.uniforms
    gl.uniform2f(u.texel, 1 / width, 1 / height)
    gl.uniform1f(u.sharpness, s.enabled ? s.sharpness : 0)
    gl.uniform1f(u.contrast, s.enabled ? s.contrast : 1)
    gl.uniform1f(u.localContrast, s.enabled ? s.localContrast : 0)
    gl.drawArrays(gl.TRIANGLES, 0, 6)
    return true
  }

  /** Stops drawing and frees the texture, buffer and program; draws nothing afterwards. */
  stop(): void {
    if (this.stopped) return
    this.stopped = true
    this.running = false
    cancelAnimationFrame(this.frameRequest)
    const gl = this.gl
    if (!gl.isContextLost()) {
      gl.deleteTexture(this.texture)
      gl.deleteBuffer(this.buffer)
      gl.deleteProgram(this.program)
    }
  }
}
