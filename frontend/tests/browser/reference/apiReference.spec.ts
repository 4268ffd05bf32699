// The API reference panel in Chromium, opened from the console (fake back end
// by default, the real App with BRIMAL_BACKEND=real, see backends.ts).
import { expect, test } from '@playwright/test'
import { startBackend } from '../backends'

test('the panel opens from the console, follows the tabs and copies its examples', async ({ page, context }, testInfo) => {
  const backend = await startBackend([{ id: 'BR1A2B3C', name: 'Line-A', stations: [2, 3] }])
  try {
    const problems: string[] = []
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`))
    page.on('console', (message) => {
      if (message.type() === 'error') problems.push(`console error: ${message.text()}`)
    })
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: backend.url })
    await page.goto(`${backend.url}/`)
    await expect(page.locator('.machine-row[data-machine-id="BR1A2B3C"]')).toBeVisible()

    await page.getByRole('button', { name: 'API 调用' }).click()
    const panel = page.locator('[data-view="api-reference"]')
    await expect(panel).toBeVisible()
    await expect(panel.locator('h1')).toHaveText('API 调用')
    const apiAddress = (await panel.locator('.endpoint .address').textContent())!.trim()
    expect(apiAddress).toMatch(/^http:\/\/127\.0\.0\.1:\d+$/)
    // The address, a blank, "v" and the version.
    expect(await panel.locator('.endpoint').textContent()).toBe(`${apiAddress} v1.1.0`)

    const clickCode = panel.locator('[data-command="click"] pre')
    await expect(clickCode).toContainText('brimal_id = "BR1A2B3C"\nstation_id = 2')
    await expect(clickCode).toContainText('response = requests.post(url, json=data)')

    const shot = testInfo.outputPath('api-reference.png')
    await page.screenshot({ path: shot })
    await testInfo.attach('api-reference', { path: shot, contentType: 'image/png' })

    // Language and method change every HTTP form.
    await panel.getByRole('tablist', { name: '编程语言' }).getByRole('tab', { name: 'curl' }).click()
    await panel.getByRole('tablist', { name: 'HTTP 方法' }).getByRole('tab', { name: 'GET 查询参数' }).click()
    await expect(clickCode).toContainText(`curl "${apiAddress}/BR1A2B3C/2/click?x=540&y=1200&dur=20&queue_timeout=0"`)
    await expect(panel.getByRole('tablist', { name: '编程语言' }).getByRole('tab', { name: 'curl' })).toHaveAttribute('aria-selected', 'true')

    // The function form of one command only.
    await panel.getByRole('tablist', { name: 'slide 调用方式' }).getByRole('tab', { name: '函数封装' }).click()
    await expect(panel.locator('[data-command="slide"] pre')).toContainText('api_slide() {')
    await expect(clickCode).not.toContainText('api_click() {')

    // Copy puts the shown text on the clipboard and marks the button.
    const copy = panel.getByRole('button', { name: '复制 slide 示例' })
    await copy.click()
    await expect(copy.locator('.lucide-check')).toBeVisible()
    const shown = await panel.locator('[data-command="slide"] pre').textContent()
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(shown)
    await expect(copy.locator('.lucide-check')).toHaveCount(0)

    await panel.getByRole('button', { name: '复制 工位无损原图流 示例' }).click()
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(
      `curl --fail-with-body "${apiAddress}/BR1A2B3C/2/stream.mjpeg?mode=rectified&format=png&native=1&fps=20" -o stream.mjpeg`,
    )

    const shot2 = testInfo.outputPath('api-reference-curl.png')
    await page.screenshot({ path: shot2 })
    await testInfo.attach('api-reference-curl', { path: shot2, contentType: 'image/png' })

    // Back to the console; opening again starts afresh.
    await panel.getByRole('button', { name: '返回' }).click()
    await expect(panel).toHaveCount(0)
    await page.getByRole('button', { name: 'API 调用' }).click()
    await expect(panel.getByRole('tablist', { name: '编程语言' }).getByRole('tab', { name: 'Python' })).toHaveAttribute('aria-selected', 'true')
    await expect(clickCode).toContainText('requests.post')
    expect(problems).toEqual([])
  } finally {
    await backend.stop()
  }
})

test('a link of the navigation shows its heading below the language bar', async ({ page }, testInfo) => {
  const backend = await startBackend([{ id: 'BR1A2B3C', name: 'Line-A', stations: [2, 3] }])
  try {
    await page.setViewportSize({ width: 1280, height: 720 })
    await page.goto(`${backend.url}/`)
    await page.getByRole('button', { name: 'API 调用' }).click()
    const panel = page.locator('[data-view="api-reference"]')
    const bar = panel.locator('.reference-content > .options')
    await expect(bar).toBeVisible()
    const targets = await panel.locator('.reference-nav a').evaluateAll((links) => links.map((a) => a.getAttribute('href')!.slice(1)))
    expect(targets.length).toBeGreaterThan(5)
    // Every link, last to first: each scrolls up to its heading.
    for (const target of targets.reverse()) {
      await panel.locator(`.reference-nav a[href="#${target}"]`).click()
      const heading = panel.locator(`#${target}`).locator('h2, h3').first()
      // Scrolling may be smooth: wait until it stands still.
      let last = Number.NaN
      await expect
        .poll(async () => {
          const top = (await heading.boundingBox())!.y
          const settled = top === last
          last = top
          return settled
        })
        .toBe(true)
      const barBox = (await bar.boundingBox())!
      const headingBox = (await heading.boundingBox())!
      expect(headingBox.y, target).toBeGreaterThanOrEqual(barBox.y + barBox.height)
      expect(headingBox.y + headingBox.height, target).toBeLessThanOrEqual(720)
    }
    const shot = testInfo.outputPath('api-reference-link.png')
    await page.screenshot({ path: shot })
    await testInfo.attach('api-reference-link', { path: shot, contentType: 'image/png' })
  } finally {
    await backend.stop()
  }
})
