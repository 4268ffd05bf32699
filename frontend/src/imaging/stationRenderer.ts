// StationStreamRenderer: one station's four-cornered region of the camera
// picture drawn upright at the station screen's size, optionally enhanced,
// in one WebGL 1 pass. Also the helpers around it: encoding a surface,
// waiting for the camera's next frame and compiling a shader.
import type { CameraCrop } from './cameraRecords'
import { computeHomography, rendererSize, resolveEnhancement } from './stationGeometry'
import type { StreamTarget } from './streamTarget'
import {
  type ProgramTexts,
  SURFACE_ATTRIBUTES,
  bindFullScreenQuad,
  compileShader as compileShaderWith,
  createFrameTexture,
  linkProgram,
  releaseContext,
  uniformLocations,
  uploadTexture,
} from './webgl'

export const NO_WEBGL = '当前图形环境不支持实时工位透视'
export const NO_FRAME_TEXTURE = '无法创建视频流纹理'
export const NO_PREVIOUS_TEXTURE = '无法创建视频流降噪纹理'
export const NO_SHADER = '无法创建视频流着色器'
export const SHADER_COMPILE_FAILED = '视频流着色器编译失败'
export const NO_PROGRAM = '无法创建视频流程序'
export const PROGRAM_LINK_FAILED = '视频流程序链接失败'
export const NO_PICTURE_YET = '摄像头尚未输出画面'
/** The graphics context went away (driver reset, too many contexts): nothing drawn is trustworthy. */
export const CONTEXT_LOST = '实时工位透视的图形环境已丢失'

/** A previous frame older than this is never blended in. */
const PREVIOUS_FRAME_MAX_AGE_MS = 250

export const VERTEX_SHADER = `
attribute vec2 position;
varying vec2 destination;
void main() {
  destination = vec2((position.x + 1.0) / 2.0, 1.0 - (position.y + 1.0) / 2.0);
  gl_Position = vec4(position, 0.0, 1.0);
}
`

export const FRAGMENT_SHADER = `
precision highp float;
varying vec2 destination;
uniform sampler2D frameTexture;
uniform sampler2D previousTexture;
uniform vec2 texel;
uniform float sharpness;
uniform float contrast;
uniform float localContrast;
uniform float brightness;
uniform float gamma;
uniform float temporalDenoise;
uniform float illuminationBalance;
uniform float autoTone;
uniform float hasPrevious;
uniform vec4 homography0;
uniform vec4 homography1;

vec2 sourcePoint(vec2 p) {
  float w = homography1.z * p.x + homography1.w * p.y + 1.0;
  return vec2(
    (homography0.x * p.x + homography0.y * p.y + homography0.z) / w,
    (homography0.w * p.x + homography1.x * p.y + homography1.y) / w);
}

// The frame was flipped on upload, so image row y sits at 1 - y.
vec3 sampleAt(sampler2D picture, vec2 p) {
  return texture2D(picture, vec2(p.x, 1.0 - p.y)).rgb;
}

vec3 crossMean(vec2 p, vec2 step) {
  return (sampleAt(frameTexture, p + vec2(step.x, 0.0)) + sampleAt(frameTexture, p - vec2(step.x, 0.0)) +
          sampleAt(frameTexture, p + vec2(0.0, step.y)) + sampleAt(frameTexture, p - vec2(0.0, step.y))) * 0.25;
}

float luma(vec3 c) {
  return dot(c, vec3(0.2126, 0.7152, 0.0722));
}

void main() {
  vec2 p = sourcePoint(destination);
  vec3 current = sampleAt(frameTexture, p);
  vec3 previous = sampleAt(previousTexture, p);
  vec3 center = current + (previous - current) * (temporalDenoise * hasPrevious * 0.35);
  vec3 crossBlur = crossMean(p, texel);
  vec3 wideMean = crossMean(p, texel * 12.0);
  vec3 detail = center - crossBlur;
  vec3 edgeWeight = smoothstep(0.004, 0.04, abs(detail));
  vec3 color = center + detail * sharpness * edgeWeight;
  float localLuma = luma(wideMean);
  float centerLuma = luma(color);
  float lightGain = clamp(0.52 / max(localLuma, 0.08), 0.76, 1.24);
  float midtoneMask = smoothstep(0.03, 0.18, centerLuma) * (1.0 - smoothstep(0.82, 0.98, centerLuma));
  color = color * (1.0 + (lightGain - 1.0) * illuminationBalance * midtoneMask);
  color = color + (center - wideMean) * localContrast;
  color = (color - 0.5) * contrast + 0.5;
  vec3 toned = color * color * (3.0 - 2.0 * color);
  color = color + (toned - color) * autoTone;
  color = color + brightness;
  color = pow(clamp(color, 0.0, 1.0), vec3(1.0 / gamma));
  gl_FragColor = vec4(clamp(color, 0.0, 1.0), 1.0);
}
`

