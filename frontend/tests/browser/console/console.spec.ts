// The console's main screen in Chromium, opened from a bridge gateway: the
// fake one by default, the test server's real App with simulated machines
// with BRIMAL_BACKEND=real (see backends.ts).
import { test as base, expect, type Locator, type Page, type Request, type Route } from '@playwright/test'
import { type Backend, type BackendOptions, type MachineSpec, backendKind, startBackend } from '../backends'

const test = base.extend<{ launch: (machines: MachineSpec[], options?: BackendOptions) => Promise<Backend> }>({
  launch: async ({}, use) => {
    const started: Backend[] = []
    await use(async (machines, options) => {
      const backend = await startBackend(machines, options)
      started.push(backend)
      return backend
    })
    for (const backend of started) await backend.stop()
  },
})

const lineA: MachineSpec = { id: 'BR1A2B3C', name: 'Line-A', stations: [1, 2, 3] }
const lineB: MachineSpec = { id: 'BR9F8E7D', name: 'Line-B', stations: [1, 2] }

// Page errors and console errors fail the test that collected them.
async function openConsole(page: Page, backend: Backend): Promise<string[]> {
  const problems: string[] = []
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`))
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console error: ${message.text()}`)
  })
  await page.goto(`${backend.url}/`)
  await expect(page.locator('#app [data-view="console"]')).toBeVisible()
  return problems
}

/** Stores the simulated camera as BR1A2B3C's camera (with the given crops), read when the page loads. */
async function bindSimulatedCamera(page: Page, crops?: Record<string, unknown>): Promise<void> {
  await page.addInitScript((crops) => {
    localStorage.setItem(
      'brimal-camera-config-v1',
      JSON.stringify({ BR1A2B3C: { camera: { id: 'usb-camera-demo', name: '模拟摄像头', deviceId: 'simulation', simulated: true }, cameraCrops: crops } }),
    )
  }, crops)
}

function row(page: Page, machineId: string): Locator {
  return page.locator(`.machine-row[data-machine-id="${machineId}"]`)
}

async function keepScreenshot(page: Page, testInfo: import('@playwright/test').TestInfo, name: string): Promise<void> {
  const path = testInfo.outputPath(`${name}.png`)
  await page.screenshot({ path })
  await testInfo.attach(name, { path, contentType: 'image/png' })
}

/** The bound method a gateway request calls. */
function boundCall(route: Route | Request): string {
  const request = 'request' in route ? route.request() : route
  return (request.postDataJSON() as { method?: string } | null)?.method ?? ''
}

/** Resolves once the page has had the answer of the next call of `method`. */
function answered(page: Page, method: string): Promise<unknown> {
  return page.waitForResponse((response) => response.url().endsWith('/call') && boundCall(response.request()) === method)
}

