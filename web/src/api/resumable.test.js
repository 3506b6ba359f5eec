import { beforeEach, describe, expect, it } from 'vitest'
import { Upload } from 'tus-js-client/lib.esm/browser/index.js'
import { WebStorageUrlStorage } from 'tus-js-client/lib.esm/browser/urlStorage.js'
import {
  CANCEL,
  PAUSE,
  forgetUploads,
  shouldRetryUpload,
  unfinishedUploads,
  uploadError,
  uploadResumable,
  uploadsOfFile,
} from './resumable.js'

const BASE = 'http://server.test:8080'

function response(status, headers = {}, body = '') {
  const lower = Object.fromEntries(Object.entries(headers).map(([k, v]) => [k.toLowerCase(), String(v)]))
  return {
    getStatus: () => status,
    getHeader: (name) => lower[name.toLowerCase()] ?? null,
    getBody: () => body,
    getUnderlyingObject: () => null,
  }
}

function decodeMetadata(header = '') {
  return Object.fromEntries(
    header
      .split(',')
      .filter(Boolean)
      .map((pair) => {
        const [key, value = ''] = pair.trim().split(' ')
        return [key, new TextDecoder().decode(Uint8Array.from(atob(value), (c) => c.charCodeAt(0)))]
      }),
  )
}

// A small resumable-upload server in memory, reached through the client's
// HTTP stack. dropAfter(n): the next PATCH breaks off after n of its bytes
// were stored, as a lost connection does; hangAfter(n): it stores n bytes
// and then never answers, as a connection over a dropped Wi-Fi does.
function memoryServer() {
  const uploads = new Map()
  const log = []
  let nextId = 1
  let drop = null
  let hang = false
  const stored = new Map()

  async function handle(method, url, headers, body) {
    const id = url.split('/api/uploads/')[1]
    const up = id && uploads.get(id)
    switch (method) {
      case 'POST': {
        const made = String(nextId++)
        uploads.set(made, {
          length: Number(headers['Upload-Length']),
          meta: decodeMetadata(headers['Upload-Metadata']),
          bytes: new Uint8Array(0),
        })
        return response(201, { Location: `/api/uploads/${made}`, 'Upload-Offset': 0 })
      }
      case 'HEAD':
        if (!up) return response(404)
        return response(200, { 'Upload-Offset': up.bytes.length, 'Upload-Length': up.length })
      case 'PATCH': {
        if (!up) return response(404)
        if (Number(headers['Upload-Offset']) !== up.bytes.length)
          return response(409, { 'Upload-Offset': up.bytes.length })
        let data = new Uint8Array(await body.arrayBuffer())
        const broken = drop !== null
        if (broken) data = data.slice(0, drop)
        drop = null
        const joined = new Uint8Array(up.bytes.length + data.length)
        joined.set(up.bytes)
        joined.set(data, up.bytes.length)
        up.bytes = joined
        if (broken && hang) {
          hang = false
          return new Promise(() => {})
        }
        if (broken) throw new Error('connection reset')
        const answer = { 'Upload-Offset': up.bytes.length }
        if (up.bytes.length === up.length) {
          const path = up.meta.path ? `${up.meta.path}/${up.meta.filename}` : up.meta.filename
          const name = stored.has(path) ? path.replace(/(\.\w+)$/, ' (1)$1') : path
          stored.set(name, up.bytes)
          uploads.delete(id)
          answer['Upload-Final-Name'] = encodeURIComponent(name).replaceAll('%2F', '/')
        }
        return response(204, answer)
      }
      case 'DELETE':
        if (!up) return response(404)
        uploads.delete(id)
        return response(204)
    }
    return response(405)
  }

  const httpStack = {
    getName: () => 'memory',
    createRequest(method, url) {
      const headers = {}
      return {
        getMethod: () => method,
        getURL: () => url,
        setHeader: (k, v) => (headers[k] = v),
        getHeader: (k) => headers[k],
        setProgressHandler: () => {},
        async send(body) {
          log.push(`${method} ${url.replace(BASE, '')}${method === 'PATCH' ? ` @${headers['Upload-Offset']}` : ''}`)
          return handle(method, url, headers, body)
        },
        abort: async () => {},
        getUnderlyingObject: () => null,
      }
    },
  }
  return {
    httpStack,
    log,
    uploads,
    stored,
    dropAfter: (n) => (drop = n),
    hangAfter: (n) => {
      drop = n
      hang = true
    },
  }
}

