import { describe, expect, it, vi } from 'vitest'
import { useLongPress, useSelection } from './selection.js'

const entries = (...names) => names.map((name) => ({ name }))

describe('useSelection', () => {
  it('ticks, unticks and counts by name, replacing the set on each change', () => {
    const s = useSelection()
    const first = s.chosen.value
    s.toggle('a.txt')
    s.set('b.txt', true)
    s.set('b.txt', true)
    expect(s.names.value).toEqual(['a.txt', 'b.txt'])
    expect(s.count.value).toBe(2)
    expect(s.chosen.value).not.toBe(first)
    const before = s.chosen.value
    s.set('c.txt', false) // no change: the same set stays
    expect(s.chosen.value).toBe(before)
    s.toggle('a.txt')
    expect(s.names.value).toEqual(['b.txt'])
  })

  it('keeps only the ticks of names a new listing still has', () => {
    const s = useSelection()
    s.replace(['a', 'gone', 'b'])
    s.keepOnly(entries('a', 'b', 'c'))
    expect(s.names.value).toEqual(['a', 'b'])
  })

  it.each([
    ['nothing shown', [], [], false],
    ['some ticked', ['a'], ['a', 'b'], false],
    ['all ticked', ['a', 'b', 'x'], ['a', 'b'], true],
  ])('allOf with %s', (_, ticked, shown, expected) => {
    const s = useSelection()
    s.replace(ticked)
    expect(s.allOf(entries(...shown))).toBe(expected)
  })
})

describe('useLongPress', () => {
  it('fires after a held touch and swallows the click that follows, once', () => {
    vi.useFakeTimers()
    try {
      const onLong = vi.fn()
      const press = useLongPress(onLong, { delay: 500 })
      press.start('a', { pointerType: 'touch' })
      vi.advanceTimersByTime(499)
      expect(onLong).not.toHaveBeenCalled()
      vi.advanceTimersByTime(1)
      expect(onLong).toHaveBeenCalledWith('a')
      expect(press.wasLong()).toBe(true)
      expect(press.wasLong()).toBe(false)
    } finally {
      vi.useRealTimers()
    }
  })

  it.each([
    ['a short tap', { pointerType: 'touch' }, (p) => p.cancel()],
    ['a mouse press', { pointerType: 'mouse' }, () => {}],
  ])('ignores %s', (_, event, between) => {
    vi.useFakeTimers()
    try {
      const onLong = vi.fn()
      const press = useLongPress(onLong, { delay: 500 })
      press.start('a', event)
      between(press)
      vi.advanceTimersByTime(1000)
      expect(onLong).not.toHaveBeenCalled()
      expect(press.wasLong()).toBe(false)
    } finally {
      vi.useRealTimers()
    }
  })
})
