export declare const SHADES: number
export declare function stationColour(station: number): [number, number, number]
export declare function bandShade(k: number): number
export declare class StreamPoster {
  constructor(options: { api: string; size?: { width: number; height: number }; noise?: boolean; log?: (line: string) => void })
  readonly posted: Map<string, number>
  start(): Promise<void>
  pause(): void
  resume(): void
  stop(): Promise<void>
}
