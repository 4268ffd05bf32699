// Small WebGL 1 helpers shared by the station renderer and the calibration
// view's enhancer: compiling and linking a program with the compiler's own
// messages, textures for camera frames, and the two triangles that cover
// the viewport. Each user passes its own failure texts.

/** The texts a program build fails with when the driver gives no log of its own. */
export interface ProgramTexts {
  noShader: string
  compileFailed: string
  noProgram: string
  linkFailed: string
}

/** Any WebGL 1 context (a page canvas or an OffscreenCanvas). */
export type GL = WebGLRenderingContext

/** The attributes every imaging surface asks for: opaque, no antialiasing or depth, drawing kept after drawing. */
export const SURFACE_ATTRIBUTES: WebGLContextAttributes = Object.freeze({
  alpha: false,
  antialias: false,
  depth: false,
  preserveDrawingBuffer: true,
  powerPreference: 'high-performance',
})

/** Compiles one shader; the compiler's log (or `compileFailed`) is the failure. */
export function compileShader(
  gl: GL,
  kind: number,
  source: string,
  texts: Pick<ProgramTexts, 'noShader' | 'compileFailed'>,
): WebGLShader {
  const shader = gl.createShader(kind)
  if (!shader) throw new Error(texts.noShader)
  gl.shaderSource(shader, source)
  gl.compileShader(shader)
  if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) {
    const log = gl.getShaderInfoLog(shader) ?? ''
    gl.deleteShader(shader)
    throw new Error(log || texts.compileFailed)
  }
  return shader
}

/** Compiles both stages and links them; the shader objects are deleted whether linking succeeds or not. */
export function linkProgram(gl: GL, vertexSource: string, fragmentSource: string, texts: ProgramTexts): WebGLProgram {
  const vertex = compileShader(gl, gl.VERTEX_SHADER, vertexSource, texts)
  let fragment: WebGLShader
  try {
    fragment = compileShader(gl, gl.FRAGMENT_SHADER, fragmentSource, texts)
  } catch (failure) {
    gl.deleteShader(vertex)
    throw failure
  }
  const program = gl.createProgram()
  if (!program) {
    gl.deleteShader(vertex)
    gl.deleteShader(fragment)
    throw new Error(texts.noProgram)
  }
  gl.attachShader(program, vertex)
  gl.attachShader(program, fragment)
  gl.linkProgram(program)
  gl.deleteShader(vertex)
  gl.deleteShader(fragment)
  if (!gl.getProgramParameter(program, gl.LINK_STATUS)) {
    const log = gl.getProgramInfoLog(program) ?? ''
    gl.deleteProgram(program)
    throw new Error(log || texts.linkFailed)
  }
  return program
}

/** The named uniforms' locations in the program. */
export function uniformLocations<Name extends string>(
  gl: GL,
  program: WebGLProgram,
  names: readonly Name[],
): Record<Name, WebGLUniformLocation | null> {
  return Object.fromEntries(names.map((name) => [name, gl.getUniformLocation(program, name)])) as Record<
    Name,
    WebGLUniformLocation | null
  >
}

/** A texture for camera frames: clamped to the edge, linear filtering both ways. Left bound on return. */
export function createFrameTexture(gl: GL, failure: string): WebGLTexture {
  const texture = gl.createTexture()
  if (!texture) throw new Error(failure)
  gl.bindTexture(gl.TEXTURE_2D, texture)
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE)
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE)
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR)
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR)
  return texture
}

/** Uploads a picture into the texture as 8-bit RGB (or RGBA), at the picture's own size. */
export function uploadTexture(gl: GL, texture: WebGLTexture, source: TexImageSource, format: number = gl.RGB): void {
  gl.bindTexture(gl.TEXTURE_2D, texture)
  gl.texImage2D(gl.TEXTURE_2D, 0, format, format, gl.UNSIGNED_BYTE, source)
}

/** Two triangles covering the clip square, in the order (-1,-1) (1,-1) (-1,1) (-1,1) (1,-1) (1,1). */
export const FULL_SCREEN_TRIANGLES = Object.freeze([-1, -1, 1, -1, -1, 1, -1, 1, 1, -1, 1, 1])

/**
 * Makes the vertex buffer of the full-screen triangles and feeds it to the
 * program's attribute (by default `position`). Null when no buffer could be
 * made.
 */
export function bindFullScreenQuad(gl: GL, program: WebGLProgram, attribute = 'position'): WebGLBuffer | null {
  const buffer = gl.createBuffer()
  gl.bindBuffer(gl.ARRAY_BUFFER, buffer)
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array(FULL_SCREEN_TRIANGLES), gl.STATIC_DRAW)
  const position = gl.getAttribLocation(program, attribute)
  gl.enableVertexAttribArray(position)
  gl.vertexAttribPointer(position, 2, gl.FLOAT, false, 0, 0)
  return buffer
}

/** Gives the context up at once where the engine offers the context-loss extension. */
export function releaseContext(gl: GL): void {
  gl.getExtension('WEBGL_lose_context')?.loseContext()
}
