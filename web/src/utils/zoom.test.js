import { describe, expect, it } from 'vitest'
import { FIT, MAX_SCALE, swipeDirection, toggleZoom, wheelFactor, zoomAt } from './zoom.js'

describe('zoom', () => {
  it('keeps the point under the finger or pointer where it is', () => {
    const view = zoomAt(FIT, 2, 100, -50)
    expect(view).toEqual({ scale: 2, x: -100, y: 50 })
    // The picture point under (100, -50) before and after is the same.
    const pointAt = (v, px, py) => [(px - v.x) / v.scale, (py - v.y) / v.scale]
    expect(pointAt(view, 100, -50)).toEqual(pointAt(FIT, 100, -50))
    const closer = zoomAt(view, 1.5, -30, 20)
    expect(pointAt(closer, -30, 20).map((n) => +n.toFixed(9))).toEqual(pointAt(view, -30, 20).map((n) => +n.toFixed(9)))
  })

  it.each([
    ['never beyond the largest scale', { scale: 6, x: 10, y: 10 }, 4, MAX_SCALE],
    ['back to fitting, centred, at the smallest', { scale: 1.5, x: 40, y: -40 }, 0.1, 1],
  ])('stays within its bounds: %s', (_, view, factor, scale) => {
    const next = zoomAt(view, factor, 5, 5)
    expect(next.scale).toBe(scale)
    if (scale === 1) expect(next).toEqual(FIT)
  })

  it('a wheel turned towards the user zooms out, away zooms in, and back again ends where it began', () => {
    expect(wheelFactor(-100)).toBeGreaterThan(1)
    expect(wheelFactor(100)).toBeLessThan(1)
    expect(wheelFactor(100) * wheelFactor(-100)).toBeCloseTo(1)
  })

  it('a double tap zooms in at the point, and a second one fits again', () => {
    const zoomed = toggleZoom(FIT, 40, 0)
    expect(zoomed.scale).toBeGreaterThan(1)
    expect(toggleZoom(zoomed, 0, 0)).toEqual(FIT)
  })

  it.each([
    [-120, 10, 'next'],
    [120, -20, 'previous'],
    [-40, 0, null], // too short
    [-100, 80, null], // mostly vertical: a scroll
  ])('a finger moved by (%i, %i) is a swipe to %s', (dx, dy, expected) => {
    expect(swipeDirection(dx, dy)).toBe(expected)
  })
})
