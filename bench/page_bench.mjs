// What the page benchmarks share: the repository's paths, and the page's
// modules served as they stand by a Vite dev server to Debian's chromium
// (SwiftShader WebGL, camera access granted and served by Chromium's fake
// capture device). Vite and Playwright come from frontend/node_modules.
import { createRequire } from 'node:module'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'

export const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..')
export const frontend = join(repo, 'frontend')

/**
 * Starts the dev server (with `serverOptions` added to its own) and the
 * browser. `pageURL` is the server's address with a trailing slash; `close`
 * ends both.
 */
export async function openPageBench(serverOptions = {}) {
  const require = createRequire(join(frontend, 'package.json'))
  const { chromium } = require('playwright-core')
  const vite = await import(pathToFileURL(join(frontend, 'node_modules/vite/dist/node/index.js')).href)
  const server = await vite.createServer({ root: frontend, logLevel: 'error', server: { host: '127.0.0.1', port: 0, ...serverOptions } })
  await server.listen()
  const browser = await chromium.launch({
    executablePath: process.env.BRIMAL_CHROMIUM ?? '/usr/bin/chromium',
    args: ['--headless=new', '--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader',
      '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'],
  })
  return {
    browser,
    pageURL: server.resolvedUrls.local[0],
    async close() {
      await browser.close()
      await server.close()
    },
  }
}
