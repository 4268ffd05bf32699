// Fitting the station preview's window to the screen it is on.
import type { ScreenInfo } from '../bridge'

/** Share of the screen the preview window may take in each direction. */
export const SCREEN_SHARE = 0.88

/** The current screen, else the primary one, else the first; undefined when the list is empty. */
export function chooseScreen(screens: readonly ScreenInfo[]): ScreenInfo | undefined {
  return screens.find((s) => s.isCurrent) ?? screens.find((s) => s.isPrimary) ?? screens[0]
}

// Halves round up (Math.round), and every side is at least 1.
const side = (value: number) => Math.max(1, Math.round(value))

/**
 * The window size that shows a `width` x `height` picture within 88 % of the
 * screen, never enlarged. `fallback` is the available screen size the web view
 * reports, used when the screen gives none.
 */
export function fitWindow(
  screen: ScreenInfo | undefined,
  width: number,
  height: number,
  fallback: { width: number; height: number },
): { width: number; height: number } {
  const screenWidth = screen?.size?.width || fallback.width
  const screenHeight = screen?.size?.height || fallback.height
  const availableWidth = Math.max(1, screenWidth * SCREEN_SHARE)
  const availableHeight = Math.max(1, screenHeight * SCREEN_SHARE)
  const scale = Math.min(availableWidth / width, availableHeight / height, 1)
  return { width: side(width * scale), height: side(height * scale) }
}
