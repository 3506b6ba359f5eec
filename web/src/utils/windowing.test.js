import { describe, expect, test } from 'vitest'
import { gridColumns, windowRange } from './windowing.js'

describe('windowRange', () => {
  test.each([
    ['the top of a long list', { scrollTop: 0, viewport: 400, rowHeight: 40, rowCount: 5000 }, { first: 0, last: 14, before: 0, after: 4986 * 40 }],
    ['the middle', { scrollTop: 4000, viewport: 400, rowHeight: 40, rowCount: 5000 }, { first: 96, last: 114, before: 96 * 40, after: 4886 * 40 }],
    ['the end', { scrollTop: 199600, viewport: 400, rowHeight: 40, rowCount: 5000 }, { first: 4986, last: 5000, before: 4986 * 40, after: 0 }],
    ['a short list', { scrollTop: 0, viewport: 400, rowHeight: 40, rowCount: 3 }, { first: 0, last: 3, before: 0, after: 0 }],
    ['an empty list', { scrollTop: 0, viewport: 400, rowHeight: 40, rowCount: 0 }, { first: 0, last: 0, before: 0, after: 0 }],
    ['no size measured yet', { scrollTop: 0, viewport: 0, rowHeight: 40, rowCount: 50 }, { first: 0, last: 5, before: 0, after: 45 * 40 }],
  ])('%s', (_, input, expected) => {
    expect(windowRange({ overscan: 4, ...input })).toEqual(expected)
  })

  test('draws a bounded number of rows however long the list', () => {
    const { first, last } = windowRange({ scrollTop: 1e6, viewport: 800, rowHeight: 40, rowCount: 50000 })
    expect(last - first).toBeLessThanOrEqual(30)
  })
})

describe('gridColumns', () => {
  test.each([
    [0, 1],
    [100, 1],
    [120, 1],
    [256, 2],
    [1000, 7],
  ])('%i px wide holds %i columns', (width, columns) => {
    expect(gridColumns(width, 120, 16)).toBe(columns)
  })
})
