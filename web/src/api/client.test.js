import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiClient, AUTH_STORAGE_KEY } from './client.js'
import { encodeBase64Utf8 } from './base64.js'
import { FakeXMLHttpRequest, fakeEnv, headersOf, jsonResponse, urlsOf } from '../testing/fakeBrowser.js'

const OWN = 'http://192.168.1.20:8080'
const LAPTOP = { id: 'laptop', name: 'Laptop', ip: '192.168.1.31', port: 9000, isLocal: false, status: 'online', url: 'http://192.168.1.31:9000' }
const NO_URL = { ...LAPTOP, id: 'nourl', url: '' }
const OWN_REMOTE_VIEW = { id: 'local', name: 'Server', ip: '192.168.1.20', port: 8080, isLocal: false, status: 'online', url: OWN }
const OWN_LOCAL_VIEW = { ...OWN_REMOTE_VIEW, isLocal: true }

function makeClient(options = {}) {
  const env = fakeEnv(options)
  const api = new ApiClient({ env })
  return { api, env, fetch: env.fetch }
}

const basic = (password) => `Basic ${encodeBase64Utf8(`:${password}`)}`

// Every link the client clicks, as written into its href attribute.
let clicked
beforeEach(() => {
  clicked = []
  vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function () {
    clicked.push({ href: this.getAttribute('href'), download: this.getAttribute('download') })
  })
})
afterEach(() => {
  FakeXMLHttpRequest.last = null
})

describe('request target', () => {
  it.each([
    ['no device', null, OWN],
    ['the local device', OWN_LOCAL_VIEW, OWN],
    ['the own server seen from another machine', OWN_REMOTE_VIEW, OWN],
    ['another device', LAPTOP, 'http://192.168.1.31:9000'],
    ['another device without url', NO_URL, 'http://192.168.1.31:9000'],
  ])('with %s is %s', (_, device, expected) => {
    const { api } = makeClient()
    api.setCurrentDevice(device)
    expect(api.getBaseURL()).toBe(expected)
  })
})

describe('credentials', () => {
  it('sends no Authorization header while no password is held', async () => {
    const { api, fetch } = makeClient({ routes: { [`GET ${OWN}/api/files`]: jsonResponse(200, []) } })
    await api.getFiles()
    await api.getDevices().catch(() => {})
    expect(headersOf(fetch, 0)).toEqual({})
    expect(headersOf(fetch, 1)).toEqual({})
  })

  it.each([
    ['plain', 'secret'],
    ['with a colon', 'a:b:c'],
    ['beyond Latin-1', '密码🔑'],
  ])('builds Basic credentials with an empty user for a %s password', async (_, password) => {
    const { api, fetch } = makeClient({ routes: { [`GET ${OWN}/api/files`]: jsonResponse(200, []) } })
    api.setAuthCredentials(password)
    await api.getFiles()
    const header = headersOf(fetch, 0).Authorization
    expect(header).toBe(basic(password))
    const decoded = new TextDecoder().decode(Uint8Array.from(atob(header.slice(6)), (c) => c.charCodeAt(0)))
    expect(decoded).toBe(`:${password}`)
  })

  it('goes to the own server only, never to another device', async () => {
    const routes = {
      [`GET ${OWN}/api/files`]: jsonResponse(200, []),
      [`GET http://192.168.1.31:9000/api/files`]: jsonResponse(200, []),
    }
    const { api, fetch } = makeClient({ routes })
    api.setAuthCredentials('secret')
    api.setCurrentDevice(OWN_REMOTE_VIEW)
    await api.getFiles()
    api.setCurrentDevice(LAPTOP)
    await api.getFiles()
    expect(urlsOf(fetch)).toEqual([`GET ${OWN}/api/files`, 'GET http://192.168.1.31:9000/api/files'])
    expect(headersOf(fetch, 0).Authorization).toBe(basic('secret'))
    expect(headersOf(fetch, 1)).toEqual({})
  })

  it('keeps the password in session storage as UTF-8 Base64 and forgets it when emptied', () => {
    const { api, env } = makeClient()
    api.setAuthCredentials('pässwörd')
    expect(env.sessionStorage.data.get(AUTH_STORAGE_KEY)).toBe(encodeBase64Utf8('pässwörd'))
    api.setAuthCredentials('')
    expect(api.authCredentials).toBeNull()
    expect(env.sessionStorage.data.has(AUTH_STORAGE_KEY)).toBe(false)
  })

  it.each([
    ['a valid value', encodeBase64Utf8('日本語:x'), { password: '日本語:x' }, true],
    ['text that is not Base64', 'not base64!!', null, false],
    ['Base64 of bytes that are not UTF-8', btoa('\xff\xfe'), null, false],
  ])('restores %s', (_, stored, credentials, kept) => {
    const { api, env } = makeClient({ session: { [AUTH_STORAGE_KEY]: stored } })
    api.restoreAuthCredentials()
    expect(api.authCredentials).toEqual(credentials)
    expect(env.sessionStorage.data.has(AUTH_STORAGE_KEY)).toBe(kept)
  })
})

