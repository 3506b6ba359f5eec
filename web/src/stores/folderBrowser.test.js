import { describe, expect, it, vi } from 'vitest'
import { countEntries, isInside, useFolderBrowser } from './folderBrowser.js'

const dir = (name) => ({ name, is_dir: true })
const file = (name) => ({ name, is_dir: false })

// A share: docs (inner (deep), a.txt), photos, zeta, top.txt.
const TREE = {
  '': [file('top.txt'), dir('zeta'), dir('docs'), dir('photos')],
  docs: [dir('inner'), file('a.txt')],
  'docs/inner': [dir('deep'), file('b.txt')],
  'docs/inner/deep': [],
  photos: [file('c.jpg')],
  zeta: [],
}

function fakeApi() {
  return {
    getFiles: vi.fn(async (path) => {
      if (!(path in TREE)) throw Object.assign(new Error('Failed'), { errorCode: 'FILE_NOT_FOUND' })
      return TREE[path]
    }),
  }
}

describe('the move dialog folder browser', () => {
  it('lists only folders, sorted, and walks in and out', async () => {
    const browser = useFolderBrowser({ api: fakeApi() })
    await browser.open('')
    expect(browser.folders.value).toEqual(['docs', 'photos', 'zeta'])
    await browser.enter('docs')
    expect(browser.path.value).toBe('docs')
    expect(browser.folders.value).toEqual(['inner'])
    expect(browser.levels().map((l) => l.path)).toEqual(['docs'])
    await browser.up()
    expect(browser.path.value).toBe('')
  })

  it('offers neither a moved folder nor anything inside it', async () => {
    const browser = useFolderBrowser({ api: fakeApi(), moving: () => ['docs/inner', 'zeta'] })
    await browser.open('')
    expect(browser.folders.value).toEqual(['docs', 'photos'])
    await browser.enter('docs')
    expect(browser.folders.value).toEqual([])
  })

  it.each([
    ['the folder they are in', 'docs', ['docs/a.txt', 'docs/inner'], true],
    ['another folder', '', ['docs/a.txt'], false],
    ['mixed origins', 'docs', ['docs/a.txt', 'top.txt'], false],
    ['nothing moving', '', [], false],
  ])('isSourceFolder at %s', async (_, at, moving, expected) => {
    const browser = useFolderBrowser({ api: fakeApi(), moving: () => moving })
    await browser.open(at)
    expect(browser.isSourceFolder()).toBe(expected)
  })

  it('keeps the error of a failed listing and drops an overtaken answer', async () => {
    const api = fakeApi()
    const browser = useFolderBrowser({ api })
    await browser.open('missing')
    expect(browser.error.value.errorCode).toBe('FILE_NOT_FOUND')
    expect(browser.folders.value).toEqual([])

    let release
    api.getFiles.mockImplementationOnce(() => new Promise((resolve) => (release = () => resolve(TREE.docs))))
    const slow = browser.open('docs')
    await browser.open('')
    release()
    await slow
    expect(browser.path.value).toBe('')
    expect(browser.folders.value).toEqual(['docs', 'photos', 'zeta'])
    expect(browser.error.value).toBe(null)
  })
})

describe('isInside', () => {
  it.each([
    ['a', 'a', true],
    ['a/b', 'a', true],
    ['ab', 'a', false],
    ['b/a', 'a', false],
  ])('%s in %s', (target, path, expected) => expect(isInside(target, path)).toBe(expected))
})

describe('countEntries', () => {
  it('counts files and folders at every depth', async () => {
    expect(await countEntries(fakeApi(), 'docs')).toBe(4)
    expect(await countEntries(fakeApi(), 'zeta')).toBe(0)
  })

  it('gives up (null) past its listing budget', async () => {
    const api = fakeApi()
    expect(await countEntries(api, '', { limit: 3 })).toBe(null)
    expect(api.getFiles).toHaveBeenCalledTimes(3)
  })
})
