import { describe, expect, it, vi } from 'vitest'
import { transferFigures, uploadTarget, useUploads } from './uploads.js'

const flush = () => new Promise((resolve) => setTimeout(resolve, 0))

describe('uploadTarget', () => {
  it.each([
    ['a plain file in the top', '', '', ''],
    ['a plain file in a folder', 'docs', '', 'docs'],
    ['a chosen folder', 'docs', 'trip/day 1/a.jpg', 'docs/trip/day 1'],
    ['a dropped folder', '', '/trip/a.jpg', 'trip'],
    ['a file of a chosen folder in the top', '', 'trip/a.jpg', 'trip'],
  ])('%s', (_, folder, relative, expected) => {
    expect(uploadTarget(folder, relative)).toBe(expected)
  })
})

describe('transferFigures', () => {
  it.each([
    ['nothing sent yet', 0, 100, 1000, { speed: 0, remaining: null }],
    ['half in one second', 50, 100, 1000, { speed: 50, remaining: 1 }],
    ['all sent', 100, 100, 2000, { speed: 50, remaining: 0 }],
  ])('%s', (_, loaded, total, elapsed, expected) => {
    expect(transferFigures(loaded, total, elapsed)).toEqual(expected)
  })
})

// An API whose uploads the test finishes one by one.
function controlledApi() {
  const calls = []
  const api = {
    uploadFile: vi.fn(
      (file, _onProgress, options) =>
        new Promise((resolve, reject) => {
          const call = { file, options, resolve, reject }
          options.signal.addEventListener('abort', () =>
            reject(Object.assign(new Error('Upload cancelled'), { cancelled: true })),
          )
          calls.push(call)
        }),
    ),
  }
  return { api, calls }
}

const file = (name, size = 10) => new File(['x'.repeat(size)], name)

describe('useUploads', () => {
  it('sends into the shown folder, two at a time, and reports the stored names when idle', async () => {
    const { api, calls } = controlledApi()
    const onIdle = vi.fn()
    const onStored = vi.fn()
    const up = useUploads({ api, folder: () => 'docs', onIdle, onStored, linger: 0 })
    up.add([file('a.txt'), file('b.txt'), { file: file('c.txt'), relativePath: 'trip/c.txt' }])
    expect(calls.map((c) => c.options.folder)).toEqual(['docs', 'docs'])
    expect(up.entries.value.map((e) => e.status)).toEqual(['uploading', 'uploading', 'queued'])

    calls[0].options.onBytes(5, 10)
    expect(up.entries.value[0].percent).toBe(50)
    calls[0].resolve({ name: 'a (1).txt' })
    await flush()
    expect(calls[2].options.folder).toBe('docs/trip')
    calls[1].resolve({ name: 'b.txt' })
    calls[2].resolve({ name: 'c.txt' })
    await flush()
    expect(onStored.mock.calls.map(([e]) => e.storedName)).toEqual(['a (1).txt', 'b.txt', 'c.txt'])
    expect(onIdle).toHaveBeenCalledTimes(1)
    expect(onIdle.mock.calls[0][0].map((e) => e.storedName)).toEqual(['a (1).txt', 'b.txt', 'c.txt'])
  })

  it('refuses a file over the limit without sending it', () => {
    const { api } = controlledApi()
    const onFailed = vi.fn()
    const up = useUploads({ api, maxFileSize: () => 5, onFailed })
    up.add([file('big.bin', 6), file('ok.bin', 5)])
    expect(api.uploadFile).toHaveBeenCalledTimes(1)
    expect(api.uploadFile.mock.calls[0][0].name).toBe('ok.bin')
    expect(up.entries.value[0]).toMatchObject({ status: 'refused', errorCode: 'FILE_TOO_LARGE' })
    expect(onFailed).toHaveBeenCalledWith(up.entries.value[0])
  })

  it('keeps a failed entry until it is retried or removed; a cancelled one likewise', async () => {
    const { api, calls } = controlledApi()
    const up = useUploads({ api, onFailed: () => {} })
    up.add([file('a.txt'), file('b.txt')])
    calls[0].reject(Object.assign(new Error('Failed to save file: disk full'), { errorCode: 'SAVE_FILE_ERROR' }))
    up.cancel(up.entries.value[1].id)
    await flush()
    expect(up.entries.value.map((e) => [e.status, e.errorCode])).toEqual([
      ['failed', 'SAVE_FILE_ERROR'],
      ['cancelled', null],
    ])

    up.retry(up.entries.value[0].id)
    expect(calls).toHaveLength(3)
    expect(up.entries.value[0].status).toBe('uploading')
    up.remove(up.entries.value[1].id)
    expect(up.entries.value.map((e) => e.name)).toEqual(['a.txt'])
  })
})

describe('files of a chosen folder', () => {
  it('make their folders first, each folder once, and an existing one does not stop them', async () => {
    const { api, calls } = controlledApi()
    const order = []
    api.mkdir = vi.fn(async (path) => {
      order.push(`mkdir ${path}`)
      if (path === 'docs/trip') throw Object.assign(new Error('File already exists'), { errorCode: 'FILE_EXISTS' })
      return { name: path }
    })
    api.uploadFile.mockImplementation((f, _p, options) => {
      order.push(`upload ${options.folder}/${f.name}`)
      return new Promise((resolve) => calls.push({ resolve }))
    })
    const onStored = vi.fn()
    const up = useUploads({ api, folder: () => 'docs', onStored, linger: 1e6 })
    up.add([
      file('plain.txt'),
      { file: file('a.txt'), relativePath: 'trip/a.txt' },
      { file: file('b.txt'), relativePath: 'trip/day 1/b.txt' },
      { file: file('c.txt'), relativePath: 'trip/c.txt' },
    ])
    // The plain file goes at once, without a folder.
    expect(order.slice(0, 2)).toEqual(['upload docs/plain.txt', 'mkdir docs/trip'])
    await flush()
    for (const call of calls.splice(0)) call.resolve({ name: 'x' })
    await flush()
    for (const call of calls.splice(0)) call.resolve({ name: 'x' })
    await flush()
    expect(api.mkdir.mock.calls.map(([p]) => p)).toEqual(['docs/trip', 'docs/trip/day 1'])
    const at = (event) => order.indexOf(event)
    for (const [folder, name] of [['docs/trip', 'a.txt'], ['docs/trip/day 1', 'b.txt'], ['docs/trip', 'c.txt']])
      expect(at(`mkdir ${folder}`)).toBeLessThan(at(`upload ${folder}/${name}`))
    expect(onStored).toHaveBeenCalledTimes(4)
  })
})
