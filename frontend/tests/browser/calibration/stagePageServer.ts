// Serves the page's modules as they stand (Vite dev server) for the stage's
// own test page.
import { dirname, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { type ViteDevServer, createServer } from 'vite'

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../../..')

export async function startStagePageServer(): Promise<{ url: (query?: string) => string; close: () => Promise<void> }> {
  const server: ViteDevServer = await createServer({ root, logLevel: 'error', server: { host: '127.0.0.1', port: 0, strictPort: false } })
  await server.listen()
  const base = server.resolvedUrls!.local[0].replace(/\/$/, '')
  return {
    url: (query = '') => `${base}/tests/browser/calibration/stagePage.html${query ? `?${query}` : ''}`,
    close: () => server.close(),
  }
}
