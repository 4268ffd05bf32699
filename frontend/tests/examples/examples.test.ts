// Runs every generated example against the real API: a simulated machine
// behind the headless test server. Each language and variant (HTTP form with
// GET, with POST, function form) runs the ten commands in the panel's order
// against a fresh server, and must send the same machine lines and get the
// same replies as plain requests made here. Screenshots must come back as the
// PNG the stand-in page answered with. The stream examples run against stand-ins
// of the OpenCV classes and of the browser document, and curl's against the real
// stream route. The interpreters are Python 3 with requests, Node, the JDK's source launcher and
// bash with curl.
import { execFileSync, spawn } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import {
  type CommandName,
  type ExampleTarget,
  commandNames,
  exampleParameters,
  functionFormText,
  functionParameters,
  httpFormText,
  streamExampleText,
} from '../../src/reference/exampleCode'
import { streamEntries } from '../../src/reference/referenceContent'
import { type ExampleServer, screenshotPng, startExampleServer } from './exampleServer'

const machineId = 'BR1A2B3C'
const stations = [2, 3]
const station = stations[0]

type Variant = 'GET' | 'POST' | 'function'
type RunLanguage = 'python' | 'javascript' | 'java' | 'curl'

interface Outcome {
  command: CommandName
  /** The parsed reply a command printed, or the screenshot file's bytes. */
  reply?: unknown
  image?: Buffer
}

let work: string
let python: string

beforeAll(() => {
  work = mkdtempSync(join(tmpdir(), 'brimal-examples-'))
  python = pythonWithRequests()
})

afterAll(() => {
  rmSync(work, { recursive: true, force: true })
})

function pythonWithRequests(): string {
  for (const candidate of ['python3', '/usr/bin/python3']) {
    try {
      execFileSync(candidate, ['-c', 'import requests'], { stdio: 'ignore' })
      return candidate
    } catch {
      // try the next one
    }
  }
  throw new Error('no python3 with the requests module: run scripts/install-deps (python3-requests)')
}

interface Ran {
  code: number | null
  stdout: string
  stderr: string
}

function run(program: string, args: string[], options: { cwd: string; env?: NodeJS.ProcessEnv; timeoutMs?: number }): Promise<Ran> {
  return new Promise((resolvePromise, reject) => {
    const child = spawn(program, args, { cwd: options.cwd, env: { ...process.env, ...options.env }, stdio: ['ignore', 'pipe', 'pipe'] })
    let stdout = ''
    let stderr = ''
    child.stdout.on('data', (c) => (stdout += String(c)))
    child.stderr.on('data', (c) => (stderr += String(c)))
    const timer = setTimeout(() => child.kill('SIGKILL'), options.timeoutMs ?? 90_000)
    child.on('error', reject)
    child.on('close', (code) => {
      clearTimeout(timer)
      resolvePromise({ code, stdout, stderr })
    })
  })
}

function freshDir(name: string): string {
  const dir = join(work, name)
  rmSync(dir, { recursive: true, force: true })
  mkdirSync(dir, { recursive: true })
  return dir
}

function exampleText(language: RunLanguage, variant: Variant, command: CommandName, target: ExampleTarget): string {
  return variant === 'function' ? functionFormText(language, command, target) : httpFormText(language, variant, command, target)
}

/** The example arguments of a function call: the example value, else the default, for each parameter. */
function callArguments(command: Exclude<CommandName, 'capture'>): Array<number | string | null> {
  const examples = new Map(exampleParameters[command])
  return functionParameters(command).map(({ name, default: def }) => {
    if (examples.has(name)) return examples.get(name)!
    if (def === 'None') return null
    if (def?.startsWith('"')) return JSON.parse(def) as string
    return Number(def)
  })
}

function parseReply(what: string, text: string): unknown {
  try {
    return JSON.parse(text.trim())
  } catch {
    throw new Error(`${what}: not a JSON reply: ${JSON.stringify(text)}`)
  }
}

function takeImage(dir: string): Buffer {
  const path = join(dir, `station-${station}.png`)
  expect(existsSync(path), `${path} written`).toBe(true)
  const image = readFileSync(path)
  rmSync(path)
  return image
}

// ---- one language ----

