import { vi } from 'vitest'
import type { InjectedBridge, Runtime } from '../../src/bridge'

/** A recording runtime whose window operations resolve at once. */
export function fakeRuntime(overrides: Partial<Runtime> = {}): Runtime {
  return {
    EventsOn: vi.fn(() => () => {}),
    WindowSetAlwaysOnTop: vi.fn(async () => {}),
    WindowCenter: vi.fn(async () => {}),
    WindowSetSize: vi.fn(async () => {}),
    WindowSetPosition: vi.fn(async () => {}),
    WindowGetPosition: vi.fn(async () => ({ x: 0, y: 0 })),
    Screens: vi.fn(async () => []),
    Quit: vi.fn(async () => {}),
    PageMounted: vi.fn(async () => {}),
    ...overrides,
  }
}

export function inject(bridge: InjectedBridge | undefined): void {
  window.brimal = bridge
}

/** Lets pending promise callbacks and Vue's scheduler run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0))
}
