// The station image's texts and the small helpers around its rendering:
// encoding a surface, waiting for the camera's next frame and compiling a
// shader of the stream program. The drawing itself is StationImager's (one
// context for many streams) with the program of stationProgram.ts.
import type { StreamTarget } from './streamTarget'
import { type ProgramTexts, compileShader as compileShaderWith } from './webgl'

export { FRAGMENT_SHADER, VERTEX_SHADER } from './stationProgram'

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

/** What a renderer can read a frame from: the camera's video element, or any image source with a size. */
export type FrameSource = HTMLVideoElement | HTMLCanvasElement | ImageBitmap | OffscreenCanvas

export function frameSize(source: FrameSource): { width: number; height: number } {
  if (typeof HTMLVideoElement !== 'undefined' && source instanceof HTMLVideoElement) {
    return { width: source.videoWidth, height: source.videoHeight }
  }
  return { width: source.width, height: source.height }
}

export const STREAM_PROGRAM_TEXTS: ProgramTexts = {
  noShader: NO_SHADER,
  compileFailed: SHADER_COMPILE_FAILED,
  noProgram: NO_PROGRAM,
  linkFailed: PROGRAM_LINK_FAILED,
}

/** Compiles one shader of the stream program; the compiler's log (or a fixed text) is the failure. */
export function compileShader(gl: WebGLRenderingContext, kind: number, source: string): WebGLShader {
  return compileShaderWith(gl, kind, source, STREAM_PROGRAM_TEXTS)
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
