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

// Both ways of sending, each finished by the test: the resumable one stops
// as its signal says (pause or cancel), like the real one.
function bothWaysApi() {
  const { api, calls } = controlledApi()
  const resumed = []
  api.uploadResumable = vi.fn(
    (f, options) =>
      new Promise((resolve, reject) => {
        options.signal.addEventListener('abort', () =>
          reject(Object.assign(new Error('stopped'), options.signal.reason === 'pause' ? { paused: true } : { cancelled: true })),
        )
        resumed.push({ file: f, options, resolve, reject })
      }),
  )
  api.forgetUploads = vi.fn(async () => {})
  api.unfinishedUploads = vi.fn(async () => [])
  return { api, calls, resumed }
}

describe('useUploads through resumable uploads', () => {
  const statuses = (up) => up.entries.value.map((e) => e.status)

  it('goes queued → uploading → paused → uploading again → done; a pause frees a sending slot', async () => {
    const { api, calls, resumed } = bothWaysApi()
    const onStored = vi.fn()
    const up = useUploads({ api, resumable: () => true, onStored, linger: 1e6 })
    up.add([file('a.bin'), file('b.bin'), file('c.bin')])
    expect(statuses(up)).toEqual(['uploading', 'uploading', 'queued'])
    expect(calls).toHaveLength(0)

    const [a] = up.entries.value
    up.pause(a.id)
    await flush()
    expect(statuses(up)).toEqual(['paused', 'uploading', 'uploading'])
    expect(api.forgetUploads).not.toHaveBeenCalled()

    up.resume(a.id)
    expect(statuses(up)).toEqual(['queued', 'uploading', 'uploading'])
    resumed[1].resolve({ name: 'b.bin' })
    await flush()
    expect(statuses(up)).toEqual(['uploading', 'done', 'uploading'])
    expect(resumed[3].file.name).toBe('a.bin')
    resumed[3].resolve({ name: 'a (1).bin' })
    await flush()
    expect(up.entries.value[0]).toMatchObject({ status: 'done', storedName: 'a (1).bin', percent: 100 })
    expect(onStored).toHaveBeenCalledTimes(2)
  })

  it('cancel ends the server side of a paused upload and stops a sending one; removing a failed one gives it up', async () => {
    const { api, resumed } = bothWaysApi()
    const up = useUploads({ api, resumable: () => true, folder: () => 'docs' })
    up.add([file('a.bin'), file('b.bin'), file('c.bin'), file('d.bin')])
    const [a, b, c, d] = up.entries.value
    up.pause(d.id) // queued: it waits without taking a slot
    up.pause(a.id)
    await flush()
    expect(statuses(up)).toEqual(['paused', 'uploading', 'uploading', 'paused'])

    up.cancel(a.id)
    expect(api.forgetUploads).toHaveBeenCalledWith(null, { file: a.file, folder: 'docs' })
    up.cancel(b.id)
    await flush()
    expect(resumed[1].options.signal.reason).toBe('cancel')
    expect(statuses(up)).toEqual(['cancelled', 'cancelled', 'uploading', 'paused'])
    expect(api.forgetUploads).toHaveBeenCalledTimes(1)

    // A failed one keeps its place on the server for a retry; removing it gives it up.
    resumed[2].reject(Object.assign(new Error('Not enough free space'), { errorCode: 'INSUFFICIENT_STORAGE' }))
    await flush()
    expect(up.entries.value[2]).toMatchObject({ status: 'failed', errorCode: 'INSUFFICIENT_STORAGE' })
    up.remove(c.id)
    expect(api.forgetUploads).toHaveBeenLastCalledWith(null, { file: c.file, folder: 'docs' })
  })

  it('continues the bar from the offset the server holds; speed and time left count the new bytes only', async () => {
    const { api, resumed } = bothWaysApi()
    let clock = 0
    const up = useUploads({ api, resumable: () => true, now: () => clock })
    up.add([file('a.bin', 1000)])
    const entry = up.entries.value[0]
    resumed[0].options.onBytes(600, 1000)
    expect(entry.percent).toBe(60)
    clock = 1000
    resumed[0].options.onBytes(800, 1000)
    expect(entry).toMatchObject({ percent: 80, speed: 200, remaining: 1 })
    resumed[0].options.onRetrying(true)
    expect(entry.retrying).toBe(true)
  })

  it.each([
    ['the server offers no resumable uploads', 'uploadFile', false, true],
    ['the client cannot send them', 'uploadFile', true, false],
    ['both can', 'uploadResumable', true, true],
  ])('when %s, files go by %s', async (_, used, offered, clientCan) => {
    const { api } = bothWaysApi()
    if (!clientCan) delete api.uploadResumable
    const up = useUploads({ api, resumable: () => offered })
    up.add([file('a.bin')])
    expect(api.uploadFile).toHaveBeenCalledTimes(used === 'uploadFile' ? 1 : 0)
    expect(api.uploadResumable?.mock.calls ?? []).toHaveLength(used === 'uploadResumable' ? 1 : 0)
    // Only a resumable upload can pause.
    up.pause(up.entries.value[0].id)
    await flush()
    expect(up.entries.value[0].status).toBe(used === 'uploadResumable' ? 'paused' : 'uploading')
  })

  it('lists the unfinished uploads the browser remembers, less those being sent, and discards one on request', async () => {
    const { api } = bothWaysApi()
    const remembered = [
      { name: 'a.bin', folder: 'docs', size: 10, urlStorageKey: 'k1' },
      { name: 'b.bin', folder: '', size: 10, urlStorageKey: 'k2' },
    ]
    api.unfinishedUploads.mockImplementation(async () => remembered)
    const up = useUploads({ api, resumable: () => true, folder: () => 'docs' })
    await up.refreshUnfinished()
    expect(up.unfinished.value.map((u) => u.urlStorageKey)).toEqual(['k1', 'k2'])
    up.add([file('a.bin')])
    await flush()
    expect(up.unfinished.value.map((u) => u.urlStorageKey)).toEqual(['k2'])
    await up.discard(remembered[1])
    expect(api.forgetUploads).toHaveBeenCalledWith([remembered[1]])
    expect(up.unfinished.value).toEqual([])
  })
})
