// The grid of the preview wall: the number of columns that shows the
// stations' pictures largest.

export interface WallLayout {
  columns: number
  rows: number
}

export const WALL_GAP = 2

/** The layout of tiles of the given picture sizes in a window of `width` x `height`. */
export function wallLayout(tiles: ReadonlyArray<{ width: number; height: number }>, width: number, height: number): WallLayout {
  const n = tiles.length
  if (n === 0) return { columns: 1, rows: 1 }
  let best = { columns: 1, rows: n, score: -1 }
  for (let c = 1; c <= n; c++) {
    const r = Math.ceil(n / c)
    const w = (width - WALL_GAP * (c - 1)) / c
    const h = (height - WALL_GAP * (r - 1)) / r
    let score = 0
    for (const tile of tiles) {
      const a = tile.width / tile.height
      score += Math.min(w, h * a) * Math.min(h, w / a)
    }
    // Strictly greater: among equal scores the fewest columns win.
    if (score > best.score) best = { columns: c, rows: r, score }
  }
  return { columns: best.columns, rows: best.rows }
}