describe('path encoding', () => {
  const path = 'a/b c.txt'

  it('encodes slash and space in the listing query', async () => {
    const { api, fetch } = makeClient({
      routes: { [`GET ${OWN}/api/files?path=a%2Fb%20c`]: jsonResponse(200, []), [`GET ${OWN}/api/files`]: jsonResponse(200, []) },
    })
    await api.getFiles('a/b c')
    await api.getFiles()
    expect(urlsOf(fetch)).toEqual([`GET ${OWN}/api/files?path=a%2Fb%20c`, `GET ${OWN}/api/files`])
  })

  it('encodes slash and space in the delete address', async () => {
    const { api, fetch } = makeClient({ routes: { [`DELETE ${OWN}/api/files/a%2Fb%20c.txt`]: jsonResponse(200, { message: 'ok' }) } })
    await expect(api.deleteFile(path)).resolves.toEqual({ message: 'ok' })
    expect(urlsOf(fetch)).toEqual([`DELETE ${OWN}/api/files/a%2Fb%20c.txt`])
  })

  it('downloads by plain link without a password', async () => {
    const { api, fetch } = makeClient()
    await expect(api.downloadFile(path)).resolves.toEqual({ success: true })
    expect(fetch).not.toHaveBeenCalled()
    expect(clicked).toEqual([{ href: `${OWN}/files/a%2Fb%20c.txt`, download: path }])
    expect(document.querySelectorAll('a')).toHaveLength(0)
  })
})

describe('token downloads', () => {
  const tokenURL = `${OWN}/api/download-token?filename=a%2Fb%20c.txt`

  it('fetch a fresh token with credentials for every download from the own server', async () => {
    let n = 0
    const { api, fetch } = makeClient({
      routes: { [`GET ${tokenURL}`]: () => jsonResponse(200, { token: `t+${++n}/=`, expires_in: 300 }) },
    })
    api.setAuthCredentials('secret')
    await api.downloadFile('a/b c.txt')
    await api.downloadFile('a/b c.txt')
    expect(headersOf(fetch, 0).Authorization).toBe(basic('secret'))
    expect(clicked.map((c) => c.href)).toEqual([
      `${OWN}/files/a%2Fb%20c.txt?token=t%2B1%2F%3D`,
      `${OWN}/files/a%2Fb%20c.txt?token=t%2B2%2F%3D`,
    ])
  })

  it('are never used for another device', async () => {
    const { api, fetch } = makeClient()
    api.setAuthCredentials('secret')
    api.setCurrentDevice(LAPTOP)
    await expect(api.downloadFile('x.bin')).resolves.toEqual({ success: true })
    expect(fetch).not.toHaveBeenCalled()
    expect(clicked[0].href).toBe('http://192.168.1.31:9000/files/x.bin')
  })

  it.each([
    [401, 'AUTH_REQUIRED'],
    [500, 'Failed to get download token'],
  ])('turn a %i token answer into a failed result, never a throw', async (status, error) => {
    const { api } = makeClient({ routes: { [`GET ${tokenURL}`]: jsonResponse(status, { message: 'x' }) } })
    api.setAuthCredentials('secret')
    vi.spyOn(console, 'error').mockImplementation(() => {})
    await expect(api.downloadFile('a/b c.txt')).resolves.toEqual({ success: false, error })
    expect(clicked).toEqual([])
  })
})