const pythonPrelude = [
  'import builtins, json, runpy, sys',
  '_print = builtins.print',
  'builtins.print = lambda *a, **k: _print(*(json.dumps(x, ensure_ascii=False) if isinstance(x, (dict, list)) else x for x in a), **k)',
  'runpy.run_path(sys.argv[1], run_name="__main__")',
].join('\n')

async function runPython(variant: Variant, target: ExampleTarget, dir: string): Promise<Outcome[]> {
  const outcomes: Outcome[] = []
  for (const command of commandNames) {
    let text = exampleText('python', variant, command, target)
    // The function form's example call is a comment: run it and print its reply.
    if (variant === 'function' && command !== 'capture') text = text.replace(/\n# 示例：(.*)$/, '\nprint($1)')
    writeFileSync(join(dir, 'example.py'), text)
    const ran = await run(python, ['-c', pythonPrelude, 'example.py'], { cwd: dir })
    expect(ran.code, `python ${variant} ${command}: ${ran.stderr}`).toBe(0)
    outcomes.push(command === 'capture' ? { command, image: takeImage(dir) } : { command, reply: parseReply(`python ${command}`, ran.stdout) })
  }
  return outcomes
}

// Prints objects as JSON instead of Node's inspection format.
const javascriptPrelude =
  "console.log = (...items) => process.stdout.write(items.map((x) => (typeof x === 'string' ? x : JSON.stringify(x))).join(' ') + '\\n');"

async function runJavaScript(variant: Variant, target: ExampleTarget, dir: string): Promise<Outcome[]> {
  const outcomes: Outcome[] = []
  for (const command of commandNames) {
    let text = exampleText('javascript', variant, command, target)
    if (variant === 'function' && command !== 'capture') text = text.replace(/\n\/\/ 示例：await (.*);$/, '\nconsole.log(await $1);')
    if (command === 'capture') {
      text += `\nimport { writeFileSync as saveImage } from "node:fs";\nsaveImage("station-${station}.png", Buffer.from(await image.arrayBuffer()));`
    }
    writeFileSync(join(dir, 'example.mjs'), `${javascriptPrelude}\n${text}`)
    const ran = await run('node', ['example.mjs'], { cwd: dir })
    expect(ran.code, `javascript ${variant} ${command}: ${ran.stderr}`).toBe(0)
    outcomes.push(command === 'capture' ? { command, image: takeImage(dir) } : { command, reply: parseReply(`javascript ${command}`, ran.stdout) })
  }
  return outcomes
}

function javaLiteral(value: number | string | null, asNumber: boolean): string {
  if (value === null) return 'null'
  if (asNumber) return String(value)
  return JSON.stringify(value)
}

/**
 * A Java example as a program for the JDK's source launcher: its imports on
 * top, its statements (and `after`) in `main`, its top-level methods beside
 * `main`, its classes after the program's class. This is how a snippet of
 * statements is pasted into a program; jshell would split its chained calls
 * at the line ends.
 */
function javaProgram(text: string, after: string[]): string {
  const lines = text.split('\n')
  const imports: string[] = []
  const statements: string[] = []
  const methods: string[] = []
  const types: string[] = []
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]
    if (line.startsWith('import ')) {
      imports.push(line)
    } else if (/^(class |static )/.test(line) && line.trimEnd().endsWith('{')) {
      const close = lines.indexOf('}', i)
      ;(line.startsWith('class ') ? types : methods).push(...lines.slice(i, close + 1))
      i = close
    } else if (line.trim() !== '') {
      statements.push(line)
    }
  }
  return [
    ...imports,
    '',
    'public class Example {',
    '  public static void main(String[] args) throws Exception {',
    ...statements,
    ...after,
    '  }',
    ...methods,
    '}',
    ...types,
    '',
  ].join('\n')
}

async function runJavaProgram(program: string, dir: string, classPath?: string): Promise<Ran> {
  writeFileSync(join(dir, 'Example.java'), program)
  const ran = await run('java', [...(classPath ? ['-cp', classPath] : []), 'Example.java'], { cwd: dir })
  expect(ran.code, `java: ${ran.stderr}\n${program}`).toBe(0)
  return ran
}

