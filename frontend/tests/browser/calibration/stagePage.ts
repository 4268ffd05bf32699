// The calibration stage alone on a page, for the browser test and the drag
// benchmark. Query: frame=WxH (default 1280x720), playing=1 (a camera frame
// of that size; without it the mock scene), busy=paced|every|readback|offscreen (a
// WebGL canvas redrawn from the fake camera stands in for the enhancer, see
// busyCanvas.ts),
// crop=JSON (the saved crop). window.stageTest gives the stage's exposed
// operations and what it reported.
import { createApp, h, shallowRef } from 'vue'
import '../../../src/ui/base.css'
import CalibrationStage from '../../../src/calibration/CalibrationStage.vue'
import StageFigures from '../../../src/calibration/StageFigures.vue'
import { initialPoints } from '../../../src/calibration/quadGeometry'
import type { CameraCrop, CropPoint } from '../../../src/imaging/cameraRecords'
import { startBusyCanvas } from './busyCanvas'

interface StageExposed {
  fit(width: number, height: number): boolean
  reset(): void
  getPoints(): CropPoint[]
}

const query = new URLSearchParams(location.search)
const [frameWidth, frameHeight] = (query.get('frame') ?? '1280x720').split('x').map(Number)
const playing = query.get('playing') === '1'
const crop: CameraCrop | null = query.has('crop') ? JSON.parse(query.get('crop')!) : null

const points = shallowRef<CropPoint[]>(initialPoints(crop))
const stageRef = shallowRef<StageExposed | null>(null)
const canvas = shallowRef<HTMLCanvasElement | null>(null)
const log = { edits: 0, updates: [] as { at: number; points: CropPoint[] }[], busyFrames: 0 }

const app = createApp({
  render: () =>
    h('div', { class: 'stage-test' }, [
      h('div', { class: 'stage-test-picture' }, [
        h(CalibrationStage, {
          ref: (r: unknown) => (stageRef.value = r as StageExposed | null),
          frameWidth,
          frameHeight,
          playing,
          enhanced: !!canvas.value,
          enhancedCanvas: canvas.value,
          initialCrop: crop,
          'onUpdate:points': (p: CropPoint[]) => {
            points.value = p
            log.updates.push({ at: performance.now(), points: p })
          },
          onEdit: () => log.edits++,
        }),
      ]),
      h('aside', { class: 'stage-test-side' }, [
        h(StageFigures, { points: points.value, outputWidth: 1080, outputHeight: 2400, cameraName: '测试摄像头' }),
      ]),
    ]),
})
app.mount('#app')

const busy = query.get('busy')
if (busy === 'paced' || busy === 'every' || busy === 'readback' || busy === 'offscreen') {
  startBusyCanvas(frameWidth, frameHeight, busy, () => log.busyFrames++).then((c) => (canvas.value = c))
}

Object.assign(window, {
  stageTest: {
    log,
    fit: (w: number, hgt: number) => stageRef.value!.fit(w, hgt),
    reset: () => stageRef.value!.reset(),
    getPoints: () => stageRef.value!.getPoints(),
  },
})