describe('error texts', () => {
  const cases = [
    ['getDevices', `GET ${OWN}/api/devices`, 401, 'AUTH_REQUIRED', {}, []],
    ['getDevices', `GET ${OWN}/api/devices`, 500, 'Failed to fetch devices: Internal Server Error', {}, []],
    ['getFiles', `GET ${OWN}/api/files`, 401, 'AUTH_REQUIRED', {}, []],
    ['getFiles', `GET ${OWN}/api/files`, 403, 'Failed to fetch files', { message: 'x' }, []],
    ['deleteFile', `DELETE ${OWN}/api/files/f`, 401, 'AUTH_REQUIRED', {}, ['f']],
    ['deleteFile', `DELETE ${OWN}/api/files/f`, 403, 'Delete is disabled', { message: 'Delete is disabled' }, ['f']],
    ['deleteFile', `DELETE ${OWN}/api/files/f`, 500, 'Delete failed', undefined, ['f']],
    ['getAuthStatus', `GET ${OWN}/api/auth/status`, 500, 'Failed to get auth status', {}, []],
    ['getLocalServerInfo', `GET ${OWN}/api/local/info`, 401, 'Failed to fetch local server info: Unauthorized', {}, []],
    ['getServerInfo', `GET ${OWN}/api/info`, 403, 'Failed to fetch server info: Forbidden', {}, []],
    ['updateConfig', `PUT ${OWN}/api/config`, 400, 'Port must be between 5000 and 65535', { message: 'Port must be between 5000 and 65535' }, [{}]],
    ['updateConfig', `PUT ${OWN}/api/config`, 500, 'Failed to update config', undefined, [{}]],
  ]
  const statusText = { 400: 'Bad Request', 401: 'Unauthorized', 403: 'Forbidden', 500: 'Internal Server Error' }

  it.each(cases)('%s: %s answered %i rejects with "%s"', async (op, key, status, text, body, args) => {
    const { api } = makeClient({ routes: { [key]: jsonResponse(status, body, statusText[status]) } })
    await expect(api[op](...args)).rejects.toThrow(new Error(text))
  })

  it('lists the answered devices, or none when the answer has no list', async () => {
    const { api } = makeClient({ routes: { [`GET ${OWN}/api/devices`]: jsonResponse(200, { devices: [LAPTOP] }) } })
    await expect(api.getDevices()).resolves.toEqual([LAPTOP])
    const empty = makeClient({ routes: { [`GET ${OWN}/api/devices`]: jsonResponse(200, {}) } })
    await expect(empty.api.getDevices()).resolves.toEqual([])
  })

  it('verifyPassword is true only for a 2xx status and checks the given password, not the held one', async () => {
    const { api, fetch } = makeClient({
      routes: {
        [`GET ${OWN}/api/info`]: (_, init) =>
          init.headers.Authorization === basic('right') ? jsonResponse(200, {}) : jsonResponse(403, {}),
      },
    })
    api.setAuthCredentials('held')
    await expect(api.verifyPassword('right')).resolves.toBe(true)
    await expect(api.verifyPassword('wrong')).resolves.toBe(false)
    expect(fetch).toHaveBeenCalledTimes(2)
  })
})