/** What a renderer can read a frame from: the camera's video element, or any image source with a size. */
export type FrameSource = HTMLVideoElement | HTMLCanvasElement | ImageBitmap | OffscreenCanvas

export function frameSize(source: FrameSource): { width: number; height: number } {
  if (typeof HTMLVideoElement !== 'undefined' && source instanceof HTMLVideoElement) {
    return { width: source.videoWidth, height: source.videoHeight }
  }
  return { width: source.width, height: source.height }
}

const STREAM_PROGRAM_TEXTS: ProgramTexts = {
  noShader: NO_SHADER,
  compileFailed: SHADER_COMPILE_FAILED,
  noProgram: NO_PROGRAM,
  linkFailed: PROGRAM_LINK_FAILED,
}

/** Compiles one shader of the stream program; the compiler's log (or a fixed text) is the failure. */
export function compileShader(gl: WebGLRenderingContext, kind: number, source: string): WebGLShader {
  return compileShaderWith(gl, kind, source, STREAM_PROGRAM_TEXTS)
}

const UNIFORMS = [
  'frameTexture',
  'previousTexture',
  'texel',
  'sharpness',
  'contrast',
  'localContrast',
  'brightness',
  'gamma',
  'temporalDenoise',
  'illuminationBalance',
  'autoTone',
  'hasPrevious',
  'homography0',
  'homography1',
] as const

type UniformName = (typeof UNIFORMS)[number]

/** Renders one stream target (or one station's stills) from the camera picture. */
export class StationStreamRenderer {
  readonly canvas: HTMLCanvasElement
  private readonly gl: WebGLRenderingContext
  private readonly program: WebGLProgram
  private readonly buffer: WebGLBuffer | null
  // The texture that receives the next upload, and the one holding the frame of the last render.
  private texture: WebGLTexture
  private previousTexture: WebGLTexture
  private readonly uniforms: Record<UniformName, WebGLUniformLocation | null>
  private hasPrevious = false
  private lastRenderAt = -Infinity
  private closed = false
  private readonly pixel = new Uint8Array(4)

