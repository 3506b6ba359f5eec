import { describe, expect, it, vi } from 'vitest'
import { ApiClient } from './client.js'
import { detectDesktopHost, HOST_GLOBAL_NAME } from './host.js'
import { fakeEnv, jsonResponse, urlsOf } from '../testing/fakeBrowser.js'

// A desktop host whose server listens on 9100 and records every call.
function fakeHost(overrides = {}) {
  const serverInfo = {
    port: 9100,
    running: true,
    shared_dir: '/home/u/Pelmor',
    urls: ['http://192.168.1.20:9100'],
    shutdown_remaining: -1,
    features: { update_config: true },
    auto_shutdown: true,
    shutdown_minutes: null,
  }
  const listeners = new Map()
  const services = {
    serverService: {
      GetServerInfo: vi.fn(async () => serverInfo),
      OpenSharedDir: vi.fn(async () => {}),
      SelectDirectory: vi.fn(async () => '/home/u/Picked'),
      UpdateConfig: vi.fn(async () => 'saved'),
    },
    fileService: { SaveSharedFileAs: vi.fn(async () => '/home/u/Downloads/b c.txt') },
    feedbackService: { SubmitFeedback: vi.fn(async () => ({ success: true, msg: '' })) },
    UpdateServiceImpl: { CheckForUpdate: vi.fn(async () => ({ has_update: false })), OpenDownloadPage: vi.fn() },
  }
  for (const [name, ops] of Object.entries(overrides)) Object.assign(services[name], ops)
  const events = {
    on: vi.fn((name, handler) => {
      listeners.set(name, handler)
      return () => listeners.delete(name)
    }),
  }
  return { services, events, listeners }
}

function desktopClient(host = fakeHost(), routes = {}) {
  const env = fakeEnv({ origin: 'http://wails.localhost', routes, host })
  return { api: new ApiClient({ env }), host, fetch: env.fetch }
}

describe('host detection', () => {
  it.each([
    ['no host object', {}, false],
    ['a host without services', { [HOST_GLOBAL_NAME]: { events: {} } }, false],
    ['a host with services', { [HOST_GLOBAL_NAME]: { services: {} } }, true],
  ])('%s gives isDesktop %s', (_, globalObject, expected) => {
    expect(detectDesktopHost(globalObject) !== null).toBe(expected)
    expect(new ApiClient({ env: { ...globalObject, location: { origin: 'http://x' } } }).isDesktop).toBe(expected)
  })
})

describe('inside the desktop host', () => {
  it('talks HTTP to the loopback port that the host reports', async () => {
    const { api, fetch } = desktopClient(fakeHost(), {
      'GET http://127.0.0.1:9100/api/auth/status': jsonResponse(200, { password_required: false }),
      'GET http://127.0.0.1:9100/api/files': jsonResponse(200, []),
    })
    expect(api.getBaseURL()).toBe('http://127.0.0.1:8080')
    await expect(api.getAuthStatus()).resolves.toEqual({ password_required: false })
    await api.getFiles()
    expect(urlsOf(fetch)).toEqual([
      'GET http://127.0.0.1:9100/api/auth/status',
      'GET http://127.0.0.1:9100/api/files',
    ])
  })

  it('keeps the default port when the host cannot say', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { api } = desktopClient(fakeHost({ serverService: { GetServerInfo: vi.fn().mockRejectedValue(new Error('x')) } }))
    await api.updateDesktopPort()
    expect(api.desktopPort).toBe(8080)
    expect(warn.mock.calls[0][0]).toBe('Failed to get desktop port:')
  })

  it('reads server status and local information from the host, with defaults', async () => {
    const { api, fetch } = desktopClient()
    await expect(api.getServerInfo()).resolves.toMatchObject({ running: true, port: 9100 })
    expect(api.desktopPort).toBe(9100)
    await expect(api.getLocalServerInfo()).resolves.toEqual({
      features: { update_config: true },
      shared_dir: '/home/u/Pelmor',
      port: 9100,
      auto_shutdown: true,
      shutdown_minutes: 30,
      enable_delete: false,
      allow_remote_upload: false,
      max_file_size: 0,
    })
    expect(fetch).not.toHaveBeenCalled()
  })

  it('routes folder actions, settings and downloads to the host services', async () => {
    const { api, host, fetch } = desktopClient()
    await expect(api.openSharedDir()).resolves.toBe(true)
    await expect(api.selectDirectory()).resolves.toBe('/home/u/Picked')
    const changes = { shared_dir: '/srv' }
    await expect(api.updateConfig(changes)).resolves.toBe('saved')
    expect(host.services.serverService.UpdateConfig).toHaveBeenCalledWith(changes)
    await expect(api.downloadFile('a/b c.txt')).resolves.toEqual({ success: true, path: '/home/u/Downloads/b c.txt' })
    expect(host.services.fileService.SaveSharedFileAs).toHaveBeenCalledWith('a/b c.txt')
    expect(fetch).not.toHaveBeenCalled()
  })

  it('turns host failures and cancellations into the documented results', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const failing = fakeHost({
      serverService: {
        OpenSharedDir: vi.fn().mockRejectedValue(new Error('no desktop')),
        SelectDirectory: vi.fn().mockResolvedValue(''),
        UpdateConfig: vi.fn().mockRejectedValue(new Error('Port must be between 5000 and 65535')),
      },
      fileService: { SaveSharedFileAs: vi.fn().mockResolvedValue('') },
    })
    const { api } = desktopClient(failing)
    await expect(api.openSharedDir()).resolves.toBe(false)
    await expect(api.selectDirectory()).resolves.toBeNull()
    await expect(api.updateConfig({})).rejects.toThrow('Port must be between 5000 and 65535')
    await expect(api.downloadFile('x')).resolves.toEqual({ success: false, path: '' })
  })

  it('offers the update service and the event bridge', async () => {
    const { api, host } = desktopClient()
    await expect(api.checkForUpdate()).resolves.toEqual({ has_update: false })
    await api.openDownloadPage('')
    await api.openDownloadPage('https://example.invalid/dl')
    expect(host.services.UpdateServiceImpl.OpenDownloadPage.mock.calls).toEqual([['https://example.invalid/dl']])
    const handler = vi.fn()
    const cancel = api.onHostEvent('server:stopped', handler)
    host.listeners.get('server:stopped')()
    expect(handler).toHaveBeenCalledOnce()
    cancel()
    expect(host.listeners.size).toBe(0)
  })
})

describe('in a plain browser', () => {
  it('never touches host services', async () => {
    const env = fakeEnv({ routes: { 'POST http://192.168.1.20:8080/api/open_dir': jsonResponse(200, {}) } })
    const api = new ApiClient({ env })
    expect(api.isDesktop).toBe(false)
    expect(api.hostService('feedbackService')).toBeNull()
    expect(api.onHostEvent('server:stopped', () => {})).toBeNull()
    await expect(api.checkForUpdate()).resolves.toBeNull()
    await expect(api.openSharedDir()).resolves.toBe(true)
  })
})