describe('folder actions and settings over HTTP', () => {
  it('openSharedDir answers with the status and never throws', async () => {
    const ok = makeClient({ routes: { [`POST ${OWN}/api/open_dir`]: jsonResponse(200, {}) } })
    await expect(ok.api.openSharedDir()).resolves.toBe(true)
    const refused = makeClient({ routes: { [`POST ${OWN}/api/open_dir`]: jsonResponse(403, {}) } })
    await expect(refused.api.openSharedDir()).resolves.toBe(false)
    const down = makeClient({ routes: { [`POST ${OWN}/api/open_dir`]: new TypeError('Failed to fetch') } })
    await expect(down.api.openSharedDir()).resolves.toBe(false)
  })

  it('selectDirectory gives the chosen path, or null after a failure', async () => {
    const ok = makeClient({ routes: { [`POST ${OWN}/api/select_dir`]: jsonResponse(200, { path: '/home/u/Share' }) } })
    await expect(ok.api.selectDirectory()).resolves.toBe('/home/u/Share')
    const log = vi.spyOn(console, 'error').mockImplementation(() => {})
    const refused = makeClient({ routes: { [`POST ${OWN}/api/select_dir`]: jsonResponse(403, { message: 'no' }) } })
    await expect(refused.api.selectDirectory()).resolves.toBeNull()
    expect(log.mock.calls[0][0]).toBe('selectDirectory error:')
  })

  it('updateConfig sends the changes as JSON with credentials', async () => {
    const { api, fetch } = makeClient({ routes: { [`PUT ${OWN}/api/config`]: jsonResponse(200, { message: 'saved' }) } })
    api.setAuthCredentials('secret')
    const changes = { port: null, shared_dir: '/srv', password: '' }
    await api.updateConfig(changes)
    const [, init] = fetch.mock.calls[0]
    expect(init.headers).toEqual({ 'Content-Type': 'application/json', Authorization: basic('secret') })
    expect(init.body).toBe('{"port":null,"shared_dir":"/srv","password":""}')
  })
})

describe('server status of another device', () => {
  const relay = `GET ${OWN}/api/devices/laptop/info`
  const direct = 'GET http://192.168.1.31:9000/api/info'
  const status = { running: true, urls: ['http://192.168.1.31:9000'] }

  it.each([
    ['the relay answers', { [relay]: jsonResponse(200, status) }, [relay]],
    ['the relay refuses', { [relay]: jsonResponse(502, {}), [direct]: jsonResponse(200, status) }, [relay, direct]],
    ['the relay is unreachable', { [relay]: new TypeError('down'), [direct]: jsonResponse(200, status) }, [relay, direct]],
  ])('is fetched when %s', async (_, routes, requests) => {
    const { api, fetch } = makeClient({ routes })
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    api.setAuthCredentials('secret')
    api.setCurrentDevice(LAPTOP)
    await expect(api.getServerInfo()).resolves.toEqual(status)
    expect(urlsOf(fetch)).toEqual(requests)
    expect(headersOf(fetch, 0).Authorization).toBe(basic('secret'))
    if (requests.length > 1) expect(headersOf(fetch, 1)).toEqual({})
  })

  it('fails with the device id when both ways fail', async () => {
    const { api } = makeClient({ routes: { [direct]: new TypeError('down') } })
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    api.setCurrentDevice(LAPTOP)
    await expect(api.getServerInfo()).rejects.toThrow('Failed to fetch server info for device laptop')
  })

  it('for the own server seen from another machine goes through the relay with id "local" and credentials', async () => {
    const { api, fetch } = makeClient({
      routes: { [`GET ${OWN}/api/devices/local/info`]: jsonResponse(500, {}), [`GET ${OWN}/api/info`]: jsonResponse(200, status) },
    })
    api.setAuthCredentials('secret')
    api.setCurrentDevice(OWN_REMOTE_VIEW)
    await api.getServerInfo()
    expect(urlsOf(fetch)).toEqual([`GET ${OWN}/api/devices/local/info`, `GET ${OWN}/api/info`])
    expect(headersOf(fetch, 1).Authorization).toBe(basic('secret'))
  })
})

