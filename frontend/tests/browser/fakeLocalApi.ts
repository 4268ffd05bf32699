// A stand-in for the local HTTP API's page-facing routes, so the console's
// stream coordinator has something to poll: no stream is ever wanted, error
// posts and capture results are kept. CORS as the real server answers it.
import { type Server, createServer } from 'node:http'
import type { AddressInfo } from 'node:net'

export class FakeLocalApi {
  readonly posts: Array<{ path: string; body: Buffer }> = []
  private server?: Server

  async start(): Promise<string> {
    this.server = createServer(async (req, res) => {
      res.setHeader('Access-Control-Allow-Origin', '*')
      res.setHeader('Access-Control-Allow-Headers', 'Content-Type')
      res.setHeader('Access-Control-Allow-Methods', 'GET, POST, OPTIONS')
      const chunks: Buffer[] = []
      for await (const chunk of req) chunks.push(chunk as Buffer)
      const path = req.url ?? '/'
      if (req.method === 'OPTIONS') return void res.writeHead(204).end()
      if (req.method === 'GET' && path === '/internal/camera/stream/targets') {
        return void res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8' }).end('{"ok":true,"targets":[]}\n')
      }
      if (req.method === 'POST') {
        this.posts.push({ path, body: Buffer.concat(chunks) })
        return void res.writeHead(204).end()
      }
      res.writeHead(404).end()
    })
    await new Promise<void>((resolve) => this.server!.listen(0, '127.0.0.1', resolve))
    return `http://127.0.0.1:${(this.server.address() as AddressInfo).port}`
  }

  async stop(): Promise<void> {
    this.server?.closeAllConnections()
    await new Promise<void>((resolve) => this.server?.close(() => resolve()) ?? resolve())
  }
}
