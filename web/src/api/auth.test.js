import { describe, expect, it, vi } from 'vitest'
import { ApiClient, AUTH_STORAGE_KEY } from './client.js'
import { checkAuth, createAuthGate } from './auth.js'
import { encodeBase64Utf8 } from './base64.js'
import { fakeEnv, jsonResponse, urlsOf } from '../testing/fakeBrowser.js'

const OWN = 'http://192.168.1.20:8080'

function gateCase({ required, stored, accepted = 'secret', statusAnswer }) {
  const routes = {
    [`GET ${OWN}/api/auth/status`]: statusAnswer ?? jsonResponse(200, { password_required: required }),
    [`GET ${OWN}/api/info`]: (_, init) =>
      init.headers.Authorization === `Basic ${encodeBase64Utf8(`:${accepted}`)}`
        ? jsonResponse(200, {})
        : jsonResponse(401, { error_code: 'INVALID_PASSWORD', message: 'Invalid password' }),
  }
  const env = fakeEnv({ routes, session: stored === undefined ? {} : { [AUTH_STORAGE_KEY]: stored } })
  return { api: new ApiClient({ env }), env }
}

describe('checkAuth', () => {
  it.each([
    ['no password is required', { required: false }, true, 1],
    ['the remembered password is accepted', { required: true, stored: encodeBase64Utf8('secret') }, true, 2],
    ['the remembered password is refused', { required: true, stored: encodeBase64Utf8('old') }, false, 2],
    ['nothing is remembered', { required: true }, false, 1],
    ['the remembered value is not Base64', { required: true, stored: '%%%' }, false, 1],
  ])('when %s opens the gate: %s', async (_, setup, opens, requests) => {
    const { api, env } = gateCase(setup)
    await expect(checkAuth(api)).resolves.toBe(opens)
    expect(env.fetch).toHaveBeenCalledTimes(requests)
    if (setup.stored === '%%%') expect(env.sessionStorage.data.has(AUTH_STORAGE_KEY)).toBe(false)
  })

  it('opens the gate when the server cannot be asked', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const { api, env } = gateCase({ statusAnswer: new TypeError('Failed to fetch') })
    await expect(checkAuth(api)).resolves.toBe(true)
    expect(urlsOf(env.fetch)).toEqual([`GET ${OWN}/api/auth/status`])
  })

  it('asks for the status without credentials even when a password is remembered', async () => {
    const { api, env } = gateCase({ required: true, stored: encodeBase64Utf8('secret') })
    await checkAuth(api)
    expect(env.fetch.mock.calls[0][1]?.headers ?? {}).toEqual({})
  })
})

describe('auth gate', () => {
  it('stays closed until opened, then releases every waiter', async () => {
    const gate = createAuthGate()
    const waiter = vi.fn()
    gate.whenOpen().then(waiter)
    await Promise.resolve()
    expect([gate.opened.value, waiter.mock.calls.length]).toEqual([false, 0])
    gate.open()
    await gate.whenOpen()
    expect([gate.opened.value, waiter.mock.calls.length]).toEqual([true, 1])
  })
})
