// A stand-in for the test server's bridge gateway: it serves the built page
// with the stand-in bridge script, answers POST /call from a table of bound
// methods and pushes events on GET /events, all on a loopback port.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http'
import { readFile } from 'node:fs/promises'
import { extname, join, normalize, sep } from 'node:path'
import { fileURLToPath } from 'node:url'
import type { AddressInfo } from 'node:net'

const frontend = fileURLToPath(new URL('../..', import.meta.url))
const dist = join(frontend, 'dist')
const standinPath = join(frontend, 'standin', 'bridge-standin.js')

const contentTypes: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
}

/** Puts the stand-in bridge before every other script of the page, as the gateway does. */
export function withStandin(html: string, apiAddress: string, objects?: string): string {
  const bound = objects ? ` data-objects="${objects}"` : ''
  const tag = `<script src="/bridge-standin.js" data-api-address="${apiAddress}"${bound}></script>`
  if (!html.includes('<head>')) throw new Error('page has no <head>')
  return html.replace('<head>', `<head>\n    ${tag}`)
}

export type Method = (...args: unknown[]) => unknown

export interface Call {
  object: string
  method: string
  args: unknown[]
}

export class FakeGateway {
  readonly calls: Call[] = []
  private readonly clients = new Set<ServerResponse>()
  private server?: Server

  /** `methods` maps "Object.Method" to what it returns; a thrown Error becomes {"error"}. */
  constructor(
    private readonly methods: Record<string, Method>,
    private readonly apiAddress: string,
    /** The bound objects the stand-in defines (comma-separated); the console's App by default. */
    private readonly objects?: string,
  ) {}

  async start(): Promise<string> {
    this.server = createServer((req, res) => {
      this.handle(req, res).catch((error) => {
        res.writeHead(500).end(String(error))
      })
    })
    await new Promise<void>((resolve) => this.server!.listen(0, '127.0.0.1', resolve))
    return `http://127.0.0.1:${(this.server.address() as AddressInfo).port}`
  }

  async stop(): Promise<void> {
    for (const client of this.clients) client.end()
    // A call the page still has open would hold the close up.
    this.server?.closeAllConnections()
    await new Promise<void>((resolve) => this.server?.close(() => resolve()) ?? resolve())
  }

  /** Sends an event to every connected /events client. */
  emit(name: string, value: unknown): void {
    for (const client of this.clients) client.write(`event: ${name}\ndata: ${JSON.stringify(value)}\n\n`)
  }

  get eventClients(): number {
    return this.clients.size
  }

  private async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const path = new URL(req.url ?? '/', 'http://gateway').pathname
    if (req.method === 'POST' && path === '/call') return this.call(req, res)
    if (req.method === 'GET' && path === '/events') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' })
      res.flushHeaders()
      this.clients.add(res)
      req.on('close', () => this.clients.delete(res))
      return
    }
    if (req.method !== 'GET') return void res.writeHead(405).end()
    if (path === '/' || path === '/index.html') {
      const html = await readFile(join(dist, 'index.html'), 'utf8')
      return void res.writeHead(200, { 'Content-Type': contentTypes['.html'] }).end(withStandin(html, this.apiAddress, this.objects))
    }
    if (path === '/bridge-standin.js') {
      return void res.writeHead(200, { 'Content-Type': contentTypes['.js'] }).end(await readFile(standinPath))
    }
    const file = normalize(join(dist, decodeURIComponent(path)))
    if (!file.startsWith(dist + sep)) return void res.writeHead(404).end()
    try {
      const body = await readFile(file)
      res.writeHead(200, { 'Content-Type': contentTypes[extname(file)] ?? 'application/octet-stream' }).end(body)
    } catch {
      res.writeHead(404).end()
    }
  }

  private async call(req: IncomingMessage, res: ServerResponse): Promise<void> {
    let text = ''
    for await (const chunk of req) text += chunk
    const reply = (status: number, body: unknown) => {
      res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(body))
    }
    const call = JSON.parse(text) as Call
    this.calls.push(call)
    const method = this.methods[`${call.object}.${call.method}`]
    if (!method) return reply(400, { error: `unknown method ${call.object}.${call.method}` })
    try {
      return reply(200, { result: (await method(...call.args)) ?? null })
    } catch (error) {
      return reply(200, { error: error instanceof Error ? error.message : String(error) })
    }
  }
}
