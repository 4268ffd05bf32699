// A simulated machine (brimal-sim) behind the headless test server
// (brimal-harness --bridge), both from BRIMAL_BUILD_DIR or build/test, for
// running the API reference's examples against the real API. The server acts
// as the page for screenshots: it answers every "camera:capture" event with
// a fixed PNG through the bridge gateway.
import { type ChildProcess, spawn } from 'node:child_process'
import { existsSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'

const repo = resolve(fileURLToPath(new URL('../../..', import.meta.url)))

export function buildDir(): string {
  return resolve(repo, process.env.BRIMAL_BUILD_DIR ?? 'build/test')
}

export function serverPrograms(): { sim: string; harness: string } {
  return { sim: join(buildDir(), 'tests/sim/brimal-sim'), harness: join(buildDir(), 'tests/harness/brimal-harness') }
}

/** A 1×1 PNG: what every screenshot answers with. */
export const screenshotPng = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
  'base64',
)

interface Child {
  process: ChildProcess
  lines: string[]
  stderr: () => string
  waitFor(pattern: RegExp): Promise<RegExpMatchArray>
}

function start(program: string, args: string[]): Child {
  if (!existsSync(program)) throw new Error(`${program} is missing: build with scripts/build ${buildDir()}`)
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'] })
  const lines: string[] = []
  let stderr = ''
  child.stderr!.on('data', (chunk) => (stderr += String(chunk)))
  const waiters: Array<() => void> = []
  createInterface({ input: child.stdout! }).on('line', (line) => {
    lines.push(line)
    for (const wake of [...waiters]) wake()
  })
  return {
    process: child,
    lines,
    stderr: () => stderr,
    waitFor(pattern) {
      return new Promise((resolvePromise, reject) => {
        const timer = setTimeout(() => fail(new Error(`${program}: no line matching ${pattern}; stderr: ${stderr}`)), 20_000)
        const onExit = (code: number | null) => fail(new Error(`${program} exited (${code}) before ${pattern}: ${stderr}`))
        const check = () => {
          for (const line of lines) {
            const match = line.match(pattern)
            if (match) {
              done()
              resolvePromise(match)
              return
            }
          }
        }
        const done = () => {
          clearTimeout(timer)
          child.off('exit', onExit)
          waiters.splice(waiters.indexOf(check), 1)
        }
        const fail = (error: Error) => {
          done()
          reject(error)
        }
        child.once('exit', onExit)
        waiters.push(check)
        check()
      })
    },
  }
}

async function end(child: Child): Promise<void> {
  const { process: p } = child
  if (p.exitCode !== null || p.signalCode !== null) return
  const exited = new Promise<void>((resolvePromise) => p.once('exit', () => resolvePromise()))
  p.kill('SIGTERM')
  const timer = setTimeout(() => p.kill('SIGKILL'), 8000)
  await exited
  clearTimeout(timer)
}

export interface ExampleServer {
  /** The API base address, e.g. http://127.0.0.1:41234. */
  api: string
  /**
   * Station command lines the machine received so far: no discovery or
   * refresh queries, and no lease renewals of a held station, whose number
   * depends on how long the station stays held.
   */
  stationLines(): string[]
  /** Resolves once the machine's log has been quiet for a moment. */
  settle(): Promise<void>
  stop(): Promise<void>
}

export async function startExampleServer(machineId: string, stations: number[]): Promise<ExampleServer> {
  const { sim: simProgram, harness: harnessProgram } = serverPrograms()
  const children: Child[] = []
  const answering = new AbortController()
  const stop = async () => {
    answering.abort()
    for (const child of children.reverse()) await end(child)
  }
  try {
    const sim = start(simProgram, ['--id', machineId, '--stations', stations.join(','), '--log-requests'])
    children.push(sim)
    const serial = (await sim.waitFor(/^(\/\S+)$/))[1]
    const harness = start(harnessProgram, ['--listen', '127.0.0.1:0', '--serial', serial, '--bridge', '127.0.0.1:0'])
    children.push(harness)
    const bridge = `http://${(await harness.waitFor(/^bridge on (?:http:\/\/)?(\S+?)\/?$/))[1]}`
    const api = `http://${(await harness.waitFor(/^listening on (\S+)$/))[1]}`
    await answerScreenshots(bridge, answering.signal)
    const requests = () => sim.lines.filter((l) => l.startsWith('request: ')).map((l) => l.slice('request: '.length))
    return {
      api,
      stationLines: () => requests().filter((l) => !/^(DEVICE INFO|STATION LIST|STATION INFO \d+|STATION \d+ LOCK KEEP)$/.test(l)),
      settle: async () => {
        let count = -1
        while (count !== sim.lines.length) {
          count = sim.lines.length
          await new Promise((r) => setTimeout(r, 150))
        }
      },
      stop,
    }
  } catch (error) {
    await stop()
    throw error
  }
}

// Listens to the gateway's events and answers each screenshot request with
// the PNG, as the page would. Resolves once the event stream is open.
async function answerScreenshots(bridge: string, signal: AbortSignal): Promise<void> {
  const response = await fetch(`${bridge}/events`, { signal })
  if (!response.ok || !response.body) throw new Error(`events: ${response.status}`)
  const reader = response.body.getReader()
  const decoder = new TextDecoder()
  void (async () => {
    let buffer = ''
    try {
      for (;;) {
        const { value, done } = await reader.read()
        if (done) return
        buffer += decoder.decode(value, { stream: true })
        let end: number
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          const event = buffer.slice(0, end)
          buffer = buffer.slice(end + 2)
          const name = event.match(/^event: (.*)$/m)?.[1]
          const data = event.match(/^data: (.*)$/m)?.[1]
          if (name !== 'camera:capture' || !data) continue
          const request = JSON.parse(data) as { requestId: string }
          await fetch(`${bridge}/call`, {
            method: 'POST',
            signal,
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({
              object: 'App',
              method: 'SubmitCameraCapture',
              args: [request.requestId, `data:image/png;base64,${screenshotPng.toString('base64')}`, ''],
            }),
          })
        }
      }
    } catch {
      // The stream ends when the server stops or the test aborts it.
    }
  })()
}
