import { vi } from 'vitest'

// A small stand-in for the browser facilities the API client uses, so tests
// can choose the page's origin and see every request it makes.

export function memoryStorage(initial = {}) {
  const data = new Map(Object.entries(initial))
  return {
    data,
    getItem: (k) => (data.has(k) ? data.get(k) : null),
    setItem: (k, v) => data.set(k, String(v)),
    removeItem: (k) => data.delete(k),
  }
}

export function jsonResponse(status, body, statusText = '') {
  return new Response(body === undefined ? null : JSON.stringify(body), {
    status,
    statusText,
    headers: { 'Content-Type': 'application/json; charset=utf-8' },
  })
}

// Answers each request with routes[`${METHOD} ${url}`] (a response, a
// function returning one, or an Error to throw); anything else is a 404.
export function fakeFetch(routes = {}) {
  return vi.fn(async (url, init = {}) => {
    const key = `${init.method ?? 'GET'} ${url}`
    let answer = routes[key]
    if (typeof answer === 'function') answer = answer(url, init)
    if (answer instanceof Error) throw answer
    if (answer instanceof Response) return answer.clone()
    return answer ?? jsonResponse(404, { error_code: 'NOT_FOUND', message: 'Not found' }, 'Not Found')
  })
}

export function headersOf(fetchMock, index) {
  return fetchMock.mock.calls[index][1]?.headers ?? {}
}

export function urlsOf(fetchMock) {
  return fetchMock.mock.calls.map(([url, init]) => `${init?.method ?? 'GET'} ${url}`)
}

// Records one request; the test finishes it with respond() or fail().
export class FakeXMLHttpRequest {
  static last = null

  constructor() {
    this.headers = {}
    this.upload = {}
    FakeXMLHttpRequest.last = this
  }

  open(method, url) {
    this.method = method
    this.url = url
  }

  setRequestHeader(name, value) {
    this.headers[name] = value
  }

  send(body) {
    this.body = body
  }

  progress(loaded, total) {
    this.upload.onprogress?.({ lengthComputable: total > 0, loaded, total })
  }

  respond(status, responseText = '', statusText = '') {
    Object.assign(this, { status, responseText, statusText })
    this.onload?.()
  }

  fail() {
    this.onerror?.()
  }
}

export function fakeEnv({ origin = 'http://192.168.1.20:8080', routes = {}, session = {}, host } = {}) {
  const url = new URL(origin)
  const env = {
    location: { origin: url.origin, hostname: url.hostname, port: url.port },
    fetch: fakeFetch(routes),
    sessionStorage: memoryStorage(session),
    document: globalThis.document,
    FormData: globalThis.FormData,
    XMLHttpRequest: FakeXMLHttpRequest,
  }
  if (host) env.pelmorHost = host
  return env
}
