// The imaging worker: draws and encodes the images of the streams assigned
// to it, one camera frame at a time, off the page's thread.
import { ImagingCore, type ImageJob } from './imagingCore'
import type { WorkerReply, WorkerRequest } from './imagingProtocol'
import { offscreenSurface } from './stationImager'

const core = new ImagingCore()
const reply = (message: WorkerReply) => (self as unknown as Worker).postMessage(message)

function probe(): { webgl: boolean; videoFrames: boolean } {
  let webgl = false
  let videoFrames = false
  try {
    const { gl } = offscreenSurface()
    webgl = !!gl
    if (gl && typeof VideoFrame !== 'undefined') {
      const canvas = new OffscreenCanvas(2, 2)
      canvas.getContext('2d')?.fillRect(0, 0, 2, 2)
      const picture = new VideoFrame(canvas, { timestamp: 0 })
      const texture = gl.createTexture()
      try {
        gl.bindTexture(gl.TEXTURE_2D, texture)
        gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGB, gl.RGB, gl.UNSIGNED_BYTE, picture as unknown as TexImageSource)
        videoFrames = gl.getError() === gl.NO_ERROR
      } finally {
        picture.close()
        gl.deleteTexture(texture)
      }
    }
    gl?.getExtension('WEBGL_lose_context')?.loseContext()
  } catch {
    // no WebGL, or no VideoFrame uploads
  }
  return { webgl, videoFrames }
}

self.onmessage = (event: MessageEvent<WorkerRequest>) => {
  const request = event.data
  if (request.type === 'probe') {
    reply({ type: 'probe', ...probe() })
  } else if (request.type === 'release') {
    core.release(request.keys)
  } else if (request.type === 'frame') {
    const { picture } = request
    const upright = typeof VideoFrame !== 'undefined' && picture instanceof VideoFrame
    const width = upright ? picture.displayWidth : (picture as ImageBitmap).width
    const height = upright ? picture.displayHeight : (picture as ImageBitmap).height
    const frame = { id: request.frameId, source: picture as TexImageSource, width, height, flipped: !upright }
    const runs = request.jobs.map((job: ImageJob & { jobId: number }) =>
      core.run(frame, job).then(
        (blob) => reply({ type: 'done', jobId: job.jobId, blob }),
        (failure: unknown) => reply({ type: 'failed', jobId: job.jobId, message: failure instanceof Error ? failure.message : String(failure) }),
      ),
    )
    // Every image was drawn from the frame before run() returned.
    picture.close()
    void Promise.all(runs)
  }
}
