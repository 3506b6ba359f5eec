// Zooming and panning of a picture: view is { scale, x, y }, the picture
// drawn scaled by scale around its centre and moved by (x, y) pixels.

export const MIN_SCALE = 1
export const MAX_SCALE = 8
export const DOUBLE_TAP_SCALE = 2.5
// A horizontal move of at least this many pixels, mostly sideways, is a swipe.
export const SWIPE_DISTANCE = 60

export const FIT = Object.freeze({ scale: 1, x: 0, y: 0 })

// Scales by factor, keeping the point (px, py) (relative to the stage
// centre) where it is; at the smallest scale the picture is centred again.
export function zoomAt(view, factor, px = 0, py = 0) {
  const scale = Math.min(MAX_SCALE, Math.max(MIN_SCALE, view.scale * factor))
  if (scale === MIN_SCALE) return FIT
  const k = scale / view.scale
  return { scale, x: px - k * (px - view.x), y: py - k * (py - view.y) }
}

// The factor for one wheel step: smooth for touchpads, about 1.4 for a notch.
export function wheelFactor(deltaY) {
  return Math.exp(-deltaY / 300)
}

// A double tap or click toggles between fitting and a close look at the point.
export function toggleZoom(view, px, py) {
  return view.scale > MIN_SCALE ? FIT : zoomAt(view, DOUBLE_TAP_SCALE, px, py)
}

// 'next', 'previous' or null for a finger moved by (dx, dy).
export function swipeDirection(dx, dy) {
  if (Math.abs(dx) < SWIPE_DISTANCE || Math.abs(dx) < 2 * Math.abs(dy)) return null
  return dx < 0 ? 'next' : 'previous'
}
