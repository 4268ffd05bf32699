// The back ends the console's browser tests run against, behind one shape:
//
// - "fake" (default): the fake gateway with a fake App holding fake machines;
// - "real" (BRIMAL_BACKEND=real): simulated machines (brimal-sim) behind the
//   headless test server's real App and bridge gateway (brimal-harness
//   --bridge), both taken from BRIMAL_BUILD_DIR or build/test; the gateway
//   serves frontend/dist (or BRIMAL_PAGE_DIR).
//
// A test asks for machines by id, name and stations, and reads back the
// machine lines each one received.
import { type ChildProcess, spawn } from 'node:child_process'
import { existsSync } from 'node:fs'
import { type Server, createServer } from 'node:net'
import { join, resolve } from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import { FakeApp } from './fakeApp'
import { FakeGateway } from './fakeGateway'
import { FakeLocalApi } from './fakeLocalApi'

export interface MachineSpec {
  id: string
  name: string
  stations?: number[]
}

export interface BackendOptions {
  /** Start the API on a port that is already taken, so the App reports apiError. */
  apiPortTaken?: boolean
  /** Where the headless save dialog puts saved files (real back end; without it every save is cancelled). */
  saveDir?: string
}

export interface Backend {
  /** Where the gateway serves the console page. */
  readonly url: string
  /** The API address the stand-in hands the page: the harness's real API port on the real back end. */
  readonly apiAddress: string
  readonly kind: 'fake' | 'real'
  /** The machine lines the machine received so far. */
  lines(machineId: string): string[]
  /** The machine goes away (unplugged, or its simulator ends). */
  unplug(machineId: string): Promise<void>
  stop(): Promise<void>
  /** The fake App, for checks that need its scripted answers (fake back end only). */
  readonly fake?: FakeApp
  /** Sends an event to the page (fake back end only). */
  emit?(name: string, value: unknown): void
}

export const backendKind: 'fake' | 'real' = process.env.BRIMAL_BACKEND === 'real' ? 'real' : 'fake'

export async function startBackend(machines: MachineSpec[], options: BackendOptions = {}): Promise<Backend> {
  return backendKind === 'real' ? startReal(machines, options) : startFake(machines, options)
}

async function startFake(machines: MachineSpec[], options: BackendOptions): Promise<Backend> {
  const app = new FakeApp({
    apiError: options.apiPortTaken ? 'listen tcp 127.0.0.1:9099: bind: address already in use' : undefined,
  })
  for (const m of machines) app.plug({ id: m.id, name: m.name, stations: m.stations?.map((id) => ({ id })) })
  // The stand-in hands the page this address in place of the shipped one.
  const api = new FakeLocalApi()
  const apiAddress = await api.start()
  const gateway = new FakeGateway(app.methods(), apiAddress)
  const url = await gateway.start()
  return {
    url,
    apiAddress,
    kind: 'fake',
    fake: app,
    emit: (name, value) => gateway.emit(name, value),
    lines: (id) => app.lines(id),
    unplug: async (id) => app.unplug(id),
    stop: async () => {
      await gateway.stop()
      await api.stop()
    },
  }
}

// ---- real: brimal-sim + brimal-harness --bridge ----

const repo = resolve(fileURLToPath(new URL('../../..', import.meta.url)))

const pageDir = resolve(repo, process.env.BRIMAL_PAGE_DIR ?? 'frontend/dist')

function buildDir(): string {
  return resolve(repo, process.env.BRIMAL_BUILD_DIR ?? 'build/test')
}

/** The test server the real back end runs; tests that need it skip without it. */
export function harnessPath(): string {
  return join(buildDir(), 'tests/harness/brimal-harness')
}

interface Running {
  child: ChildProcess
  lines: string[]
  /** Everything the program wrote on standard error so far. */
  stderr(): string
  /** Resolves with the first stdout line that matches. */
  waitFor(pattern: RegExp, timeoutMs?: number): Promise<RegExpMatchArray>
}

