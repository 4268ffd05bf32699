import { isBound } from './bridge'

export type RootView = 'wall' | 'preview' | 'console'

/**
 * The view this window shows, chosen by the object bound in it: the preview
 * wall when `PreviewWallApp` is bound, else the station preview when
 * `PreviewApp` is bound, else the console.
 */
export function chooseRootView(): RootView {
  if (isBound('PreviewWallApp')) return 'wall'
  if (isBound('PreviewApp')) return 'preview'
  return 'console'
}
