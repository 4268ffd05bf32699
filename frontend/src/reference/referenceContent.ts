// What the API reference panel lists: the station commands and the live-stream
// addresses of the local API, with their documentation, and the example values
// taken from the selected machine.
import type { CommandName, ExampleTarget, Language } from './exampleCode'
import { type StreamParameters, localApi } from '../localApi'

export interface Term {
  term: string
  text: string
}

export interface CommandEntry {
  name: CommandName
  label: string
  signature: string
  params: Term[]
}

export interface StreamEntry {
  id: string
  title: string
  label: string
  address: (target: ExampleTarget) => string
  description: string
  params: Term[]
}

export const languageLabels: ReadonlyArray<readonly [Language, string]> = [
  ['python', 'Python'],
  ['javascript', 'JavaScript'],
  ['java', 'Java'],
  ['csharp', 'C#'],
  ['curl', 'curl'],
]

/** The parameters every command shares, shown once above the commands. */
export const commonTerms: readonly Term[] = [
  {
    term: 'queue_timeout',
    text: '设备动作的排队等待时间，单位秒。默认 0，表示持续等待到设备空闲或调用方断开；传入正数可限制最长排队时间，最大 86400。命令开始执行后不受此参数限制。普通截图和视频流不进入设备动作队列，截图仅在传入 home=1 时使用此参数。',
  },
  { term: '客户端超时', text: '调用方的 HTTP 超时应覆盖排队时间与动作执行时间。示例默认不设置客户端超时，适合多个工位依次执行长动作。' },
]

const tapPoint: Term = { term: 'x, y', text: '触点在手机屏幕上的横、纵坐标，单位为像素；坐标范围由工位分辨率决定。' }
const tapDuration: Term = { term: 'dur', text: '每次按压保持时间，单位毫秒；默认 20，范围 1–3000。' }
const actionToken: Term = { term: 'token', text: '选填。先调用 acquire_lock 获得事务锁后，在这里传入返回的 token。' }

export const commandEntries: readonly CommandEntry[] = [
  { name: 'status', label: '状态查询', signature: 'status()', params: [] },
  {
    name: 'capture',
    label: '工位截图',
    signature: 'capture(output_path)',
    params: [
      {
        term: '返回值',
        text: 'PNG 图片二进制。默认直接取持续采集中的当前帧，不归零、不排队等待 USB 动作；使用与 enhanced 视频流相同的四点透视和增强算法，输出工位分辨率图片。摄像头已就绪时不重复启动、测光或等待多帧。',
      },
      { term: '前提', text: 'Brimal 桌面软件需在前台或托盘运行；设备已绑定摄像头，并已保存此工位的摄像头区域。' },
      {
        term: 'home（可选）',
        text: '默认 0，立即拍摄当前画面。设为 1 时先等待设备空闲、归零再拍摄，会变慢；此时归零到截图结束一直持有设备锁。需要机头避让时可在任务开始前统一归零，后续截图保持默认 0。',
      },
      { term: 'queue_timeout（可选）', text: '仅 home=1 时限制等待设备空闲的秒数，默认 0 为不限时。普通截图不进入设备动作队列。' },
    ],
  },
  {
    name: 'click',
    label: '单击',
    signature: 'click(x, y, dur=20, count=1, interval=150)',
    params: [
      tapPoint,
      tapDuration,
      { term: 'count', text: '点击次数，默认 1，范围 1–10。大于 1 时执行连续点击。' },
      { term: 'interval', text: '连续点击之间的间隔，单位毫秒；默认 150，范围 40–300。多次点击总时长不能超过 10 秒。' },
      actionToken,
    ],
  },
  {
    name: 'double_click',
    label: '双击',
    signature: 'double_click(x, y, dur=20, count=2, interval=150)',
    params: [
      tapPoint,
      tapDuration,
      { term: 'count', text: '点击次数，默认 2，范围 1–10。可传入此参数调整次数。' },
      { term: 'interval', text: '连续点击之间的间隔，单位毫秒；默认 150，范围 40–300。' },
      actionToken,
    ],
  },
  {
    name: 'slide',
    label: '滑动',
    signature: 'slide(x, y, x1, y1, dur=300, interpolator=None, control_points=None)',
    params: [
      { term: 'x, y', text: '滑动起点的横、纵坐标，单位为像素。' },
      { term: 'x1, y1', text: '滑动终点的横、纵坐标，单位为像素。' },
      { term: 'dur', text: '滑动时长，单位毫秒；默认 300，范围 50–5000。' },
      {
        term: 'interpolator',
        text: '选填。运动速度曲线：linear（匀速，默认）、accelerate（加速）、decelerate（减速）或 accelerateDecelerate（先加速后减速）。可追加因子，例如 accelerate:1.5；因子范围 0.1–5。',
      },
      {
        term: 'control_points',
        text: '选填。贝塞尔曲线控制点，可传坐标数组，如 [700,1600,800,1100]；也可传 0–8 表示自动生成随机控制点，0 会按滑动距离自动决定数量。不传时为直线路径。',
      },
      actionToken,
    ],
  },
  {
    name: 'move',
    label: '移动',
    signature: 'move(x, y, duration_ms=0)',
    params: [
      { term: 'x, y', text: '目标触点在手机屏幕上的横、纵坐标，单位为像素。' },
      {
        term: 'duration_ms',
        text: '选填的目标移动时长，单位毫秒；默认 0，范围 0–30000。为 0 时使用设备默认速度；正数用于估算移动速度，实际耗时可能因设备速度限制而不同。',
      },
      actionToken,
    ],
  },
  {
    name: 'down',
    label: '按下',
    signature: 'down(duration_ms=0)',
    params: [
      { term: 'duration_ms', text: '为旧客户端兼容而接受，范围 0–3000；当前会忽略此值，按下后会持续保持，直到调用 up。' },
      actionToken,
    ],
  },
  {
    name: 'up',
    label: '抬起',
    signature: 'up()',
    params: [{ term: 'token', text: '选填。若通过 acquire_lock 获取了事务锁，应传入对应的 token。' }],
  },
  {
    name: 'acquire_lock',
    label: '获取控制锁',
    signature: 'acquire_lock(timeout=10, lease=30)',
    params: [
      { term: 'timeout', text: '等待设备控制权的最长时间，单位秒；默认 10，范围 0.1–120。' },
      { term: 'lease', text: '成功取得锁后的租期，单位秒；默认 30，范围 0.1–30。请在租期内完成操作并释放锁。' },
    ],
  },
  {
    name: 'release_lock',
    label: '释放控制锁',
    signature: 'release_lock(token)',
    params: [{ term: 'token', text: 'acquire_lock 成功响应中返回的锁令牌；释放时必须使用同一个值。' }],
  },
]