function run(program: string, args: string[]): Running {
  if (!existsSync(program)) throw new Error(`${program} is missing: build with scripts/build ${buildDir()}`)
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'] })
  const lines: string[] = []
  const waiters: Array<{ pattern: RegExp; done: (m: RegExpMatchArray) => void }> = []
  let stderr = ''
  child.stderr!.on('data', (chunk) => (stderr += String(chunk)))
  createInterface({ input: child.stdout! }).on('line', (line) => {
    lines.push(line)
    for (const waiter of [...waiters]) {
      const match = line.match(waiter.pattern)
      if (match) {
        waiters.splice(waiters.indexOf(waiter), 1)
        waiter.done(match)
      }
    }
  })
  return {
    child,
    lines,
    stderr: () => stderr,
    waitFor(pattern, timeoutMs = 15_000) {
      for (const line of lines) {
        const match = line.match(pattern)
        if (match) return Promise.resolve(match)
      }
      return new Promise((resolvePromise, reject) => {
        const timer = setTimeout(
          () => reject(new Error(`${program}: no line matching ${pattern} (stdout ${JSON.stringify(lines)}, stderr ${JSON.stringify(stderr)})`)),
          timeoutMs,
        )
        const onExit = (code: number | null) => {
          clearTimeout(timer)
          reject(new Error(`${program} exited (${code}) before ${pattern}: ${stderr}`))
        }
        child.once('exit', onExit)
        waiters.push({
          pattern,
          done: (match) => {
            clearTimeout(timer)
            child.off('exit', onExit)
            resolvePromise(match)
          },
        })
      })
    },
  }
}

async function end(running: Running): Promise<void> {
  const { child } = running
  if (child.exitCode !== null || child.signalCode !== null) return
  // 'close' comes after the exit and after the last of its output.
  const exited = new Promise<void>((resolvePromise) => child.once('close', () => resolvePromise()))
  child.kill('SIGTERM')
  const timer = setTimeout(() => child.kill('SIGKILL'), 8000)
  await exited
  clearTimeout(timer)
}

async function takePort(): Promise<Server> {
  const server = createServer()
  await new Promise<void>((resolvePromise) => server.listen(0, '127.0.0.1', resolvePromise))
  return server
}

export async function startReal(machines: MachineSpec[], options: BackendOptions): Promise<Backend> {
  const sims = new Map<string, Running>()
  const started: Running[] = []
  let blocker: Server | undefined
  let harness: Running | undefined
  const stop = async () => {
    await Promise.all(started.map(end))
    await new Promise<void>((resolvePromise) => (blocker ? blocker.close(() => resolvePromise()) : resolvePromise()))
    // SIGTERM ends the test server with status 0; anything else (a crash, a
    // sanitizer's report) fails the test that used it.
    const child = harness?.child
    if (child && (child.exitCode !== 0 || child.signalCode !== null)) {
      throw new Error(`brimal-harness ended with ${child.signalCode ?? child.exitCode}: ${harness!.stderr()}`)
    }
  }
  try {
    const serials: string[] = []
    for (const m of machines) {
      const stations = (m.stations ?? [1, 2, 3]).join(',')
      const sim = run(join(buildDir(), 'tests/sim/brimal-sim'), ['--id', m.id, '--name', m.name, '--stations', stations, '--log-requests'])
      started.push(sim)
      sims.set(m.id.toUpperCase(), sim)
      serials.push('--serial', (await sim.waitFor(/^(\/\S+)$/))[1])
    }
    let listen = '127.0.0.1:0'
    if (options.apiPortTaken) {
      blocker = await takePort()
      listen = `127.0.0.1:${(blocker.address() as { port: number }).port}`
    }
    // The page these tests just built (frontend/dist, as the fake gateway serves it), not the
    // copy the C++ build made for the harness, which may be older.
    harness = run(harnessPath(), [
      '--listen', listen, ...serials, '--bridge', '127.0.0.1:0', '--page-dir', pageDir,
      ...(options.saveDir ? ['--save-dir', options.saveDir] : []),
    ])
    started.push(harness)
    const bridge = await harness.waitFor(/^bridge on (?:http:\/\/)?(\S+?)\/?$/)
    const api = await harness.waitFor(options.apiPortTaken ? /^api error: / : /^listening on (\S+)$/)
    return {
      url: `http://${bridge[1]}`,
      apiAddress: `http://${api[1] ?? listen}`,
      kind: 'real',
      lines: (id) =>
        (sims.get(id.toUpperCase())?.lines ?? []).filter((l) => l.startsWith('request: ')).map((l) => l.slice('request: '.length)),
      unplug: async (id) => {
        const sim = sims.get(id.toUpperCase())
        if (sim) await end(sim)
      },
      stop,
    }
  } catch (error) {
    await stop().catch(() => {})
    throw error
  }
}