const bytesOf = (n, seed = 1) => Uint8Array.from({ length: n }, (_, i) => (i * 31 + seed) & 255)
const fileOf = (name, data, lastModified = 1700000000000) => new File([data], name, { lastModified })

let server
let urlStorage
beforeEach(() => {
  localStorage.clear()
  server = memoryServer()
  urlStorage = new WebStorageUrlStorage()
})

// One upload; stopAt(loaded) may abort it through its signal.
function send(file, { folder = '', stopAt, reason = PAUSE, env, offlineRetryMs = 60000 } = {}) {
  const controller = new AbortController()
  const progress = []
  const waits = []
  const promise = uploadResumable({
    baseURL: BASE,
    file,
    folder,
    signal: controller.signal,
    Upload,
    urlStorage,
    chunkSize: 100,
    retryDelays: [0, 0, 0],
    tusOptions: { httpStack: server.httpStack },
    env,
    offlineRetryMs,
    onRetrying: (waiting) => waits.push(waiting),
    onBytes(loaded) {
      progress.push(loaded)
      if (stopAt !== undefined && loaded >= stopAt) controller.abort(reason)
    },
  })
  return { promise, progress, waits }
}

describe('uploadResumable', () => {
  it('goes on after a dropped connection at the offset the server kept, and names the stored file', async () => {
    const data = bytesOf(250)
    server.dropAfter(40)
    const result = await send(fileOf('a.bin', data), { folder: 'docs' }).promise
    expect(server.log).toEqual([
      'POST /api/uploads',
      'PATCH /api/uploads/1 @0',
      'HEAD /api/uploads/1',
      'PATCH /api/uploads/1 @40',
      'PATCH /api/uploads/1 @140',
      'PATCH /api/uploads/1 @240',
    ])
    expect(server.stored.get('docs/a.bin')).toEqual(data)
    expect(result).toEqual({ name: 'a.bin', path: 'docs/a.bin' })

    // The same name again: the server's name counts, decoded.
    const again = await send(fileOf('a.bin', bytesOf(10, 2)), { folder: 'docs' }).promise
    expect(again).toEqual({ name: 'a (1).bin', path: 'docs/a (1).bin' })
    expect(await unfinishedUploads({ baseURL: BASE, urlStorage })).toEqual([])
  })

  it.each([
    ['the online event', true, 60000],
    ['a while, when no online event comes', false, 30],
  ])('gives up a hanging request when the browser goes offline and goes on after %s', async (_, online, offlineRetryMs) => {
    const env = new EventTarget()
    const data = bytesOf(150)
    server.hangAfter(70)
    const run = send(fileOf('a.bin', data), { env, offlineRetryMs })
    await expect.poll(() => server.log.length).toBe(2)
    env.dispatchEvent(new Event('offline'))
    expect(run.waits.at(-1)).toBe(true)
    await new Promise((resolve) => setTimeout(resolve, 10))
    expect(server.log).toEqual(['POST /api/uploads', 'PATCH /api/uploads/1 @0'])

    if (online) env.dispatchEvent(new Event('online'))
    expect(await run.promise).toEqual({ name: 'a.bin', path: 'a.bin' })
    expect(server.log.slice(2)).toEqual(['HEAD /api/uploads/1', 'PATCH /api/uploads/1 @70'])
    expect(run.waits.at(-1)).toBe(false)
    expect(server.stored.get('a.bin')).toEqual(data)
  })

  // After a pause (or a reload: nothing but the browser's storage is shared
  // between the two sends) the same file for the same folder goes on; a
  // file that differs in folder, size or time is another upload.
  it.each([
    ['the same file, same folder', 'docs', 'a.bin', bytesOf(250), 1, ['HEAD /api/uploads/1', 'PATCH /api/uploads/1 @100']],
    ['another folder', 'other', 'a.bin', bytesOf(250), 2, ['POST /api/uploads', 'PATCH /api/uploads/2 @0']],
    ['another size', 'docs', 'a.bin', bytesOf(251), 2, ['POST /api/uploads', 'PATCH /api/uploads/2 @0']],
    ['another time', 'docs', 'a.bin', bytesOf(250), 2, ['POST /api/uploads', 'PATCH /api/uploads/2 @0'], 5],
  ])('a paused upload, then %s', async (_, folder, name, data, uploadsOnServer, next, timeShift = 0) => {
    const first = send(fileOf('a.bin', bytesOf(250)), { folder: 'docs', stopAt: 100 })
    await expect(first.promise).rejects.toMatchObject({ paused: true })
    expect(server.uploads.get('1').bytes.length).toBe(100)

    server.log.length = 0
    const second = send(fileOf(name, data, 1700000000000 + timeShift), { folder })
    await second.promise
    expect(server.log.slice(0, 2)).toEqual(next)
    expect(server.uploads.size).toBe(uploadsOnServer - 1)
    if (uploadsOnServer === 1) {
      expect(second.progress[0]).toBe(100)
      expect(server.stored.get('docs/a.bin')).toEqual(data)
    }
  })

  it('cancel ends the upload on the server and forgets it in the browser', async () => {
    const file = fileOf('a.bin', bytesOf(250))
    const run = send(file, { folder: 'docs', stopAt: 100, reason: CANCEL })
    await expect(run.promise).rejects.toMatchObject({ cancelled: true })
    await expect.poll(() => server.log.at(-1)).toBe('DELETE /api/uploads/1')
    expect(server.uploads.size).toBe(0)
    await expect.poll(() => uploadsOfFile({ baseURL: BASE, file, folder: 'docs', urlStorage })).toEqual([])
  })

  it('fails with the server error of a refusal, without retrying it', async () => {
    const plain = server.httpStack.createRequest
    server.httpStack.createRequest = (method, url) => ({
      ...plain(method, url),
      send: async () => {
        server.log.push(method)
        return response(400, {}, JSON.stringify({ error_code: 'INVALID_FILENAME', message: 'Invalid filename' }))
      },
    })
    await expect(send(fileOf('bad.bin', bytesOf(5))).promise).rejects.toMatchObject({
      message: 'Invalid filename',
      errorCode: 'INVALID_FILENAME',
      status: 400,
    })
    expect(server.log).toEqual(['POST'])
  })
})

