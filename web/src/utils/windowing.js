// Which rows of a long list are on screen: only those (and a few around
// them) are drawn; spacers above and below keep the scroll height.

export const OVERSCAN_ROWS = 4

export function windowRange({ scrollTop, viewport, rowHeight, rowCount, overscan = OVERSCAN_ROWS }) {
  if (!(rowHeight > 0) || rowCount <= 0) return { first: 0, last: 0, before: 0, after: 0 }
  const top = Math.max(0, scrollTop)
  const first = Math.min(rowCount, Math.max(0, Math.floor(top / rowHeight) - overscan))
  const last = Math.min(rowCount, Math.ceil((top + Math.max(viewport, rowHeight)) / rowHeight) + overscan)
  return { first, last, before: first * rowHeight, after: (rowCount - last) * rowHeight }
}

// How many cards of at least minWidth fit side by side in width, with gap
// between them.
export function gridColumns(width, minWidth, gap) {
  if (!(width > 0)) return 1
  return Math.max(1, Math.floor((width + gap) / (minWidth + gap)))
}
