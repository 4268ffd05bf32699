// The console's pure rules about the listed machines: the size a preview
// opens at and where the context menu opens.
import type { CameraCrop } from '../imaging/cameraRecords'

// The calibration view still takes its machine types from here.
export type { MachineEntry, Station } from '../model/machines'

/**
 * Size a station's preview opens at: the saved crop's output size when both
 * sides are set and non-zero, else the first "W x H" in the station's
 * resolution (x in either case or ×, blanks around it allowed), else none.
 */
export function previewSize(crop: CameraCrop | undefined, resolution: unknown): { width: number; height: number } | undefined {
  if (crop && crop.outputWidth && crop.outputHeight) return { width: Number(crop.outputWidth), height: Number(crop.outputHeight) }
  const match = typeof resolution === 'string' ? /(\d+)\s*[xX×]\s*(\d+)/.exec(resolution) : null
  return match ? { width: Number(match[1]), height: Number(match[2]) } : undefined
}

/** Where the context menu opens: at the pointer, kept 190 px from the right and 70 px from the bottom edge. */
export function contextMenuPosition(x: number, y: number, innerWidth: number, innerHeight: number): { left: number; top: number } {
  return { left: Math.min(x, innerWidth - 190), top: Math.min(y, innerHeight - 70) }
}