async function runJava(variant: Variant, target: ExampleTarget, dir: string): Promise<Outcome[]> {
  const outcomes: Outcome[] = []
  for (const command of commandNames) {
    const after: string[] = []
    if (variant === 'function' && command !== 'capture') {
      const args = callArguments(command).map((value, i) =>
        javaLiteral(value, !['interpolator', 'control_points'].includes(functionParameters(command)[i].name)),
      )
      after.push(`System.out.println(BrimalApi.api_${command}(${JSON.stringify(target.machineId)}, ${target.station}, ${args.join(', ')}));`)
    }
    if (variant === 'function' && command === 'capture') {
      after.push(`java.nio.file.Files.write(java.nio.file.Path.of("station-${station}.png"), image);`)
    }
    const ran = await runJavaProgram(javaProgram(exampleText('java', variant, command, target), after), dir)
    outcomes.push(command === 'capture' ? { command, image: takeImage(dir) } : { command, reply: parseReply(`java ${command}`, ran.stdout) })
  }
  return outcomes
}

async function runCurl(variant: Variant, target: ExampleTarget, dir: string): Promise<Outcome[]> {
  const outcomes: Outcome[] = []
  for (const command of commandNames) {
    let text = exampleText('curl', variant, command, target)
    if (variant === 'function' && command !== 'capture') {
      const args = callArguments(command).map((value) => `'${value === null ? '' : String(value)}'`)
      text += `\napi_${command} '${target.machineId}' ${target.station} ${args.join(' ')}`
    }
    writeFileSync(join(dir, 'example.sh'), `${text}\n`)
    const ran = await run('bash', ['-e', 'example.sh'], { cwd: dir })
    expect(ran.code, `curl ${variant} ${command}: ${ran.stderr}`).toBe(0)
    outcomes.push(command === 'capture' ? { command, image: takeImage(dir) } : { command, reply: parseReply(`curl ${command}`, ran.stdout) })
  }
  return outcomes
}

const runners: Record<RunLanguage, (variant: Variant, target: ExampleTarget, dir: string) => Promise<Outcome[]>> = {
  python: runPython,
  javascript: runJavaScript,
  java: runJava,
  curl: runCurl,
}

// ---- the reference: the same requests made here ----

async function referenceRun(server: ExampleServer): Promise<Outcome[]> {
  const outcomes: Outcome[] = []
  for (const command of commandNames) {
    const params = command === 'capture' ? [['queue_timeout', '0']] : [...exampleParameters[command], ['queue_timeout', 0]]
    const query = new URLSearchParams(params.map(([k, v]) => [String(k), String(v)])).toString()
    const response = await fetch(`${server.api}/${machineId}/${station}/${command}?${query}`)
    outcomes.push(
      command === 'capture'
        ? { command, image: Buffer.from(await response.arrayBuffer()) }
        : { command, reply: await response.json() },
    )
  }
  return outcomes
}

async function withServer<T>(body: (server: ExampleServer, target: ExampleTarget) => Promise<T>): Promise<{ result: T; lines: string[] }> {
  const server = await startExampleServer(machineId, stations)
  try {
    const result = await body(server, { apiAddress: server.api, machineId, station })
    await server.settle()
    return { result, lines: server.stationLines() }
  } finally {
    await server.stop()
  }
}

let reference: { result: Outcome[]; lines: string[] }

describe('generated examples against the real API', () => {
  beforeAll(async () => {
    reference = await withServer((server) => referenceRun(server))
  })

  it('the reference run drives the machine as the examples mean to', () => {
    for (const line of [
      `STATION ${station} STATE`,
      `STATION ${station} TAP 540.00 1200.00 20`,
      `STATION ${station} MULTITAP 540.00 1200.00 20 2 150`,
      `STATION ${station} SLIDE2 540.00 1800.00 540.00 700.00 300 0 1.000 0`,
      `STATION ${station} AMOVE 540.000 1200.000 0`,
      `STATION ${station} XLOCK ACQUIRE 30000 100000001`,
      `STATION ${station} XLOCK RELEASE 100000001`,
    ]) {
      expect(reference.lines).toContain(line)
    }
    for (const outcome of reference.result) {
      if (outcome.command === 'capture') expect(outcome.image).toEqual(screenshotPng)
      else expect(outcome.reply, outcome.command).toMatchObject({ ok: true, action: outcome.command, deviceId: machineId, stationId: station })
    }
  })

  const cases: Array<[RunLanguage, Variant]> = []
  for (const language of ['python', 'javascript', 'java', 'curl'] as const) {
    for (const variant of ['GET', 'POST', 'function'] as const) cases.push([language, variant])
  }

  it.each(cases)('%s %s: same machine lines and replies', async (language, variant) => {
    const dir = freshDir(`${language}-${variant}`)
    const { result, lines } = await withServer((_server, target) => runners[language](variant, target, dir))
    expect(result.map((o) => o.command)).toEqual([...commandNames])
    for (const [i, outcome] of result.entries()) {
      if (outcome.command === 'capture') expect(outcome.image, `${language} ${variant} capture`).toEqual(screenshotPng)
      else expect(outcome.reply, `${language} ${variant} ${outcome.command}`).toEqual(reference.result[i].reply)
    }
    expect(lines.join('\n')).toBe(reference.lines.join('\n'))
  })
})

