// The preview windows' page in Chromium against the real local API:
// brimal-harness (from BRIMAL_BUILD_DIR, default build/test) on a loopback
// port, a stream poster feeding it, and the built page served with the
// stand-in bridge binding `PreviewApp` or `PreviewWallApp`.
import { type ChildProcess, spawn } from 'node:child_process'
import { existsSync } from 'node:fs'
import { createServer } from 'node:net'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { FakeGateway } from '../fakeGateway'

const repo = resolve(fileURLToPath(new URL('../../../..', import.meta.url)))
export const harnessPath = join(repo, process.env.BRIMAL_BUILD_DIR ?? 'build/test', 'tests/harness/brimal-harness')
export const harnessBuilt = existsSync(harnessPath)

/** A free loopback port (taken, then given back). */
export async function freePort(): Promise<number> {
  const server = createServer()
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done))
  const port = (server.address() as { port: number }).port
  await new Promise<void>((done) => server.close(() => done()))
  return port
}

export interface Harness {
  /** Ends it: SIGTERM, its graceful shut-down; SIGKILL, a crash. */
  stop(signal?: NodeJS.Signals): Promise<void>
}

/** brimal-harness listening on `port`, once it says so. */
export async function startHarness(port: number, firstFrameTimeout = 2): Promise<Harness> {
  const child: ChildProcess = spawn(
    harnessPath,
    ['--listen', `127.0.0.1:${port}`, '--serial', '/dev/null', '--first-frame-timeout', String(firstFrameTimeout), '--shutdown-grace', '1'],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  )
  let stderr = ''
  child.stderr!.on('data', (chunk) => (stderr += String(chunk)))
  await new Promise<void>((done, fail) => {
    let out = ''
    child.stdout!.on('data', (chunk) => {
      out += String(chunk)
      if (out.includes('listening on')) done()
    })
    child.once('exit', (code) => fail(new Error(`brimal-harness exited ${code}: ${stderr}`)))
  })
  return {
    stop: (signal = 'SIGTERM') =>
      new Promise<void>((done) => {
        if (child.exitCode !== null || child.signalCode !== null) return done()
        child.once('exit', () => done())
        child.kill(signal)
      }),
  }
}

/** The built page with the stand-in binding one preview object that answers `config`. */
export async function startPreviewPage(object: 'PreviewApp' | 'PreviewWallApp', config: object, apiAddress: string): Promise<{ url: string; stop(): Promise<void> }> {
  const method = object === 'PreviewApp' ? 'GetPreviewConfig' : 'GetPreviewWallConfig'
  const gateway = new FakeGateway({ [`${object}.${method}`]: () => config }, apiAddress, object)
  const url = await gateway.start()
  return { url, stop: () => gateway.stop() }
}
