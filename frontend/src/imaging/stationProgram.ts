// The station program: the perspective warp and enhancement pass of one
// station image in WebGL 1, built once per graphics context and drawn for
// any number of streams. Runs on the page's thread and in workers alike.
import type { CameraCrop } from './cameraRecords'
import { type Homography, resolveEnhancement } from './stationGeometry'
import type { StreamTarget } from './streamTarget'
import { type GL, type ProgramTexts, bindFullScreenQuad, linkProgram, uniformLocations } from './webgl'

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

export class StationProgram {
  readonly program: WebGLProgram
  private readonly buffer: WebGLBuffer | null
  private readonly uniforms: Record<UniformName, WebGLUniformLocation | null>

  constructor(
    private readonly gl: GL,
    texts: ProgramTexts,
  ) {
    this.program = linkProgram(gl, VERTEX_SHADER, FRAGMENT_SHADER, texts)
    gl.useProgram(this.program)
    this.buffer = bindFullScreenQuad(gl, this.program)
    this.uniforms = uniformLocations(gl, this.program, UNIFORMS)
    gl.uniform1i(this.uniforms.frameTexture, 0)
    gl.uniform1i(this.uniforms.previousTexture, 1)
  }

  /**
   * Draws the station image into the current drawing buffer, over the whole
   * viewport (set by the caller): `frame` on unit 0, `previous` (or the frame
   * again) on unit 1.
   */
  draw(
    frame: WebGLTexture,
    previous: WebGLTexture | undefined,
    frameWidth: number,
    frameHeight: number,
    m: Homography,
    crop: Pick<CameraCrop, 'enhancement'>,
    target: Pick<StreamTarget, 'mode' | 'sharpness' | 'contrast' | 'localContrast' | 'brightness' | 'gamma'>,
  ): void {
    const gl = this.gl
    const values = resolveEnhancement(crop, target)
    const u = this.uniforms
    gl.useProgram(this.program)
    gl.uniform2f(u.texel, 1 / frameWidth, 1 / frameHeight)
    gl.uniform1f(u.sharpness, values.sharpness)
    gl.uniform1f(u.contrast, values.contrast)
    gl.uniform1f(u.localContrast, values.localContrast)
    gl.uniform1f(u.brightness, values.brightness)
    gl.uniform1f(u.gamma, values.gamma)
    gl.uniform1f(u.temporalDenoise, values.temporalDenoise)
    gl.uniform1f(u.illuminationBalance, values.illuminationBalance)
    gl.uniform1f(u.autoTone, values.autoTone)
    gl.uniform1f(u.hasPrevious, previous ? 1 : 0)
    gl.uniform4f(u.homography0, m[0], m[1], m[2], m[3])
    gl.uniform4f(u.homography1, m[4], m[5], m[6], m[7])
    gl.activeTexture(gl.TEXTURE1)
    gl.bindTexture(gl.TEXTURE_2D, previous ?? frame)
    gl.activeTexture(gl.TEXTURE0)
    gl.bindTexture(gl.TEXTURE_2D, frame)
    gl.drawArrays(gl.TRIANGLES, 0, 6)
  }

  dispose(): void {
    const gl = this.gl
    if (gl.isContextLost()) return
    gl.deleteBuffer(this.buffer)
    gl.deleteProgram(this.program)
  }
}
