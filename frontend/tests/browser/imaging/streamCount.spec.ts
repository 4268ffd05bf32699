// Many station streams at once in the page: two machines with full walls of
// 20 stations on one camera each, and a few scripts' streams, all drawn by
// the page's own coordinator, camera sources and imaging (Chromium's fake
// camera, a local API faked inside the page).
import { expect, test } from '@playwright/test'
import { backendKind } from '../backends'
import { serveFrontendModules } from '../chromium'

test.skip(backendKind === 'real', 'runs with the fake back end')
const baseURL = serveFrontendModules({ hmr: false })

test('42 streams over two machines all deliver frames and no graphics context is lost', async ({ page }) => {
  test.setTimeout(90_000)
  const messages: string[] = []
  page.on('console', (message) => messages.push(message.text()))
  await page.goto(`${baseURL()}/tests/browser/imaging/rendererPage.html`)
  const outcome = await page.evaluate(async () => {
    const coordinatorPath = '/src/imaging/streamCoordinator.ts'
    const sourcePath = '/src/imaging/cameraSource.ts'
    const { CameraStreamCoordinator } = await import(/* @vite-ignore */ coordinatorPath)
    const { browserEnvironment } = await import(/* @vite-ignore */ sourcePath)
    const probe = await navigator.mediaDevices.getUserMedia({ video: true })
    const input = (await navigator.mediaDevices.enumerateDevices()).find((d) => d.kind === 'videoinput')!
    probe.getTracks().forEach((t) => t.stop())
    const camera = { id: input.deviceId, name: input.label, deviceId: input.deviceId }
    const crops: Record<string, unknown> = {}
    for (let s = 1; s <= 20; s++) {
      const x = 10 + ((s - 1) % 10) * 62
      const y = s <= 10 ? 20 : 250
      crops[String(s)] = {
        points: [{ x, y }, { x: x + 56, y: y + 4 }, { x: x + 54, y: y + 200 }, { x: x + 2, y: y + 196 }],
        outputWidth: 90, outputHeight: 200, sourceWidth: 640, sourceHeight: 480, coordinateSpace: 'source-pixels',
        capture: { frames: 5, autoMetering: false, antiFlickerHz: 50 },
      }
    }
    const state = { MACHINE01: { camera, cameraCrops: crops }, MACHINE02: { camera, cameraCrops: crops } }
    const target = (deviceId: string, stationId: number, id: string) => ({
      id, deviceId, stationId, raw: false, mode: 'enhanced', format: 'jpeg', nativeSize: false, fps: 2, quality: 80,
      brightness: 0, contrast: -1, gamma: 1, sharpness: -1, localContrast: -1,
    })
    const targets: Array<ReturnType<typeof target>> = []
    for (const machine of ['MACHINE01', 'MACHINE02']) for (let s = 1; s <= 20; s++) targets.push(target(machine, s, `${machine}-${s}`))
    targets.push(target('MACHINE01', 3, 'script-a'), target('MACHINE02', 7, 'script-b'))
    const frames: Record<string, number> = {}
    const errors: string[] = []
    const env = browserEnvironment()
    env.fetch = async (url: string, init?: RequestInit) => {
      const path = url.slice('http://api.test'.length)
      if (path.startsWith('/internal/camera/stream/targets')) return Response.json({ ok: true, targets })
      if (path.startsWith('/internal/camera/stream/error')) {
        const body = JSON.parse(String(init?.body))
        errors.push(`${body.id}: ${body.message}`)
        return new Response(null, { status: 204 })
      }
      const id = decodeURIComponent(path.replace('/internal/camera/stream/frame?id=', ''))
      frames[id] = (frames[id] ?? 0) + 1
      return new Response(null, { status: 204 })
    }
    const coordinator = new CameraStreamCoordinator('http://api.test', () => state, () => undefined, env)
    coordinator.start()
    await new Promise((r) => setTimeout(r, 6000))
    const before = { ...frames }
    await new Promise((r) => setTimeout(r, 6000))
    coordinator.stop()
    return { ids: targets.map((t) => t.id), before, after: frames, errors }
  })
  expect(outcome.errors).toEqual([])
  // Every stream keeps delivering (asked 2 a second; the camera and the machine may slow it, never stop it).
  const stalled = outcome.ids.filter((id) => (outcome.after[id] ?? 0) - (outcome.before[id] ?? 0) < 2)
  expect(stalled).toEqual([])
  expect(messages.filter((m) => /WebGL|context/i.test(m))).toEqual([])
})