describe('upload', () => {
  const file = new File(['hello'], 'b c.txt', { type: 'text/plain' })

  function startUpload(device, password) {
    const { api } = makeClient()
    if (password) api.setAuthCredentials(password)
    api.setCurrentDevice(device)
    const progress = []
    const result = api.uploadFile(file, (p) => progress.push(p))
    return { result, progress, xhr: FakeXMLHttpRequest.last }
  }

  it('posts one multipart field "file" with credentials and reports rounded progress', async () => {
    const { result, progress, xhr } = startUpload(null, 'secret')
    expect([xhr.method, xhr.url]).toEqual(['POST', `${OWN}/api/upload`])
    expect(xhr.headers).toEqual({ Authorization: basic('secret') })
    expect([...xhr.body.keys()]).toEqual(['file'])
    expect(xhr.body.get('file').name).toBe('b c.txt')
    xhr.progress(1, 3)
    xhr.progress(5, 0)
    xhr.progress(3, 3)
    xhr.respond(200, '{"message":"ok","files":["b c.txt"]}')
    await expect(result).resolves.toEqual({ message: 'ok', files: ['b c.txt'] })
    expect(progress).toEqual([33, 100])
  })

  it('names the target folder in the query and reports raw bytes', async () => {
    const { api } = makeClient()
    const bytes = []
    const result = api.uploadFile(file, null, { folder: 'docs/a b', onBytes: (l, t) => bytes.push([l, t]) })
    const xhr = FakeXMLHttpRequest.last
    expect(xhr.url).toBe(`${OWN}/api/upload?path=docs%2Fa%20b`)
    xhr.progress(2, 5)
    xhr.respond(200, '{"name":"b c (1).txt"}')
    await expect(result).resolves.toEqual({ name: 'b c (1).txt' })
    expect(bytes).toEqual([[2, 5]])
  })

  it('cancels through the signal', async () => {
    const { api } = makeClient()
    const stop = new AbortController()
    const result = api.uploadFile(file, null, { signal: stop.signal })
    const xhr = FakeXMLHttpRequest.last
    xhr.abort = () => xhr.onabort?.()
    stop.abort()
    await expect(result).rejects.toMatchObject({ cancelled: true })
  })

  it('goes to another device without credentials', () => {
    const { xhr } = startUpload(LAPTOP, 'secret')
    expect(xhr.url).toBe('http://192.168.1.31:9000/api/upload')
    expect(xhr.headers).toEqual({})
  })

  it.each([
    [403, '{"error_code":"REMOTE_UPLOAD_DISABLED","message":"Remote upload is disabled"}', 'Forbidden', 'Remote upload is disabled', 'REMOTE_UPLOAD_DISABLED'],
    [403, 'denied', 'Forbidden', 'Forbidden', 'REMOTE_UPLOAD_DISABLED'],
    [401, '{"error_code":"INVALID_PASSWORD","message":"Invalid password"}', 'Unauthorized', 'Invalid password', undefined],
    [413, '', '', 'Upload failed', undefined],
  ])('rejects a %i answer with its message and marks', async (status, body, statusText, message, code) => {
    const { result, xhr } = startUpload(null)
    xhr.respond(status, body, statusText)
    const err = await result.catch((e) => e)
    expect(err.message).toBe(message)
    expect(err.code).toBe(code)
    expect(err.status).toBe(status)
  })

  it('rejects a network failure with "Upload failed"', async () => {
    const { result, xhr } = startUpload(null)
    xhr.fail()
    await expect(result).rejects.toThrow(new Error('Upload failed'))
  })
})

describe('file operations', () => {
  it('send mkdir and move as JSON, and a recursive delete as a query', async () => {
    const { api, fetch } = makeClient({
      routes: {
        [`POST ${OWN}/api/mkdir`]: jsonResponse(201, { name: 'b', is_dir: true }),
        [`POST ${OWN}/api/move`]: jsonResponse(200, { name: 'y.txt' }),
        [`DELETE ${OWN}/api/files/a%2Fb?recursive=true`]: jsonResponse(200, { message: 'ok' }),
      },
    })
    api.setAuthCredentials('secret')
    await expect(api.mkdir('a/b')).resolves.toEqual({ name: 'b', is_dir: true })
    await expect(api.move('a/x.txt', 'b/y.txt')).resolves.toEqual({ name: 'y.txt' })
    await api.deleteFile('a/b', { recursive: true })
    expect(fetch.mock.calls.map(([, init]) => init.body)).toEqual([
      JSON.stringify({ path: 'a/b' }),
      JSON.stringify({ from: 'a/x.txt', to: 'b/y.txt' }),
      undefined,
    ])
    expect(headersOf(fetch, 1)).toEqual({ 'Content-Type': 'application/json', Authorization: basic('secret') })
  })

  it('carry the error_code of a refusal', async () => {
    const { api } = makeClient({
      routes: { [`POST ${OWN}/api/move`]: jsonResponse(409, { error_code: 'MOVE_INTO_ITSELF', message: 'no' }) },
    })
    await expect(api.move('a', 'a/b')).rejects.toMatchObject({ message: 'no', errorCode: 'MOVE_INTO_ITSELF' })
  })

  it.each([
    ['the whole share', '', [], null, `${OWN}/api/archive?path=`],
    ['named entries', 'a b', ['x&y.txt', 'sub'], null, `${OWN}/api/archive?path=a%20b&name=x%26y.txt&name=sub`],
    ['with a password: a folder token', 'docs', [], 'secret', `${OWN}/api/archive?path=docs&token=t%2B1`],
  ])('download an archive of %s by a plain link', async (_, folder, names, password, href) => {
    const { api, fetch } = makeClient({
      routes: { [`GET ${OWN}/api/download-token?folder=docs`]: jsonResponse(200, { token: 't+1' }) },
    })
    if (password) api.setAuthCredentials(password)
    await expect(api.downloadArchive(folder, names)).resolves.toEqual({ success: true })
    expect(clicked.map((c) => c.href)).toEqual([href])
    expect(fetch).toHaveBeenCalledTimes(password ? 1 : 0)
  })
})

