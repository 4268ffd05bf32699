// The built page in Chromium with the stand-in bridge. By default it runs
// against a fake gateway started here; BRIMAL_GATEWAY_URL (for example
// http://127.0.0.1:PORT2 of brimal-harness --bridge) runs the same checks
// against the test server's real gateway and App.
import { expect, test, type Page } from '@playwright/test'
import { FakeGateway } from './fakeGateway'
import { FakeLocalApi } from './fakeLocalApi'

const realGateway = process.env.BRIMAL_GATEWAY_URL
// The address the stand-in hands the page in place of the shipped one.
let fakeApiAddress: string
let api: FakeLocalApi | undefined

let gateway: FakeGateway | undefined
let baseURL: string

test.beforeAll(async () => {
  if (realGateway) {
    baseURL = realGateway.replace(/\/$/, '')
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
  expect(problems).toEqual([])

  const shot = testInfo.outputPath('console.png')
  await page.screenshot({ path: shot })
  await testInfo.attach('console', { path: shot, contentType: 'image/png' })
})

test('a failed bound call rejects with the App error text', async ({ page }) => {
  test.skip(!gateway, 'the real App has no fixed failing call without a machine')
  await openConsole(page)
  const failure = await page.evaluate(() =>
    window.brimal!.App!.RenameDevice!('A1B2', '').then(
      () => 'resolved',
      (error: unknown) => String(error),
    ),
  )
  expect(failure).toBe('Error: 修改名称失败: 名称为空')
})

test('an unhandled rejection after mount replaces the page with the failure text', async ({ page }, testInfo) => {
  await openConsole(page)
  await page.evaluate(() => {
    void Promise.reject(new Error('late failure'))
  })
  await expect(page.locator('#app')).toHaveText('Brimal 启动失败: Error: late failure')
  await page.screenshot({ path: testInfo.outputPath('startup-failure.png') })
})

test('events from the gateway reach a subscriber', async ({ page }) => {
  test.skip(!gateway, 'the real App emits events only for a screenshot request')
  await openConsole(page)
  await page.evaluate(() => {
    const w = window as unknown as { received: unknown[] }
    w.received = []
    window.brimal!.runtime!.EventsOn('camera:capture', (data) => w.received.push(data))
  })
  await page.evaluate(() => (window as unknown as { __brimalStandin: { eventsReady: Promise<void> } }).__brimalStandin.eventsReady)
  await expect.poll(() => gateway!.eventClients).toBe(1)
  const request = { requestId: 'capture-1-0', deviceId: 'A1B2', stationId: 3, home: false }
  gateway!.emit('camera:capture', request)
  await expect.poll(() => page.evaluate(() => (window as unknown as { received: unknown[] }).received)).toEqual([request])
})