describe('stream examples', () => {
  const target = { apiAddress: 'http://127.0.0.1:9099', machineId, station }
  const addresses = streamEntries.map((entry) => entry.address(target))

  it('Python opens each address with OpenCV and releases it', async () => {
    const stubs = freshDir('python-stubs')
    writeFileSync(
      join(stubs, 'cv2.py'),
      ['class VideoCapture:', '    def __init__(self, url): print("open " + url)', '    def read(self): return False, None', '    def release(self): print("released")'].join('\n'),
    )
    for (const address of addresses) {
      writeFileSync(join(stubs, 'example.py'), streamExampleText('python', address))
      const ran = await run(python, ['example.py'], { cwd: stubs, env: { PYTHONPATH: stubs } })
      expect(ran.code, ran.stderr).toBe(0)
      expect(ran.stdout).toBe(`open ${address}\nreleased\n`)
    }
  })

  it('JavaScript puts an image of each address into the document', async () => {
    const dir = freshDir('javascript-stream')
    const documentStandIn =
      'globalThis.document = { createElement: (tag) => ({ tag }), body: { appendChild: (el) => process.stdout.write(JSON.stringify(el)) } };'
    for (const address of addresses) {
      writeFileSync(join(dir, 'example.mjs'), `${documentStandIn}\n${streamExampleText('javascript', address)}`)
      const ran = await run('node', ['example.mjs'], { cwd: dir })
      expect(ran.code, ran.stderr).toBe(0)
      expect(JSON.parse(ran.stdout)).toEqual({ tag: 'img', src: address, alt: 'Brimal MJPEG stream' })
    }
  })

  it('Java opens each address with OpenCV and releases it', async () => {
    const dir = freshDir('java-stream')
    const sources = {
      'org/opencv/core/Mat.java': 'package org.opencv.core; public class Mat { public int width() { return 0; } public int height() { return 0; } }',
      'org/opencv/videoio/VideoCapture.java':
        'package org.opencv.videoio; public class VideoCapture { public VideoCapture(String url) { System.out.println("open " + url); } public boolean read(org.opencv.core.Mat frame) { return false; } public void release() { System.out.println("released"); } }',
    }
    for (const [path, source] of Object.entries(sources)) {
      mkdirSync(join(dir, 'src', path, '..'), { recursive: true })
      writeFileSync(join(dir, 'src', path), source)
    }
    execFileSync('javac', ['-d', join(dir, 'classes'), ...Object.keys(sources).map((p) => join(dir, 'src', p))])
    for (const address of addresses) {
      const ran = await runJavaProgram(javaProgram(streamExampleText('java', address), []), dir, join(dir, 'classes'))
      expect(ran.stdout).toBe(`open ${address}\nreleased\n`)
    }
  })

  it('curl reaches the stream route of the real API, which accepts each address', async () => {
    const dir = freshDir('curl-stream')
    // The route waits for the first frame of a page that is not there: curl
    // gives up after a second (exit 28) where a refused address would have
    // answered at once (exit 22).
    writeFileSync(join(dir, '.curlrc'), 'max-time = 1\n')
    await withServer(async (server) => {
      for (const entry of streamEntries) {
        const address = entry.address({ apiAddress: server.api, machineId, station })
        writeFileSync(join(dir, 'example.sh'), streamExampleText('curl', address))
        const ran = await run('bash', ['example.sh'], { cwd: dir, env: { HOME: dir } })
        expect(ran.code, `${address}: ${ran.stderr}`).toBe(28)
      }
    })
  })
})
