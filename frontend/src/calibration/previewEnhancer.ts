// PreviewEnhancer: the whole live camera picture drawn into a canvas of the
// calibration stage with sharpening, local contrast and contrast applied, so
// the operator sees the effect of those sliders while fitting the quad. One
// texture upload and one full-screen WebGL pass per animation frame; no warp.
import { type FrameSource, frameSize } from '../imaging/stationRenderer'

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

function compile(gl: WebGLRenderingContext, kind: number, source: string): WebGLShader {
  const shader = gl.createShader(kind)
  if (!shader) throw new Error(NO_ENHANCER_SHADER)
  gl.shaderSource(shader, source)
  gl.compileShader(shader)
  if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) {
    const log = gl.getShaderInfoLog(shader) ?? ''
    gl.deleteShader(shader)
    throw new Error(log || ENHANCER_COMPILE_FAILED)
  }
  return shader
}

function buildProgram(gl: WebGLRenderingContext): WebGLProgram {
  const vertex = compile(gl, gl.VERTEX_SHADER, ENHANCER_VERTEX_SHADER)
  let fragment: WebGLShader
  try {
    fragment = compile(gl, gl.FRAGMENT_SHADER, ENHANCER_FRAGMENT_SHADER)
  } catch (failure) {
    gl.deleteShader(vertex)
    throw failure
  }
  const program = gl.createProgram()
  if (!program) {
    gl.deleteShader(vertex)
    gl.deleteShader(fragment)
    throw new Error(NO_ENHANCER_PROGRAM)
  }
  gl.attachShader(program, vertex)
  gl.attachShader(program, fragment)
  gl.linkProgram(program)
  gl.deleteShader(vertex)
  gl.deleteShader(fragment)
  if (!gl.getProgramParameter(program, gl.LINK_STATUS)) {
    const log = gl.getProgramInfoLog(program) ?? ''
    gl.deleteProgram(program)
    throw new Error(log || ENHANCER_LINK_FAILED)
  }
  return program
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
  private readonly texel: WebGLUniformLocation | null
  private readonly sharpness: WebGLUniformLocation | null
  private readonly contrast: WebGLUniformLocation | null
  private readonly localContrast: WebGLUniformLocation | null
  private frameRequest = 0
  private running = false
  private stopped = false

  /** `source` is the camera's video (a canvas serves as well, for tests and benchmarks). */
  constructor(
    readonly canvas: HTMLCanvasElement,
    private readonly source: FrameSource,
    private readonly settings: () => EnhancerSettings,
  ) {
    const gl = canvas.getContext('webgl', {
      alpha: false,
      antialias: false,
      depth: false,
      preserveDrawingBuffer: true,
      powerPreference: 'high-performance',
    })
    if (!gl) throw new Error(NO_ENHANCER_WEBGL)
    this.gl = gl
    this.program = buildProgram(gl)
    const texture = gl.createTexture()
    if (!texture) {
      gl.deleteProgram(this.program)
      throw new Error(NO_CAMERA_TEXTURE)
    }
    this.texture = texture
    gl.useProgram(this.program)
    gl.activeTexture(gl.TEXTURE0)
    gl.bindTexture(gl.TEXTURE_2D, texture)
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE)
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE)
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR)
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR)
    gl.uniform1i(gl.getUniformLocation(this.program, 'frameTexture'), 0)
    this.buffer = gl.createBuffer()
    gl.bindBuffer(gl.ARRAY_BUFFER, this.buffer)
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, -1, 1, 1, -1, 1, 1]), gl.STATIC_DRAW)
    const position = gl.getAttribLocation(this.program, 'position')
    gl.enableVertexAttribArray(position)
    gl.vertexAttribPointer(position, 2, gl.FLOAT, false, 0, 0)
    this.texel = gl.getUniformLocation(this.program, 'texel')
    this.sharpness = gl.getUniformLocation(this.program, 'sharpness')
    this.contrast = gl.getUniformLocation(this.program, 'contrast')
    this.localContrast = gl.getUniformLocation(this.program, 'localContrast')
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false)
  }

  /** Draws on every animation frame until `stop`. */
  start(): void {
    if (this.running || this.stopped) return
    this.running = true
    const tick = () => {
      if (this.stopped) return
      this.drawFrame()
      this.frameRequest = requestAnimationFrame(tick)
    }
    this.frameRequest = requestAnimationFrame(tick)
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
    gl.bindTexture(gl.TEXTURE_2D, this.texture)
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGB, gl.RGB, gl.UNSIGNED_BYTE, this.source as TexImageSource)
    gl.uniform2f(this.texel, 1 / width, 1 / height)
    gl.uniform1f(this.sharpness, s.enabled ? s.sharpness : 0)
    gl.uniform1f(this.contrast, s.enabled ? s.contrast : 1)
    gl.uniform1f(this.localContrast, s.enabled ? s.localContrast : 0)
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
