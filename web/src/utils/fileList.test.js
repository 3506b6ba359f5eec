import { describe, expect, test } from 'vitest'
import { filterFiles, joinPath, nextSort, pathLevels, sortArrow, sortFiles } from './fileList.js'

const names = (list) => list.map((f) => f.name)

// Server order; "b" and "B.txt" tie on size, "a.txt" and "c.txt" on time.
const files = [
  { name: 'c.txt', size: 300, modified: '2024-01-02T00:00:00Z' },
  { name: 'zeta', size: 0, modified: '2024-01-05T00:00:00Z', is_dir: true },
  { name: 'a.txt', size: 100, modified: '2024-01-02T00:00:00Z' },
  { name: 'B.txt', size: 200, modified: '2024-01-01T00:00:00Z' },
  { name: 'alpha', modified: '2024-01-03T00:00:00Z', is_dir: true },
  { name: 'b', size: 200, modified: '2024-01-04T00:00:00Z' },
]

describe('sortFiles', () => {
  test.each([
    ['type', 'asc', ['alpha', 'zeta', 'a.txt', 'b', 'B.txt', 'c.txt']],
    // "type" ignores the direction.
    ['type', 'desc', ['alpha', 'zeta', 'a.txt', 'b', 'B.txt', 'c.txt']],
    ['name', 'asc', ['a.txt', 'alpha', 'b', 'B.txt', 'c.txt', 'zeta']],
    ['name', 'desc', ['zeta', 'c.txt', 'B.txt', 'b', 'alpha', 'a.txt']],
    // Equal times keep the server's order in both directions.
    ['time', 'asc', ['B.txt', 'c.txt', 'a.txt', 'alpha', 'b', 'zeta']],
    ['time', 'desc', ['zeta', 'b', 'alpha', 'c.txt', 'a.txt', 'B.txt']],
    // A missing size counts as 0; ties keep the server's order.
    ['size', 'asc', ['zeta', 'alpha', 'a.txt', 'B.txt', 'b', 'c.txt']],
    ['size', 'desc', ['c.txt', 'B.txt', 'b', 'a.txt', 'zeta', 'alpha']],
  ])('%s %s', (key, order, expected) => {
    expect(names(sortFiles(files, key, order))).toEqual(expected)
  })

  test('returns a copy and leaves the list alone', () => {
    const before = names(files)
    const sorted = sortFiles(files, 'name', 'asc')
    expect(sorted).not.toBe(files)
    expect(names(files)).toEqual(before)
  })
})

describe('nextSort and its arrow', () => {
  test.each([
    [{ key: 'type', order: 'asc' }, 'type', { key: 'type', order: 'desc' }],
    [{ key: 'type', order: 'desc' }, 'type', { key: 'type', order: 'asc' }],
    [{ key: 'name', order: 'desc' }, 'size', { key: 'size', order: 'asc' }],
    [{ key: 'time', order: 'asc' }, 'name', { key: 'name', order: 'asc' }],
  ])('%j then %s', (current, chosen, expected) => {
    expect(nextSort(current, chosen)).toEqual(expected)
  })

  test('arrows', () => {
    expect(sortArrow('asc')).toBe('↑')
    expect(sortArrow('desc')).toBe('↓')
  })
})

describe('filterFiles', () => {
  test('matches part of the name ignoring case', () => {
    expect(names(filterFiles(files, 'TXT'))).toEqual(['c.txt', 'a.txt', 'B.txt'])
    expect(names(filterFiles(files, 'Al'))).toEqual(['alpha'])
  })

  test('empty search keeps the whole list, no match gives none', () => {
    expect(filterFiles(files, '')).toBe(files)
    expect(filterFiles(files, 'nothing')).toEqual([])
  })
})

describe('folder paths', () => {
  test.each([
    ['', 'x.txt', 'x.txt'],
    ['a', 'b c.txt', 'a/b c.txt'],
    ['a/b', 'c', 'a/b/c'],
  ])('joinPath(%j, %j)', (folder, name, path) => {
    expect(joinPath(folder, name)).toBe(path)
  })

  test('breadcrumb levels list the path up to each level', () => {
    expect(pathLevels('')).toEqual([])
    expect(pathLevels('a/b c//d')).toEqual([
      { name: 'a', path: 'a' },
      { name: 'b c', path: 'a/b c' },
      { name: 'd', path: 'a/b c/d' },
    ])
  })
})
