import { describe, expect, it, vi } from 'vitest'
import { shallowRef } from 'vue'
import { TEXT_LIMIT } from '../utils/previewKinds.js'
import { useViewer } from './viewer.js'

const file = (name, size = 10) => ({ name, size, is_dir: false })
const settle = () => new Promise((resolve) => setTimeout(resolve, 0))

// A folder as shown: viewable and other entries mixed.
const LIST = [
  { name: 'holiday', is_dir: true },
  file('a.jpg'),
  file('setup.exe'),
  file('b.png'),
  file('clip.mp4'),
  file('notes.md'),
  file('huge.txt', TEXT_LIMIT + 1),
]

function makeViewer(list = LIST, api = {}) {
  const entries = shallowRef(list)
  const fake = {
    inlineURL: vi.fn(async (path) => `/files/${path}?inline=1`),
    readText: vi.fn(async (path) => `text of ${path}`),
    ...api,
  }
  const viewer = useViewer({ api: fake, entries: () => entries.value, pathOf: (e) => `pics/${e.name}` })
  return { viewer, api: fake, entries }
}

const shown = (viewer) => [viewer.current.value?.name ?? null, viewer.position.value.at, viewer.hasPrevious.value, viewer.hasNext.value]

describe('viewer', () => {
  it('moves through the viewable entries in the order shown and stops at both ends', () => {
    const { viewer } = makeViewer()
    expect(viewer.open(file('setup.exe'))).toBe(false)
    expect(viewer.open(LIST[0])).toBe(false)
    expect(viewer.isOpen.value).toBe(false)

    expect(viewer.open(file('b.png'))).toBe(true)
    expect(shown(viewer)).toEqual(['b.png', 2, true, true])
    expect(viewer.position.value.count).toBe(5)
    const steps = [
      ['next', ['clip.mp4', 3, true, true]],
      ['next', ['notes.md', 4, true, true]],
      ['next', ['huge.txt', 5, true, false]],
      ['next', ['huge.txt', 5, true, false]],
      ['previous', ['notes.md', 4, true, true]],
      ['previous', ['clip.mp4', 3, true, true]],
      ['previous', ['b.png', 2, true, true]],
      ['previous', ['a.jpg', 1, false, true]],
      ['previous', ['a.jpg', 1, false, true]],
    ]
    for (const [step, expected] of steps) {
      viewer[step]()
      expect(shown(viewer), step).toEqual(expected)
    }
    viewer.close()
    expect([viewer.isOpen.value, viewer.content.value.status]).toEqual([false, 'idle'])
  })

  it('follows the list when it changes, and closes when the shown entry is gone', () => {
    const { viewer, entries } = makeViewer()
    viewer.open(file('b.png'))
    entries.value = [file('z.jpg'), ...LIST]
    expect(shown(viewer)).toEqual(['b.png', 3, true, true])
    entries.value = LIST.filter((e) => e.name !== 'b.png')
    expect(viewer.isOpen.value).toBe(false)
  })

  it.each([
    ['a picture', 'a.jpg', { status: 'ready', url: '/files/pics/a.jpg?inline=1' }],
    ['a video', 'clip.mp4', { status: 'ready', url: '/files/pics/clip.mp4?inline=1' }],
    ['Markdown', 'notes.md', { status: 'ready', text: 'text of pics/notes.md' }],
    ['text over the limit, without reading it', 'huge.txt', { status: 'tooLarge' }],
  ])('shows %s', async (_, name, expected) => {
    const { viewer, api } = makeViewer()
    viewer.open(LIST.find((e) => e.name === name))
    if (name !== 'huge.txt') expect(viewer.content.value).toEqual({ status: 'loading' })
    await settle()
    expect(viewer.content.value).toEqual(expected)
    if (name === 'huge.txt') expect(api.readText).not.toHaveBeenCalled()
  })

  it('a failed load says so; an answer for an entry left behind is dropped and its read aborted', async () => {
    let finishA
    const signals = []
    const { viewer } = makeViewer(LIST, {
      inlineURL: (path) => (path.endsWith('a.jpg') ? new Promise((resolve) => (finishA = resolve)) : Promise.reject(new Error('gone'))),
      readText: (path, { signal }) => (signals.push(signal), new Promise(() => {})),
    })
    viewer.open(file('notes.md'))
    viewer.open(file('a.jpg'))
    expect(signals[0].aborted).toBe(true)
    viewer.next() // b.png fails
    await settle()
    finishA('/late')
    await settle()
    expect(viewer.current.value.name).toBe('b.png')
    expect(viewer.content.value).toMatchObject({ status: 'failed', error: { message: 'gone' } })
  })

  it('a player that lost its address gets a fresh one once per entry, with where to go on from', async () => {
    let n = 0
    const { viewer, api } = makeViewer(LIST, { inlineURL: vi.fn(async (path) => `/files/${path}?token=${++n}`) })
    viewer.open(file('clip.mp4'))
    await settle()
    expect(viewer.renew({ at: 42, playing: true })).toBe(true)
    await settle()
    expect(viewer.content.value).toEqual({ status: 'ready', url: '/files/pics/clip.mp4?token=2', resume: { at: 42, playing: true } })
    expect(viewer.renew({ at: 43, playing: true })).toBe(false)
    // Another entry may renew again.
    viewer.previous()
    viewer.next()
    await settle()
    expect(viewer.renew({ at: 1, playing: false })).toBe(true)
    expect(api.inlineURL).toHaveBeenCalledTimes(5)
  })
})
