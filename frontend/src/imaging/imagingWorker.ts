// The imaging worker: draws and encodes the images of the streams assigned
// to it, one camera frame at a time, off the page's thread.
import { ImagingCore, type ImageJob } from './imagingCore'
import type { WorkerReply, WorkerRequest } from './imagingProtocol'
import { offscreenSurface } from './stationImager'

const core = new ImagingCore()
const reply = (message: WorkerReply) => (self as unknown as Worker).postMessage(message)

function hasWebGL(): boolean {
  try {
    const { gl } = offscreenSurface()
    gl?.getExtension('WEBGL_lose_context')?.loseContext()
    return !!gl
  } catch {
    return false
  }
}

self.onmessage = (event: MessageEvent<WorkerRequest>) => {
  const request = event.data
  if (request.type === 'probe') {
    reply({ type: 'probe', webgl: hasWebGL() })
  } else if (request.type === 'release') {
    core.release(request.keys)
  } else if (request.type === 'frame') {
    const { bitmap } = request
    const frame = { id: request.frameId, source: bitmap, width: bitmap.width, height: bitmap.height, flipped: true }
    const runs = request.jobs.map((job: ImageJob & { jobId: number }) =>
      core.run(frame, job).then(
        (blob) => reply({ type: 'done', jobId: job.jobId, blob }),
        (failure: unknown) => reply({ type: 'failed', jobId: job.jobId, message: failure instanceof Error ? failure.message : String(failure) }),
      ),
    )
    // Every image was drawn from the frame before run() returned.
    bitmap.close()
    void Promise.all(runs)
  }
}
