// A fake console App for the fake gateway: machines that can be plugged in and
// pulled out, the bound methods the console calls, and a log of the machine
// lines those calls would send, so the tests read the same evidence as with
// simulated machines behind the real App.
import type { Method } from './fakeGateway'

export interface FakeMachineSpec {
  id: string
  name?: string
  stations?: Array<{ id: number; resolution?: string; zCalibrated?: boolean }>
}

interface FakeMachine {
  id: string
  name: string
  port: string
  stations: Array<{ id: number; resolution: string; xyCalibrated: boolean; zCalibrated: boolean }>
  lines: string[]
}

export interface FakeAppOptions {
  apiError?: string
}

export class FakeApp {
  private readonly machines = new Map<string, FakeMachine>()
  private nextPort = 0
  /** Bound calls that start preview windows, as {method, args}. */
  readonly previewLaunches: Array<{ method: string; args: unknown[] }> = []
  /** Answers to screenshot requests, as their arguments. */
  readonly captureAnswers: unknown[][] = []

  constructor(private readonly options: FakeAppOptions = {}) {}

  plug(spec: FakeMachineSpec): void {
    this.machines.set(spec.id.toUpperCase(), {
      id: spec.id.toUpperCase(),
      name: spec.name ?? '',
      port: `/dev/pts/${90 + this.nextPort++}`,
      stations: (spec.stations ?? [{ id: 1 }, { id: 2 }, { id: 3 }]).map((s) => ({
        id: s.id,
        resolution: s.resolution ?? '1080x2400',
        xyCalibrated: true,
        zCalibrated: s.zCalibrated ?? true,
      })),
      lines: [],
    })
  }

  unplug(id: string): void {
    this.machines.delete(id.toUpperCase())
  }

  /** Machine lines "sent" to a machine, in order. */
  lines(id: string): string[] {
    return this.machines.get(id.toUpperCase())?.lines ?? []
  }

  private list() {
    return [...this.machines.values()]
      .sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0))
      .map((m) => {
        const shortId = m.id.length > 4 ? m.id.slice(-4) : m.id
        const plain = m.name === '' || m.name.toLowerCase() === `brimal-${shortId}`.toLowerCase()
        return {
          id: m.id,
          shortId,
          name: m.name,
          displayName: plain ? shortId : m.name,
          port: m.port,
          connected: true,
          stations: m.stations.map((s) => ({ ...s })),
        }
      })
  }

  // Full id first, then a unique suffix, as the device manager finds machines.
  private find(name: string): FakeMachine {
    const wanted = name.trim().toUpperCase()
    const exact = this.machines.get(wanted)
    if (exact) return exact
    const matches = [...this.machines.values()].filter((m) => m.id.endsWith(wanted))
    if (matches.length !== 1) throw new Error(`机器 ${wanted} 未连接`)
    return matches[0]
  }

  methods(): Record<string, Method> {
    return {
      'App.GetAppStatus': () => ({
        apiAddress: 'http://127.0.0.1:9099',
        ...(this.options.apiError ? { apiError: this.options.apiError } : {}),
        version: '1.1.0',
      }),
      'App.ListDevices': () => this.list(),
      'App.RefreshDevices': () => this.list(),
      'App.RenameDevice': (id, name) => {
        const machine = this.find(String(id))
        if (!/^[A-Za-z0-9_-]{1,20}$/.test(String(name))) throw new Error('修改名称失败: 名称只能包含字母、数字、- 和 _')
        machine.lines.push(`NAME SET ${name}`)
        machine.name = String(name)
        return null
      },
      'App.HomeDevice': (id) => {
        const machine = this.find(String(id))
        machine.lines.push('STATION 0 HOME', 'USB RELEASE')
        return null
      },
      'App.OpenStationPreview': (...args) => {
        this.previewLaunches.push({ method: 'OpenStationPreview', args })
        return null
      },
      'App.OpenAllStationPreviews': (...args) => {
        this.previewLaunches.push({ method: 'OpenAllStationPreviews', args })
        return null
      },
      'App.SubmitCameraCapture': (...args) => {
        this.captureAnswers.push(args)
        return null
      },
    }
  }
}
