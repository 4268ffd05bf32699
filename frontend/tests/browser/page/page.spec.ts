// The built page in Chromium with the stand-in bridge. By default it runs
// against a fake gateway started here; with BRIMAL_BACKEND=real against the
// test server's real gateway and App (brimal-harness --bridge with one
// simulated machine, started here through backends.ts); BRIMAL_GATEWAY_URL
// (for example http://127.0.0.1:PORT2 of a running brimal-harness --bridge)
// runs the checks that need nothing of the back end against that gateway.
import { expect, test, type Page } from '@playwright/test'
import { type Backend, backendKind, startBackend } from '../backends'
import { FakeGateway } from '../fakeGateway'
import { FakeLocalApi } from '../fakeLocalApi'

const runningGateway = process.env.BRIMAL_GATEWAY_URL
// The address the stand-in hands the page in place of the shipped one.
let fakeApiAddress: string
let api: FakeLocalApi | undefined
const machineId = 'BR1A2B3C'

let gateway: FakeGateway | undefined
let real: Backend | undefined
let baseURL: string

test.beforeAll(async () => {
  if (runningGateway) {
    baseURL = runningGateway.replace(/\/$/, '')
    return
  }
  if (backendKind === 'real') {
    real = await startBackend([{ id: machineId, name: 'Line-A', stations: [1, 2] }])
    baseURL = real.url
    return
  }
  api = new FakeLocalApi()
  fakeApiAddress = await api.start()
  gateway = new FakeGateway(
    {
      'App.GetAppStatus': () => ({ apiAddress: 'http://127.0.0.1:9099', version: '1.1.0' }),
      'App.RefreshDevices': () => [],
      'App.ListDevices': () => [],
      'App.RenameDevice': () => {
        throw new Error('修改名称失败: 名称为空')
      },
    },
    fakeApiAddress,
  )
  baseURL = await gateway.start()
})

test.afterAll(async () => {
  await gateway?.stop()
  await api?.stop()
  await real?.stop()
})

async function openConsole(page: Page): Promise<string[]> {
  const problems: string[] = []
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`))
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console error: ${message.text()}`)
  })
  await page.goto(`${baseURL}/`)
  await expect(page.locator('#app [data-view="console"]')).toBeVisible()
  return problems
}

test('the console mounts and reaches the App through a bound call', async ({ page }, testInfo) => {
  const problems = await openConsole(page)

  // The screen read the status through the bridge.
  await expect(page.locator('.api-text')).toHaveText('API · 9099 · v1.1.0')
  await expect(page.locator('.brand-name')).toHaveText('Brimal')
  await expect(page).toHaveTitle('Brimal')
  await expect(page.locator('html')).toHaveAttribute('lang', 'zh-CN')

  // A bound call answers, with the harness's API address in place of the shipped one.
  const { status, given } = await page.evaluate(async () => ({
    status: await window.brimal!.App!.GetAppStatus!(),
    given: (window as unknown as { __brimalStandin: { apiAddress: string } }).__brimalStandin.apiAddress,
  }))
  expect(given).toMatch(/^http:\/\/127\.0\.0\.1:\d+$/)
  expect(status).toMatchObject({ apiAddress: given, version: '1.1.0' })
  expect(status).not.toHaveProperty('apiError')

  // The page told the shell it mounted the console.
  const runtimeCalls = await page.evaluate(
    () => (window as unknown as { __brimalStandin: { runtimeCalls: unknown[] } }).__brimalStandin.runtimeCalls,
  )
  expect(runtimeCalls).toContainEqual({ op: 'PageMounted', args: ['console'] })

  if (gateway) {
    expect(given).toBe(fakeApiAddress)
    expect(gateway.calls).toContainEqual({ object: 'App', method: 'GetAppStatus', args: [] })
  }
  if (real) {
    // The harness's own API port, and the page reaches it from its origin.
    expect(given).toBe(real.apiAddress)
    const health = await page.evaluate(async (address) => (await fetch(`${address}/health`)).json(), given)
    expect(health).toMatchObject({ ok: true, service: 'brimal', version: '1.1.0' })
    const devices = await page.evaluate(() => window.brimal!.App!.ListDevices!())
    expect(devices).toMatchObject([{ id: machineId, name: 'Line-A' }])
  }
  expect(problems).toEqual([])

  const shot = testInfo.outputPath('console.png')
  await page.screenshot({ path: shot })
  await testInfo.attach('console', { path: shot, contentType: 'image/png' })
})

test('a failed bound call rejects with the App error text', async ({ page, request }) => {
  test.skip(!gateway && !real, 'needs a back end started here')
  await openConsole(page)
  const failure = await page.evaluate(() =>
    window.brimal!.App!.RenameDevice!('A1B2', '').then(
      () => 'resolved',
      (error: unknown) => String(error),
    ),
  )
  if (gateway) {
    expect(failure).toBe('Error: 修改名称失败: 名称为空')
  } else {
    // The same text the gateway answers for the call.
    const reply = await request.post(`${baseURL}/call`, { data: { object: 'App', method: 'RenameDevice', args: ['A1B2', ''] } })
    const { error } = (await reply.json()) as { error: string }
    expect(error).toMatch(/^修改名称失败: /)
    expect(failure).toBe(`Error: ${error}`)
  }
  // An unknown method is refused by the gateway with its text.
  const unknown = await page.evaluate(() =>
    (window.brimal!.App as unknown as Record<string, () => Promise<unknown>>).NoSuchMethod().then(
      () => 'resolved',
      (error: unknown) => String(error),
    ),
  )
  expect(unknown).toMatch(/^Error: unknown method App\.NoSuchMethod$/)
})

test('an unhandled rejection after mount replaces the page with the failure text', async ({ page }, testInfo) => {
  await openConsole(page)
  await page.evaluate(() => {
    void Promise.reject(new Error('late failure'))
  })
  await expect(page.locator('#app')).toHaveText('Brimal 启动失败: Error: late failure')
  await page.screenshot({ path: testInfo.outputPath('startup-failure.png') })
})

test('events from the gateway reach a subscriber', async ({ page, request }) => {
  test.skip(!gateway && !real, 'needs a back end started here')
  await openConsole(page)
  await page.evaluate(() => {
    const w = window as unknown as { received: unknown[] }
    w.received = []
    window.brimal!.runtime!.EventsOn('camera:capture', (data) => w.received.push(data))
  })
  await page.evaluate(() => (window as unknown as { __brimalStandin: { eventsReady: Promise<void> } }).__brimalStandin.eventsReady)
  const received = () => page.evaluate(() => (window as unknown as { received: unknown[] }).received)
  if (gateway) {
    await expect.poll(() => gateway!.eventClients).toBe(1)
    const captureRequest = { requestId: 'capture-1-0', deviceId: 'A1B2', stationId: 3, home: false }
    gateway.emit('camera:capture', captureRequest)
    await expect.poll(received).toEqual([captureRequest])
    return
  }
  // A screenshot request to the harness's API becomes the App's event; the
  // console answers it (the machine has no camera bound), which ends the HTTP request.
  await expect(page.locator(`.machine-row[data-machine-id="${machineId}"]`)).toBeVisible()
  const reply = await request.get(`${real!.apiAddress}/${machineId}/2/capture`)
  expect(await reply.text()).toContain('此 Brimal 尚未绑定摄像头')
  const events = (await received()) as Array<Record<string, unknown>>
  expect(events).toHaveLength(1)
  expect(events[0]).toMatchObject({ deviceId: machineId, stationId: 2 })
  expect(events[0].requestId).toMatch(/^capture-\d+-\d+-[0-9a-f]{32}$/)
})