  constructor(
    readonly crop: CameraCrop,
    readonly target: StreamTarget,
    private readonly now: () => number = () => performance.now(),
  ) {
    const size = rendererSize(crop, target)
    this.canvas = document.createElement('canvas')
    this.canvas.width = size.width
    this.canvas.height = size.height
    const gl = this.canvas.getContext('webgl', SURFACE_ATTRIBUTES)
    if (!gl) throw new Error(NO_WEBGL)
    this.gl = gl
    let texture: WebGLTexture | undefined
    let previous: WebGLTexture | undefined
    try {
      texture = createFrameTexture(gl, NO_FRAME_TEXTURE)
      previous = createFrameTexture(gl, NO_PREVIOUS_TEXTURE)
      this.program = linkProgram(gl, VERTEX_SHADER, FRAGMENT_SHADER, STREAM_PROGRAM_TEXTS)
    } catch (failure) {
      if (texture) gl.deleteTexture(texture)
      if (previous) gl.deleteTexture(previous)
      releaseContext(gl)
      throw failure
    }
    this.texture = texture
    this.previousTexture = previous
    gl.useProgram(this.program)
    this.buffer = bindFullScreenQuad(gl, this.program)
    this.uniforms = uniformLocations(gl, this.program, UNIFORMS)
    gl.uniform1i(this.uniforms.frameTexture, 0)
    gl.uniform1i(this.uniforms.previousTexture, 1)
    gl.viewport(0, 0, size.width, size.height)
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, true)
  }

  private upload(texture: WebGLTexture, source: FrameSource): void {
    uploadTexture(this.gl, texture, source as TexImageSource)
  }

  /** Draws the station image of the source's current frame; the drawing is complete on return. */
  render(source: FrameSource): HTMLCanvasElement {
    const gl = this.gl
    const now = this.now()
    if (now - this.lastRenderAt > PREVIOUS_FRAME_MAX_AGE_MS) this.hasPrevious = false
    this.lastRenderAt = now
    if (this.closed || gl.isContextLost()) throw new Error(CONTEXT_LOST)
    const { width, height } = frameSize(source)
    if (!width || !height) throw new Error(NO_PICTURE_YET)
    const m = computeHomography(this.crop.points, width, height)
    const values = resolveEnhancement(this.crop, this.target)

    if (!this.hasPrevious) this.upload(this.previousTexture, source)
    this.upload(this.texture, source)
    const u = this.uniforms
    gl.useProgram(this.program)
    gl.uniform2f(u.texel, 1 / width, 1 / height)
    gl.uniform1f(u.sharpness, values.sharpness)
    gl.uniform1f(u.contrast, values.contrast)
    gl.uniform1f(u.localContrast, values.localContrast)
    gl.uniform1f(u.brightness, values.brightness)
    gl.uniform1f(u.gamma, values.gamma)
    gl.uniform1f(u.temporalDenoise, values.temporalDenoise)
    gl.uniform1f(u.illuminationBalance, values.illuminationBalance)
    gl.uniform1f(u.autoTone, values.autoTone)
    gl.uniform1f(u.hasPrevious, this.hasPrevious ? 1 : 0)
    gl.uniform4f(u.homography0, m[0], m[1], m[2], m[3])
    gl.uniform4f(u.homography1, m[4], m[5], m[6], m[7])
    gl.activeTexture(gl.TEXTURE0)
    gl.bindTexture(gl.TEXTURE_2D, this.texture)
    gl.activeTexture(gl.TEXTURE1)
    gl.bindTexture(gl.TEXTURE_2D, this.previousTexture)
    gl.activeTexture(gl.TEXTURE0)
    gl.drawArrays(gl.TRIANGLES, 0, 6)
    // Reading one pixel back waits until the GPU has really drawn the frame
    // (finish() may return at once); the encoder then reads a finished
    // surface, which is much faster than encoding a pending one.
    gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, this.pixel)
    // A context lost during the draw leaves a blank surface, not a picture.
    if (gl.isContextLost()) throw new Error(CONTEXT_LOST)
    // The frame just drawn becomes the previous one. Swapping the two
    // textures keeps the same picture there as a second upload would.
    const drawn = this.texture
    this.texture = this.previousTexture
    this.previousTexture = drawn
    this.hasPrevious = true
    return this.canvas
  }

  /** Frees the program and textures and gives the context up. Not used again afterwards. */
  close(): void {
    if (this.closed) return
    this.closed = true
    const gl = this.gl
    if (!gl.isContextLost()) {
      gl.deleteTexture(this.texture)
      gl.deleteTexture(this.previousTexture)
      gl.deleteBuffer(this.buffer)
      gl.deleteProgram(this.program)
    }
    releaseContext(gl)
  }
}

/** Encodes the surface as the target's format: PNG, or JPEG at the target's quality. */
export function encodeFrame(canvas: HTMLCanvasElement, target: Pick<StreamTarget, 'format' | 'quality'>): Promise<Blob> {
  const png = target.format === 'png'
  const type = png ? 'image/png' : 'image/jpeg'
  return new Promise((resolve, reject) => {
    const done = (blob: Blob | null) => (blob ? resolve(blob) : reject(new Error(`${String(target.format).toUpperCase()} 编码失败`)))
    if (png) canvas.toBlob(done, type)
    else canvas.toBlob(done, type, target.quality / 100)
  })
}

type FrameCallbackVideo = HTMLVideoElement & {
  requestVideoFrameCallback?: (callback: () => void) => number
  cancelVideoFrameCallback?: (handle: number) => void
}

/** Completes at the video's next frame, or after 250 ms (40 ms without frame callbacks); never fails. */
export function waitForVideoFrame(video: HTMLVideoElement): Promise<void> {
  const v = video as FrameCallbackVideo
  return new Promise((resolve) => {
    if (typeof v.requestVideoFrameCallback !== 'function') {
      setTimeout(resolve, 40)
      return
    }
    let handle = 0
    const timer = setTimeout(() => {
      v.cancelVideoFrameCallback?.(handle)
      resolve()
    }, 250)
    handle = v.requestVideoFrameCallback(() => {
      clearTimeout(timer)
      resolve()
    })
  })
}
