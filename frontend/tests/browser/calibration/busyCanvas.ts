// A stand-in for the live enhancer: every animation frame uploads the fake
// camera's picture (or a drawn one) into a WebGL texture and runs a heavy
// per-pixel pass over the whole frame, then reads one pixel back, so the
// page's main thread waits for the GPU as an enhancer that reads back would.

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

export async function startBusyCanvas(width: number, height: number, onFrame: () => void): Promise<HTMLCanvasElement> {
  const canvas = document.createElement('canvas')
  canvas.width = width
  canvas.height = height
  const gl = canvas.getContext('webgl', { preserveDrawingBuffer: false })!
  const shader = (type: number, text: string) => {
    const s = gl.createShader(type)!
    gl.shaderSource(s, text)
    gl.compileShader(s)
    return s
  }
  const program = gl.createProgram()!
  gl.attachShader(program, shader(gl.VERTEX_SHADER, VERTEX))
  gl.attachShader(program, shader(gl.FRAGMENT_SHADER, FRAGMENT))
  gl.linkProgram(program)
  gl.useProgram(program)
  gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer())
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW)
  gl.enableVertexAttribArray(0)
  gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0)
  gl.bindTexture(gl.TEXTURE_2D, gl.createTexture())
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR)
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE)
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE)
  gl.uniform2f(gl.getUniformLocation(program, 'texel'), 1 / width, 1 / height)
  const time = gl.getUniformLocation(program, 't')

  const video = await openCamera(width, height)
  const drawn = document.createElement('canvas')
  drawn.width = width
  drawn.height = height
  const ctx = drawn.getContext('2d')!
  const pixel = new Uint8Array(4)
  gl.viewport(0, 0, width, height)

  const frame = (now: number) => {
    let source: TexImageSource = drawn
    if (video && video.readyState >= 2) source = video
    else {
      ctx.fillStyle = `hsl(${(now / 20) % 360} 40% 40%)`
      ctx.fillRect(0, 0, width, height)
    }
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, source)
    gl.uniform1f(time, now / 1000)
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4)
    gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel)
    onFrame()
    requestAnimationFrame(frame)
  }
  requestAnimationFrame(frame)
  return canvas
}