const streamParams: ReadonlyArray<Term & { shownFor: (id: string) => boolean }> = [
  { term: 'fps', text: '目标帧率，范围 1–30。处理速度跟不上时自动丢弃旧帧，不积压延迟。', shownFor: () => true },
  { term: 'format', text: 'jpeg（默认）或 png。PNG 为无损帧，CPU 和带宽占用更高。', shownFor: () => true },
  { term: 'quality', text: 'JPEG 质量，范围 30–95，默认 85；format=png 时忽略。', shownFor: (id) => id !== 'station-lossless-stream' },
  {
    term: 'native',
    text: '设为 1 时按工位在摄像头中的真实采样密度输出，避免先放大再缩小；默认按手机分辨率输出。',
    shownFor: (id) => id !== 'raw-camera-stream',
  },
  { term: 'mode', text: 'enhanced 使用保存的工位增强配置；rectified 只做四点透视，速度更高。', shownFor: (id) => id !== 'raw-camera-stream' },
  {
    term: '增强覆盖',
    text: '可选 brightness(-0.5–0.5)、contrast(0.5–2)、gamma(0.4–2.5)、sharpness(0–2)、local_contrast(0–1)。未传时使用工位保存值。',
    shownFor: (id) => id === 'station-enhanced-stream',
  },
  {
    term: '硬件参数',
    text: '曝光、增益、对焦和白平衡由同一摄像头的所有流共享。使用当前选中工位的保存配置；未选中具体工位时使用工位号最小的已保存配置。同一颗摄像头无法同时使用不同曝光。',
    shownFor: () => true,
  },
]

export function commandBase(target: ExampleTarget): string {
  return localApi(target.apiAddress).stationBase(target.machineId, target.station)
}

function stationStream(target: ExampleTarget, parameters?: StreamParameters): string {
  return localApi(target.apiAddress).stationStream(target.machineId, target.station, parameters)
}

function stream(id: string, title: string, label: string, address: (t: ExampleTarget) => string, description: string): StreamEntry {
  return {
    id,
    title,
    label,
    address,
    description,
    params: streamParams.filter((p) => p.shownFor(id)).map(({ term, text }) => ({ term, text })),
  }
}

export const streamEntries: readonly StreamEntry[] = [
  stream(
    'station-enhanced-stream',
    'stream.mjpeg',
    '工位增强流',
    (t) => stationStream(t),
    '输出当前工位保存区域，完成四点透视并应用工位保存的实时增强参数。默认 15 FPS、JPEG 质量 85。',
  ),
  stream(
    'station-rectified-stream',
    'stream.mjpeg?mode=rectified',
    '工位高速透视流',
    (t) => stationStream(t, { mode: 'rectified', fps: 30 }),
    '输出当前工位保存区域，只做四点透视和分辨率转换，跳过增强，目标帧率 30 FPS。',
  ),
  stream(
    'station-lossless-stream',
    'stream.mjpeg?format=png&native=1',
    '工位无损原图流',
    (t) => stationStream(t, { mode: 'rectified', format: 'png', native: true, fps: 20 }),
    '以 PNG 无损帧输出当前工位，只做四点透视；native=1 保持摄像头对该工位的真实采样密度，不先放大再缩小。适合文字识别和细节检查。',
  ),
  stream(
    'raw-camera-stream',
    'camera/stream.mjpeg',
    '原始摄像头流',
    (t) => localApi(t.apiAddress).cameraStream(t.machineId, { fps: 30 }),
    '输出绑定摄像头的完整画面，不裁剪工位。实际分辨率以摄像头成功协商的输出为准，适合调用方读取一次后自行处理多个工位。',
  ),
]

/** The example values of a machine: its id and first station, or the stand-ins without one. */
export function exampleTarget(
  device: { id: string; stations: ReadonlyArray<{ id: number }> } | undefined,
  apiAddress: string,
): ExampleTarget {
  return {
    apiAddress,
    machineId: device ? device.id : 'YOUR_BRIMAL_ID',
    station: device && device.stations.length > 0 ? device.stations[0].id : 1,
  }
}
