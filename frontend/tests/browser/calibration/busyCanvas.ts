// A stand-in for the live enhancer: on animation frames it uploads the fake
// camera's picture (or a drawn one) into a WebGL texture and runs a heavy
// per-pixel pass over the whole frame. Modes:
// - "paced": a frame is drawn only once the GPU has finished the previous one
//   (a WebGL 2 fence), so a slow GPU drops frames instead of queueing them;
// - "every": a frame on every animation frame, whatever the GPU's backlog;
// - "readback": every frame, then one pixel read back, so the main thread
//   waits for the GPU each time;
// - "offscreen": the heavy pass draws into a texture in a task of its own,
//   and only once its fence has passed is it copied to the canvas, so the
//   compositor never waits for the heavy pass.
export type BusyMode = 'paced' | 'every' | 'readback' | 'offscreen'

const COPY = `precision mediump float; varying vec2 uv; uniform sampler2D frame; void main() { gl_FragColor = texture2D(frame, uv); }`

const VERTEX = `attribute vec2 p; varying vec2 uv; void main() { uv = p * 0.5 + 0.5; gl_Position = vec4(p, 0.0, 1.0); }`
const FRAGMENT = `precision mediump float;
varying vec2 uv; uniform sampler2D frame; uniform vec2 texel; uniform float t;
void main() {
  vec3 sum = vec3(0.0);
  for (int dy = -3; dy <= 3; dy++) for (int dx = -3; dx <= 3; dx++)
    sum += texture2D(frame, uv + vec2(float(dx), float(dy)) * texel).rgb;
  vec3 blur = sum / 49.0;
  vec3 c = texture2D(frame, uv).rgb;
  gl_FragColor = vec4(clamp(c + (c - blur) * 0.7, 0.0, 1.0) * (0.9 + 0.1 * sin(t)), 1.0);
}`

async function openCamera(width: number, height: number): Promise<HTMLVideoElement | null> {
  try {
    const stream = await navigator.mediaDevices.getUserMedia({ video: { width: { ideal: width }, height: { ideal: height } } })
    const video = document.createElement('video')
    video.muted = true
    video.playsInline = true
    video.srcObject = stream
    await video.play()
    return video
  } catch {
    return null
  }
}

export async function startBusyCanvas(width: number, height: number, mode: BusyMode, onFrame: () => void): Promise<HTMLCanvasElement> {
  const canvas = document.createElement('canvas')
  canvas.width = width
  canvas.height = height
  // Opaque, so the compositor need not blend the video under it.
  const gl2 = canvas.getContext('webgl2', { alpha: false })
  const gl: WebGLRenderingContext = gl2 ?? canvas.getContext('webgl', { alpha: false })!
  const shader = (type: number, text: string) => {
    const s = gl.createShader(type)!
    gl.shaderSource(s, text)
    gl.compileShader(s)
    return s
  }
  const link = (fragment: string) => {
    const p = gl.createProgram()!
    gl.attachShader(p, shader(gl.VERTEX_SHADER, VERTEX))
    gl.attachShader(p, shader(gl.FRAGMENT_SHADER, fragment))
    gl.bindAttribLocation(p, 0, 'p')
    gl.linkProgram(p)
    return p
  }
  const program = link(FRAGMENT)
  const copy = link(COPY)
  gl.useProgram(program)
  gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer())
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW)
  gl.enableVertexAttribArray(0)
  gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0)
  const texture = () => {
    const t = gl.createTexture()!
    gl.bindTexture(gl.TEXTURE_2D, t)
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR)
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE)
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE)
    return t
  }
  const target = texture()
  gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, width, height, 0, gl.RGBA, gl.UNSIGNED_BYTE, null)
  const framebuffer = gl.createFramebuffer()
  gl.bindFramebuffer(gl.FRAMEBUFFER, framebuffer)
  gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, target, 0)
  gl.bindFramebuffer(gl.FRAMEBUFFER, null)
  const input = texture()
  gl.uniform2f(gl.getUniformLocation(program, 'texel'), 1 / width, 1 / height)
  const time = gl.getUniformLocation(program, 't')

  const video = await openCamera(width, height)
  const drawn = document.createElement('canvas')
  drawn.width = width
  drawn.height = height
  const ctx = drawn.getContext('2d')!
  const pixel = new Uint8Array(4)
  gl.viewport(0, 0, width, height)

  let fence: WebGLSync | null = null
  const source = (now: number): TexImageSource => {
    if (video && video.readyState >= 2) return video
    ctx.fillStyle = `hsl(${(now / 20) % 360} 40% 40%)`
    ctx.fillRect(0, 0, width, height)
    return drawn
  }
  const heavyPass = () => {
    const now = performance.now()
    gl.useProgram(program)
    gl.bindTexture(gl.TEXTURE_2D, input)
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, source(now))
    gl.uniform1f(time, now / 1000)
    gl.bindFramebuffer(gl.FRAMEBUFFER, framebuffer)
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4)
    gl.bindFramebuffer(gl.FRAMEBUFFER, null)
    fence = gl2!.fenceSync(gl2!.SYNC_GPU_COMMANDS_COMPLETE, 0)
    gl2!.flush()
  }
  const offscreenFrame = () => {
    requestAnimationFrame(offscreenFrame)
    if (fence) {
      if (gl2!.getSyncParameter(fence, gl2!.SYNC_STATUS) !== gl2!.SIGNALED) return
      gl2!.deleteSync(fence)
      fence = null
      gl.useProgram(copy)
      gl.bindTexture(gl.TEXTURE_2D, target)
      gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4)
      onFrame()
    }
    // The next heavy pass in a task after this frame's canvas is handed over.
    setTimeout(heavyPass, 0)
  }
  if (mode === 'offscreen' && gl2) {
    requestAnimationFrame(offscreenFrame)
    return canvas
  }

  gl.bindTexture(gl.TEXTURE_2D, input)
  const frame = (now: number) => {
    requestAnimationFrame(frame)
    if (mode === 'paced' && gl2 && fence) {
      if (gl2.getSyncParameter(fence, gl2.SYNC_STATUS) !== gl2.SIGNALED) return
      gl2.deleteSync(fence)
      fence = null
    }
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, source(now))
    gl.uniform1f(time, now / 1000)
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4)
    if (mode === 'readback') gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel)
    if (mode === 'paced' && gl2) {
      fence = gl2.fenceSync(gl2.SYNC_GPU_COMMANDS_COMPLETE, 0)
      gl2.flush()
    }
    onFrame()
  }
  requestAnimationFrame(frame)
  return canvas
}