describe('unfinished uploads', () => {
  it('lists those of the server shown with name and folder, and are forgotten on both sides', async () => {
    const stop = (name, folder) => send(fileOf(name, bytesOf(250)), { folder, stopAt: 100 }).promise.catch(() => {})
    await stop('a.bin', 'docs')
    await stop('b.bin', '')
    await urlStorage.addUpload(JSON.stringify(['pelmor', 'http://elsewhere:1', '', 'c.bin', 1, 0]), {
      uploadUrl: 'http://elsewhere:1/api/uploads/9',
      size: 1,
    })
    const listed = await unfinishedUploads({ baseURL: BASE, urlStorage })
    expect(listed.map(({ name, folder, size }) => [name, folder, size])).toEqual([
      ['a.bin', 'docs', 250],
      ['b.bin', '', 250],
    ])

    await forgetUploads(listed.slice(0, 1), { urlStorage, Upload, tusOptions: { httpStack: server.httpStack } })
    expect([...server.uploads.keys()]).toEqual(['2'])
    expect((await unfinishedUploads({ baseURL: BASE, urlStorage })).map((u) => u.name)).toEqual(['b.bin'])
  })
})

describe('failures', () => {
  it.each([
    ['no answer (a network drop)', 0, true],
    ['offset conflict', 409, true],
    ['upload busy', 423, true],
    ['server error', 500, true],
    ['disk full', 507, false],
    ['refused name', 400, false],
    ['upload switched off', 403, false],
    ['too large', 413, false],
  ])('%s: retried %s', (_, status, retried) => {
    expect(shouldRetryUpload(status)).toBe(retried)
  })

  it.each([
    ['a JSON refusal', 400, '{"error_code":"INVALID_FILENAME","message":"Invalid filename"}', 'Invalid filename', 'INVALID_FILENAME', undefined],
    ['the upload switch', 403, '{"error_code":"REMOTE_UPLOAD_DISABLED","message":"no"}', 'no', 'REMOTE_UPLOAD_DISABLED', 'REMOTE_UPLOAD_DISABLED'],
    ['a plain answer', 502, 'Bad Gateway', 'Upload failed (502)', undefined, undefined],
  ])('%s reads like a multipart failure', (_, status, body, message, errorCode, code) => {
    const err = uploadError({ originalResponse: response(status, {}, body) })
    expect({ message: err.message, errorCode: err.errorCode, code: err.code }).toEqual({ message, errorCode, code })
  })
})