test.describe(`console main screen (${backendKind} back end)`, () => {
  test('a simulated machine appears in the list with its stations', async ({ page, launch }, testInfo) => {
    const backend = await launch([lineA])
    const problems = await openConsole(page, backend)

    await expect(row(page, 'BR1A2B3C')).toBeVisible()
    await expect(row(page, 'BR1A2B3C').locator('.machine-name')).toHaveText('Line-A')
    await expect(row(page, 'BR1A2B3C').locator('.machine-id')).toHaveText('BR1A2B3C')
    await expect(row(page, 'BR1A2B3C')).toHaveClass(/selected/)
    await expect(page.locator('.list-label')).toContainText('USB 设备')
    await expect(page.locator('.list-label .count')).toHaveText('1')

    const workspace = page.locator('.workspace')
    await expect(workspace.locator('.eyebrow')).toHaveText('当前机器')
    await expect(workspace.locator('h1')).toHaveText('Line-A')
    await expect(workspace.locator('.machine-meta')).toHaveText(/^BR1A2B3C · \/\S+$/)
    await expect(workspace.locator('.section-head')).toHaveText(/已校准工位\s*3 个工位可通过 API 调用/)
    await expect(page.locator('.station-table th')).toHaveText(['工位', '分辨率', '校准状态', '摄像头'])
    await expect(page.locator('.station-name')).toHaveText(['工位 1', '工位 2', '工位 3'])
    await expect(page.locator('.resolution')).toHaveText(['1080x2400', '1080x2400', '1080x2400'])
    // No camera yet: no preview buttons, and calibration waits for a binding.
    await expect(page.getByRole('button', { name: '实时预览', exact: true })).toHaveCount(0)
    await expect(page.getByRole('button', { name: '摄像头裁剪' }).first()).toBeDisabled()
    await expect(page.getByRole('button', { name: '摄像头裁剪' }).first()).toHaveAttribute('title', '请先绑定摄像头')
    await expect(page.getByRole('button', { name: '所有工位实时预览' })).toBeDisabled()
    await expect(page.locator('.api-text')).toHaveText('API · 9099 · v1.1.0')
    await expect(page.locator('.api-status')).not.toHaveClass(/failed/)

    await keepScreenshot(page, testInfo, 'console')
    expect(problems).toEqual([])
  })

  test('renaming reaches the machine and shows the new name', async ({ page, launch }, testInfo) => {
    const backend = await launch([lineA])
    const problems = await openConsole(page, backend)

    await row(page, 'BR1A2B3C').click({ button: 'right' })
    await page.getByRole('menuitem', { name: '修改设备名称' }).click()
    const dialog = page.getByRole('dialog', { name: '修改设备名称' })
    const field = dialog.getByLabel('名称')
    await expect(field).toHaveValue('Line-A')
    await expect(field).toBeFocused()

    // A name of blanks only is sent empty; the refusal stays under the field.
    await field.fill('   ')
    await dialog.getByRole('button', { name: '保存' }).click()
    await expect(dialog.locator('.dialog-error')).toHaveText(/^修改名称失败: /)
    await expect(dialog).toBeVisible()

    await field.fill('Bench-7')
    await field.press('Enter')
    await expect(dialog).toBeHidden()
    await expect(row(page, 'BR1A2B3C').locator('.machine-name')).toHaveText('Bench-7')
    await expect(page.locator('.workspace h1')).toHaveText('Bench-7')
    await expect.poll(() => backend.lines('BR1A2B3C')).toContain('NAME SET Bench-7')
    await keepScreenshot(page, testInfo, 'renamed')
    expect(problems).toEqual([])
  })

  test('the context menu stays inside the window and the rename dialog closes without sending', async ({ page, launch }) => {
    const backend = await launch([lineA])
    const problems = await openConsole(page, backend)
    const menu = page.getByRole('menu')

    // Opened at the window's bottom-right corner, the menu sits 190 px from the right and 70 px from the bottom.
    await row(page, 'BR1A2B3C').evaluate((el) =>
      el.dispatchEvent(new MouseEvent('contextmenu', { clientX: 1239, clientY: 779, button: 2, bubbles: true, cancelable: true })),
    )
    await expect(menu).toHaveCSS('left', '1050px')
    await expect(menu).toHaveCSS('top', '710px')
    // 178 px as drawn, its padding and border included.
    expect((await menu.boundingBox())!.width).toBe(178)
    // Any press elsewhere closes it.
    await page.locator('.workspace h1').click()
    await expect(menu).toBeHidden()

    const dialog = page.getByRole('dialog', { name: '修改设备名称' })
    const closers = [
      () => dialog.getByRole('button', { name: '取消' }).click(),
      () => dialog.getByRole('button', { name: '关闭' }).click(),
      () => page.mouse.click(5, 5),
    ]
    for (const close of closers) {
      await row(page, 'BR1A2B3C').click({ button: 'right' })
      await page.getByRole('menuitem', { name: '修改设备名称' }).click()
      await dialog.getByLabel('名称').fill('Other')
      await close()
      await expect(dialog).toBeHidden()
    }
    expect(backend.lines('BR1A2B3C').filter((l) => l.startsWith('NAME SET'))).toEqual([])
    await expect(row(page, 'BR1A2B3C').locator('.machine-name')).toHaveText('Line-A')
    expect(problems).toEqual([])
  })

  test('homing asks first, then sends the home line', async ({ page, launch }, testInfo) => {
    const backend = await launch([lineA])
    const problems = await openConsole(page, backend)
    await expect(row(page, 'BR1A2B3C')).toBeVisible()

    await page.getByRole('button', { name: '归零', exact: true }).click()
    const dialog = page.getByRole('dialog', { name: '整机归零' })
    await expect(dialog.locator('.warning')).toHaveText('Line-A 将沿限位方向移动 XY 机构。请先确认行程内没有障碍物。')
    await keepScreenshot(page, testInfo, 'homing-dialog')
    expect(backend.lines('BR1A2B3C')).not.toContain('STATION 0 HOME')

    await dialog.getByRole('button', { name: '开始归零' }).click()
    const done = page.getByRole('dialog', { name: '归零完成' })
    await expect(done.locator('.success')).toHaveText('Line-A 已完成整机归零。')
    await expect.poll(() => backend.lines('BR1A2B3C')).toContain('STATION 0 HOME')
    await done.getByRole('button', { name: '完成' }).click()
    await expect(done).toBeHidden()
    expect(problems).toEqual([])
  })

  test('a machine that vanishes leaves the list and the selection', async ({ page, launch }) => {
    const backend = await launch([lineA, lineB])
    const problems = await openConsole(page, backend)
    await expect(page.locator('.machine-row')).toHaveCount(2)
    await row(page, 'BR9F8E7D').click()
    await expect(page.locator('.workspace h1')).toHaveText('Line-B')

    await backend.unplug('BR9F8E7D')
    await expect(row(page, 'BR9F8E7D')).toHaveCount(0, { timeout: 20_000 })
    await expect(row(page, 'BR1A2B3C')).toHaveClass(/selected/)
    await expect(page.locator('.workspace h1')).toHaveText('Line-A')

    await backend.unplug('BR1A2B3C')
    await expect(page.locator('.machine-row')).toHaveCount(0, { timeout: 20_000 })
    await expect(page.locator('.list-empty')).toHaveText(/未发现 Brimal\s*连接 USB 后会自动显示/)
    await expect(page.locator('.empty-workspace')).toHaveText(/连接一台 Brimal\s*软件会自动识别通过 USB 接入的机器/)
    expect(problems).toEqual([])
  })

  test('an API that failed to start shows "API 启动失败"', async ({ page, launch }, testInfo) => {
    const backend = await launch([lineA], { apiPortTaken: true })
    const problems = await openConsole(page, backend)
    await expect(page.locator('.api-text')).toHaveText('API 启动失败')
    await expect(page.locator('.api-status')).toHaveClass(/failed/)
    // The machines are still served.
    await expect(row(page, 'BR1A2B3C')).toBeVisible()
    await keepScreenshot(page, testInfo, 'api-failed')
    expect(problems).toEqual([])
  })

  test('binding a camera lists the video inputs, then the simulated camera, and keeps the binding', async ({ page, launch }, testInfo) => {
    const backend = await launch([lineA])
    const problems = await openConsole(page, backend)
    await page.getByRole('button', { name: '绑定摄像头' }).click()
    const picker = page.getByRole('dialog', { name: '绑定摄像头' })
    await expect(picker.getByText('USB 视频设备')).toBeVisible()
    await expect(picker.getByText('摄像头会绑定到当前 Brimal 机器，各工位可分别设置裁剪区域。')).toBeVisible()
    const names = picker.locator('.choice-name')
    await expect(names.last()).toHaveText('模拟摄像头')
    // Chromium's fake capture device comes first.
    await expect(names).toHaveCount(2)
    await expect(picker.locator('.camera-choice small')).toHaveText(['系统视频输入设备', '仅用于界面演练'])
    await keepScreenshot(page, testInfo, 'camera-picker')

    await names.last().click()
    await expect(picker).toBeHidden()
    const bound = page.getByRole('button', { name: '已绑定 · 模拟摄像头' })
    await expect(bound).toHaveAttribute('title', '模拟摄像头')
    await expect(page.getByRole('button', { name: '摄像头裁剪' }).first()).toBeEnabled()
    await expect(page.getByRole('button', { name: '摄像头裁剪' }).first()).toHaveAttribute('title', '归零后进入摄像头工位裁剪')

    const stored = await page.evaluate(() => localStorage.getItem('brimal-camera-config-v1'))
    expect(JSON.parse(stored!)).toEqual({
      BR1A2B3C: { camera: { id: 'usb-camera-demo', name: '模拟摄像头', deviceId: 'simulation', simulated: true }, cameraCrops: {} },
    })

    // The binding comes from page storage at the next load too.
    await page.reload()
    await expect(page.getByRole('button', { name: '已绑定 · 模拟摄像头' })).toBeVisible()
    await page.getByRole('button', { name: '已绑定 · 模拟摄像头' }).click()
    await expect(picker.locator('.camera-choice').last().getByLabel('已绑定')).toBeVisible()
    expect(problems).toEqual([])
  })

  test('the calibration button homes the machine first, then opens the calibration view', async ({ page, launch }) => {
    const backend = await launch([lineA])
    await bindSimulatedCamera(page)
    const problems = await openConsole(page, backend)
    await page.locator('tr[data-station="2"]').getByRole('button', { name: '摄像头裁剪' }).click()
    const dialog = page.getByRole('dialog', { name: '整机归零' })
    await dialog.getByRole('button', { name: '确认并归零' }).click()
    await expect(dialog).toBeHidden()
    const view = page.locator('[data-view="calibration"]')
    await expect(view).toContainText('Line-A · 工位 2')
    await expect.poll(() => backend.lines('BR1A2B3C')).toContain('STATION 0 HOME')
    await view.getByRole('button', { name: '返回设备' }).click()
    await expect(view).toBeHidden()
    expect(problems).toEqual([])
  })
  test('the sidebar is 286 px wide as drawn, 240 px in a window at most 900 px wide', async ({ page, launch }) => {
    const backend = await launch([lineA])
    const problems = await openConsole(page, backend)
    for (const [windowWidth, drawn] of [[1240, 286], [900, 240], [901, 286]]) {
      await page.setViewportSize({ width: windowWidth, height: 780 })
      await expect.poll(async () => (await page.locator('.sidebar').boundingBox())!.width).toBe(drawn)
      expect((await page.locator('.workspace').boundingBox())!.x).toBe(drawn)
    }
    expect(problems).toEqual([])
  })

  test('the refresh button stays disabled until its own rescan has ended', async ({ page, launch }) => {
    const backend = await launch([lineA])
    let rescans = 0
    let release!: () => void
    const held = new Promise<void>((resolve) => (release = resolve))
    // Every rescan after the first load is answered only once the test lets it.
    await page.route('**/call', async (route) => {
      if (boundCall(route) !== 'RefreshDevices' || ++rescans === 1) return route.continue()
      const response = await route.fetch()
      await held
      await route.fulfill({ response })
    })
    const problems = await openConsole(page, backend)
    await expect(row(page, 'BR1A2B3C')).toBeVisible()
    const refresh = page.getByRole('button', { name: '刷新设备' })
    await expect(refresh).toBeEnabled()

    await refresh.click()
    await expect(refresh).toBeDisabled()
    // Polls answered meanwhile leave it disabled, and a click starts nothing.
    await answered(page, 'ListDevices')
    await answered(page, 'ListDevices')
    await expect(refresh).toBeDisabled()
    await refresh.click({ force: true, timeout: 1000 }).catch(() => {})
    expect(rescans).toBe(2)

    const refreshed = answered(page, 'RefreshDevices')
    release()
    await refreshed
    await expect(refresh).toBeEnabled()
    await expect(row(page, 'BR1A2B3C')).toBeVisible()
    expect(rescans).toBe(2)
    expect(problems).toEqual([])
  })

  test('a failed poll keeps the list, and the next poll lists again', async ({ page, launch }) => {
    const backend = await launch([lineA, lineB])
    let failNext = false
    let failed = 0
    let listedAfter = 0
    await page.route('**/call', async (route) => {
      if (boundCall(route) !== 'ListDevices') return route.continue()
      if (failNext) {
        failNext = false
        failed++
        return route.fulfill({ json: { error: '设备列表读取失败' } })
      }
      await route.fulfill({ response: await route.fetch() })
      if (failed > 0) listedAfter++
    })
    const problems = await openConsole(page, backend)
    await expect(page.locator('.machine-row')).toHaveCount(2)
    await row(page, 'BR9F8E7D').click()

    failNext = true
    await expect.poll(() => failed).toBe(1)
    await expect.poll(() => listedAfter).toBeGreaterThan(0)
    await expect(page.locator('#app [data-view="console"]')).toBeVisible()
    await expect(page.locator('.machine-row')).toHaveCount(2)
    await expect(row(page, 'BR9F8E7D')).toHaveClass(/selected/)

    // Later polls still follow the machines.
    await backend.unplug('BR9F8E7D')
    await expect(row(page, 'BR9F8E7D')).toHaveCount(0, { timeout: 20_000 })
    await expect(row(page, 'BR1A2B3C')).toHaveClass(/selected/)
    expect(failed).toBe(1)
    expect(problems).toEqual([])
  })

  test('the calibration view stays mounted, hidden, while its machine is missing from a poll', async ({ page, launch }) => {
    const backend = await launch([lineA])
    let dropNext = false
    let dropped = 0
    await page.route('**/call', async (route) => {
      if (boundCall(route) !== 'ListDevices' || !dropNext) return route.continue()
      dropNext = false
      dropped++
      const response = await route.fetch()
      const reply = (await response.json()) as { result: Array<{ id: string }> }
      await route.fulfill({ response, json: { result: reply.result.filter((m) => m.id !== 'BR1A2B3C') } })
    })
    await bindSimulatedCamera(page)
    const problems = await openConsole(page, backend)
    await page.locator('tr[data-station="2"]').getByRole('button', { name: '摄像头裁剪' }).click()
    await page.getByRole('dialog', { name: '整机归零' }).getByRole('button', { name: '确认并归零' }).click()
    const view = page.locator('[data-view="calibration"]')
    await expect(view).toBeVisible()
    // Stands for the operator's unsaved edits: gone if the view is made anew.
    await view.evaluate((element) => element.setAttribute('data-test-mark', 'kept'))

    const missing = answered(page, 'ListDevices')
    dropNext = true
    await missing
    expect(dropped).toBe(1)
    await expect(view).toBeHidden()
    await expect(page.locator('.machine-row')).toHaveCount(0)

    await expect(view).toBeVisible()
    await expect(view).toContainText('Line-A · 工位 2')
    await expect(view).toHaveAttribute('data-test-mark', 'kept')
    expect(problems).toEqual([])
  })
})

