import { type PreviewConfig, type PreviewWallConfig, previewApp, previewWallApp } from '../bridge'

export type { PreviewConfig, PreviewStation, PreviewWallConfig } from '../bridge'

/** The station preview's configuration, or undefined when `PreviewApp` is not bound here. */
export async function readPreviewConfig(): Promise<PreviewConfig | undefined> {
  return previewApp.bound ? previewApp.getPreviewConfig() : undefined
}

/** The wall's configuration, or undefined when `PreviewWallApp` is not bound here. */
export async function readPreviewWallConfig(): Promise<PreviewWallConfig | undefined> {
  return previewWallApp.bound ? previewWallApp.getPreviewWallConfig() : undefined
}