describe('previews', () => {
  const thumbURL = `${OWN}/api/thumbnail/a%2Fb%20c.jpg?size=128`
  const tokenURL = `${OWN}/api/download-token?filename=a%2Fb%20c.mp4`

  it('load a thumbnail as a Blob with credentials, and carry the status of a refusal', async () => {
    const { api, fetch } = makeClient({
      routes: {
        [`GET ${thumbURL}`]: new Response(new Uint8Array([1, 2, 3]), { headers: { 'Content-Type': 'image/webp' } }),
        [`GET ${OWN}/api/thumbnail/huge.jpg?size=256`]: jsonResponse(422, { error_code: 'IMAGE_TOO_LARGE' }),
      },
    })
    api.setAuthCredentials('secret')
    const blob = await api.thumbnail('a/b c.jpg', { size: 128 })
    expect([...new Uint8Array(await blob.arrayBuffer())]).toEqual([1, 2, 3])
    expect(headersOf(fetch, 0).Authorization).toBe(basic('secret'))
    await expect(api.thumbnail('huge.jpg')).rejects.toMatchObject({ status: 422 })
  })

  it('do not count a withdrawn thumbnail request as an unreachable server', async () => {
    const abort = Object.assign(new Error('aborted'), { name: 'AbortError' })
    const { api } = makeClient({ routes: { [`GET ${thumbURL}`]: abort, [`GET ${OWN}/api/thumbnail/x.jpg?size=256`]: new TypeError('down') } })
    const heard = []
    api.onReachability((up) => heard.push(up))
    await expect(api.thumbnail('a/b c.jpg', { size: 128 })).rejects.toBe(abort)
    expect(heard).toEqual([])
    await expect(api.thumbnail('x.jpg')).rejects.toThrow('down')
    expect(heard).toEqual([false])
  })

  it.each([
    ['without a password', null, null, `${OWN}/files/a%2Fb%20c.mp4?inline=1`],
    ['with a password, through a fresh token', 'secret', null, `${OWN}/files/a%2Fb%20c.mp4?inline=1&token=t%2B1`],
    ['on another device, never with a token', 'secret', LAPTOP, 'http://192.168.1.31:9000/files/a%2Fb%20c.mp4?inline=1'],
  ])('show a file in place %s', async (_, password, device, expected) => {
    const { api, fetch } = makeClient({ routes: { [`GET ${tokenURL}`]: jsonResponse(200, { token: 't+1' }) } })
    api.setAuthCredentials(password)
    api.setCurrentDevice(device)
    expect(await api.inlineURL('a/b c.mp4')).toBe(expected)
    expect(fetch.mock.calls.length).toBe(password && !device ? 1 : 0)
  })

  it('read a text file with credentials and refuse a failed answer', async () => {
    const { api, fetch } = makeClient({
      routes: {
        [`GET ${OWN}/files/notes%2Fa.md`]: new Response('# Title\n', { headers: { 'Content-Type': 'text/markdown' } }),
      },
    })
    api.setAuthCredentials('secret')
    expect(await api.readText('notes/a.md')).toBe('# Title\n')
    expect(headersOf(fetch, 0).Authorization).toBe(basic('secret'))
    await expect(api.readText('gone.txt')).rejects.toMatchObject({ status: 404 })
  })
})
