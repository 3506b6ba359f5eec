import { describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'
import { useThumbnails } from './thumbnails.js'

const settle = () => new Promise((resolve) => setTimeout(resolve, 0))

// An API whose thumbnail answers the test controls by path, and object URLs
// that can be counted.
function fakes() {
  const pending = new Map()
  const api = {
    thumbnail: vi.fn(
      (path, { signal }) =>
        new Promise((resolve, reject) => {
          pending.set(path, { resolve, reject, signal })
        }),
    ),
  }
  let n = 0
  const live = new Set()
  const urls = {
    createObjectURL: () => {
      const url = `blob:${++n}`
      live.add(url)
      return url
    },
    revokeObjectURL: (url) => live.delete(url),
  }
  return { api, urls, pending, live }
}

describe('thumbnails of a file list', () => {
  it('gives an object URL once loaded and marks refusals and failures as none', async () => {
    const { api, urls, pending } = fakes()
    const thumbs = useThumbnails({ api, urls, limit: 4, size: 128 })
    for (const path of ['a.jpg', 'huge.jpg', 'odd.jpg']) thumbs.want(path)
    await settle()
    expect(api.thumbnail.mock.calls.map(([p, o]) => [p, o.size])).toEqual([
      ['a.jpg', 128],
      ['huge.jpg', 128],
      ['odd.jpg', 128],
    ])
    expect(thumbs.thumbOf('a.jpg')).toBeUndefined()
    pending.get('a.jpg').resolve(new Blob(['x']))
    pending.get('huge.jpg').reject(Object.assign(new Error('too large'), { status: 422 }))
    pending.get('odd.jpg').reject(new TypeError('network'))
    await settle()
    expect(thumbs.thumbOf('a.jpg')).toEqual({ url: 'blob:1' })
    expect(thumbs.thumbOf('huge.jpg')).toEqual({ none: true })
    expect(thumbs.thumbOf('odd.jpg')).toEqual({ none: true })
    // Known answers are not asked for again.
    thumbs.want('a.jpg')
    thumbs.want('huge.jpg')
    await settle()
    expect(api.thumbnail).toHaveBeenCalledTimes(3)
  })

  it('a file that changed (another version) is loaded again and its old picture not shown', async () => {
    const { api, urls, pending, live } = fakes()
    const thumbs = useThumbnails({ api, urls })
    thumbs.want('a.jpg', 'v1')
    await settle()
    pending.get('a.jpg').resolve(new Blob(['old']))
    await settle()
    expect(thumbs.thumbOf('a.jpg', 'v1')).toEqual({ url: 'blob:1' })
    expect(thumbs.thumbOf('a.jpg', 'v2')).toBeUndefined()
    thumbs.want('a.jpg', 'v2')
    await settle()
    expect(api.thumbnail).toHaveBeenCalledTimes(2)
    pending.get('a.jpg').resolve(new Blob(['new']))
    await settle()
    expect(thumbs.thumbOf('a.jpg', 'v2')).toEqual({ url: 'blob:2' })
    expect([...live]).toEqual(['blob:2'])
  })

  it('asks for the size the box of the tile needs on this screen; a smaller picture shows until the larger one comes', async () => {
    const { api, urls, pending, live } = fakes()
    let ratio = 1
    const thumbs = useThumbnails({ api, urls, pixelRatio: () => ratio })
    const row = { width: 28, height: 28 }
    const card = { width: 132, height: 104 }
    thumbs.want('a.jpg', 'v', { box: row })
    await settle()
    pending.get('a.jpg').resolve(new Blob(['small']))
    await settle()
    thumbs.want('a.jpg', 'v', { box: row }) // known at that size: not asked again
    thumbs.want('b.jpg', 'v', { box: row })
    await settle()
    ratio = 2 // the window went to a sharper screen
    thumbs.want('b.jpg', 'v', { box: card }) // the row's load is outgrown: aborted
    thumbs.want('a.jpg', 'v', { box: card })
    await settle()
    expect(api.thumbnail.mock.calls.map(([p, o]) => [p, o.size, o.signal.aborted])).toEqual([
      ['a.jpg', 128, false],
      ['b.jpg', 128, true],
      ['b.jpg', 512, false],
      ['a.jpg', 512, false],
    ])
    expect(thumbs.thumbOf('a.jpg', 'v')).toEqual({ url: 'blob:1' })
    pending.get('a.jpg').resolve(new Blob(['large']))
    await settle()
    expect(thumbs.thumbOf('a.jpg', 'v')).toEqual({ url: 'blob:2' })
    expect([...live]).toEqual(['blob:2'])
    // The larger one serves a smaller box as well.
    thumbs.want('a.jpg', 'v', { box: row })
    await settle()
    expect(api.thumbnail).toHaveBeenCalledTimes(4)
  })

  it('loads the tiles on screen in list order, whatever order they came into view', async () => {
    const { api, urls, pending } = fakes()
    const thumbs = useThumbnails({ api, urls, limit: 1 })
    for (const [path, rank] of [['first', 0], ['row2', 8], ['row1', 1], ['row3', 16]]) thumbs.want(path, '', { rank })
    await settle()
    for (const path of ['first', 'row1', 'row2']) {
      pending.get(path).resolve(new Blob([path]))
      await settle()
    }
    expect(api.thumbnail.mock.calls.map(([p]) => p)).toEqual(['first', 'row1', 'row2', 'row3'])
  })

  it('drop aborts a load of a tile that left the screen', async () => {
    const { api, urls, pending } = fakes()
    const thumbs = useThumbnails({ api, urls, limit: 1 })
    thumbs.want('a.jpg')
    thumbs.want('b.jpg')
    await settle()
    thumbs.drop('a.jpg')
    await settle()
    expect(pending.get('a.jpg').signal.aborted).toBe(true)
    expect(api.thumbnail.mock.calls.map(([p]) => p)).toEqual(['a.jpg', 'b.jpg'])
    expect(thumbs.thumbOf('a.jpg')).toBeUndefined()
  })

  it('keeps a bounded number, letting the least recently seen go and revoking their URLs', async () => {
    const { api, urls, pending, live } = fakes()
    const thumbs = useThumbnails({ api, urls, limit: 10, keep: 2 })
    for (const path of ['a', 'b']) thumbs.want(path)
    await settle()
    for (const path of ['a', 'b']) pending.get(path).resolve(new Blob([path]))
    await settle()
    thumbs.want('a') // seen again: b is now the oldest
    thumbs.want('c')
    await settle()
    pending.get('c').resolve(new Blob(['c']))
    await settle()
    expect([thumbs.thumbOf('a'), thumbs.thumbOf('b'), thumbs.thumbOf('c')]).toEqual([
      { url: 'blob:1' },
      undefined,
      { url: 'blob:3' },
    ])
    expect([...live]).toEqual(['blob:1', 'blob:3'])
  })

  it('reset (another folder) aborts every load and revokes every URL; so does the end of its scope', async () => {
    const { api, urls, pending, live } = fakes()
    const scope = effectScope()
    const thumbs = scope.run(() => useThumbnails({ api, urls }))
    thumbs.want('a')
    thumbs.want('b')
    await settle()
    pending.get('a').resolve(new Blob(['a']))
    await settle()
    thumbs.reset()
    expect(pending.get('b').signal.aborted).toBe(true)
    expect([thumbs.thumbOf('a'), live.size]).toEqual([undefined, 0])

    thumbs.want('c')
    await settle()
    scope.stop()
    expect(pending.get('c').signal.aborted).toBe(true)
  })
})