test.describe('console main screen with scripted answers (fake back end)', () => {
  test.skip(backendKind !== 'fake', 'needs the fake App')

  const storedCrop = (outputWidth: number, outputHeight: number) => ({
    points: [
      { x: 10, y: 10 },
      { x: 90, y: 10 },
      { x: 90, y: 190 },
      { x: 10, y: 190 },
    ],
    outputWidth,
    outputHeight,
    sourceWidth: 1920,
    sourceHeight: 1080,
    coordinateSpace: 'source-pixels',
  })

  test('previews open at the crop size or the resolution, in station order', async ({ page, launch }, testInfo) => {
    const backend = await launch([{ id: 'BR1A2B3C', name: 'Line-A', stations: [1, 2, 3] }])
    await bindSimulatedCamera(page, { '3': storedCrop(720, 1600), '1': storedCrop(0, 0) })
    const problems = await openConsole(page, backend)

    await expect(page.getByRole('button', { name: '实时预览', exact: true })).toHaveCount(2)
    await expect(page.locator('tr[data-station="1"]').getByRole('button', { name: '区域已设置' })).toBeVisible()
    await expect(page.locator('tr[data-station="2"]').getByRole('button', { name: '摄像头裁剪' })).toBeVisible()
    await keepScreenshot(page, testInfo, 'stations-with-crops')

    await page.locator('tr[data-station="3"]').getByRole('button', { name: '实时预览', exact: true }).click()
    await page.locator('tr[data-station="1"]').getByRole('button', { name: '实时预览', exact: true }).click()
    await page.getByRole('button', { name: '所有工位实时预览' }).click()
    await expect.poll(() => backend.fake!.previewLaunches.length).toBe(3)
    expect(backend.fake!.previewLaunches).toEqual([
      { method: 'OpenStationPreview', args: ['BR1A2B3C', 3, 720, 1600] },
      { method: 'OpenStationPreview', args: ['BR1A2B3C', 1, 1080, 2400] },
      {
        method: 'OpenAllStationPreviews',
        args: [
          'BR1A2B3C',
          [
            { id: 1, width: 1080, height: 2400 },
            { id: 3, width: 720, height: 1600 },
          ],
        ],
      },
    ])
    await expect(page.locator('.preview-error')).toHaveCount(0)
    expect(problems).toEqual([])
  })

  test('machine names and camera labels are shown as text, never as markup', async ({ page, launch }) => {
    const markup = '<img src=x onerror="window.__injected=1">'
    const backend = await launch([{ id: 'BR1A2B3C', name: 'plain' }])
    backend.fake!.plug({ id: 'BR00000<B>', name: markup })
    await page.addInitScript((label) => {
      localStorage.setItem('brimal-camera-config-v1', JSON.stringify({ BR1A2B3C: { camera: { id: 'x', name: label, deviceId: 'x' } } }))
    }, markup)
    await openConsole(page, backend)
    await expect(page.locator('.machine-name').filter({ hasText: markup })).toHaveCount(1)
    await expect(page.locator('.machine-id').filter({ hasText: 'BR00000<B>' })).toHaveCount(1)
    await row(page, 'BR1A2B3C').click()
    await expect(page.getByRole('button', { name: `已绑定 · ${markup}` })).toBeVisible()
    expect(await page.locator('.console-root img').count()).toBe(0)
    expect(await page.evaluate(() => (window as unknown as { __injected?: number }).__injected)).toBeUndefined()
  })

  test('a screenshot request for a machine without a camera is answered at once with the reason', async ({ page, launch }) => {
    const backend = await launch([lineA])
    await openConsole(page, backend)
    await expect(row(page, 'BR1A2B3C')).toBeVisible()
    await page.evaluate(() => (window as unknown as { __brimalStandin: { eventsReady: Promise<void> } }).__brimalStandin.eventsReady)
    backend.emit!('camera:capture', { requestId: 'capture-1-0', deviceId: 'BR1A2B3C', stationId: 1, useCurrentPreview: false })
    await expect.poll(() => backend.fake!.captureAnswers).toEqual([['capture-1-0', '', '此 Brimal 尚未绑定摄像头']])
  })
})
