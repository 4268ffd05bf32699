// The browser set-up the browser tests share: Debian's chromium (never a
// downloaded browser) with WebGL on through SwiftShader and camera access
// granted without asking, served by Chromium's fake capture device; the page
// modules served as they stand by a Vite dev server; and Chromium's fake
// camera stored as a machine's bound camera.
import { type Browser, type Page, chromium, expect, test } from '@playwright/test'
import { dirname, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { type ViteDevServer, createServer } from 'vite'

export const chromiumPath = process.env.BRIMAL_CHROMIUM ?? '/usr/bin/chromium'

/** Chromium's flags; with a Y4M file the fake camera plays it instead of its own test picture. */
export function chromiumArgs(fakeVideoFile?: string): string[] {
  return [
    '--headless=new',
    '--no-sandbox',
    '--use-angle=swiftshader',
    '--enable-unsafe-swiftshader',
    '--use-fake-ui-for-media-stream',
    '--use-fake-device-for-media-stream',
    ...(fakeVideoFile ? [`--use-file-for-fake-video-capture=${fakeVideoFile}`] : []),
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ]
}

/** A browser of its own, for tests whose fake camera plays a scene file. */
export function launchChromium(fakeVideoFile?: string): Promise<Browser> {
  return chromium.launch({ executablePath: chromiumPath, args: chromiumArgs(fakeVideoFile) })
}

const frontendRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../..')

/**
 * Serves the page's modules by a Vite dev server for the tests of the calling
 * file (started before the first, closed after the last); the result gives
 * the server's address once it is up.
 */
export function serveFrontendModules(options: { hmr?: false } = {}): () => string {
  let server: ViteDevServer | undefined
  let baseURL = ''
  test.beforeAll(async () => {
    server = await createServer({
      root: frontendRoot,
      logLevel: 'error',
      server: { host: '127.0.0.1', port: 0, strictPort: false, ...options },
    })
    await server.listen()
    baseURL = server.resolvedUrls!.local[0].replace(/\/$/, '')
  })
  test.afterAll(async () => {
    await server?.close()
  })
  return () => baseURL
}

/**
 * Stores Chromium's fake camera as the machine's camera, the way the camera
 * picker binds it, with the given station crops; the page reads them at its
 * next load.
 */
export async function storeFakeCameraBinding(page: Page, machine: string, crops: Record<string, unknown>): Promise<void> {
  const input = await page.evaluate(async () => {
    const stream = await navigator.mediaDevices.getUserMedia({ video: true })
    stream.getTracks().forEach((t) => t.stop())
    const camera = (await navigator.mediaDevices.enumerateDevices()).find((d) => d.kind === 'videoinput')!
    return { deviceId: camera.deviceId, label: camera.label }
  })
  await page.evaluate(
    ({ machine, input, crops }) => {
      localStorage.setItem(
        'brimal-camera-config-v1',
        JSON.stringify({ [machine]: { camera: { id: input.deviceId, name: input.label, deviceId: input.deviceId }, cameraCrops: crops } }),
      )
    },
    { machine, input, crops },
  )
}

/**
 * A browser of its own whose fake camera plays `scene`, on the console served
 * at `consoleUrl`, with that camera stored as `machine`'s camera and the given
 * crops (read at a reload, once the machine is listed). Gives the browser, the
 * page and the local API's address the page uses.
 */
export async function openConsoleWithSceneCamera(
  consoleUrl: string,
  scene: string,
  viewport: { width: number; height: number },
  machine: string,
  crops: Record<string, unknown>,
): Promise<{ browser: Browser; page: Page; api: string }> {
  const browser = await launchChromium(scene)
  const page = await browser.newPage({ viewport, locale: 'zh-CN' })
  await page.goto(`${consoleUrl}/`)
  await expect(page.locator('#app [data-view="console"]')).toBeVisible()
  const api = await page.evaluate(() => (window as unknown as { __brimalStandin: { apiAddress: string } }).__brimalStandin.apiAddress)
  await storeFakeCameraBinding(page, machine, crops)
  await page.reload()
  await expect(page.locator(`.machine-row[data-machine-id="${machine}"]`)).toBeVisible()
  return { browser, page, api }
}
