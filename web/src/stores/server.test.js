import { describe, expect, it, vi } from 'vitest'
import { ref } from 'vue'
import { createServerStore } from './server.js'

const LOCAL = { id: 'local', isLocal: true }
const LAPTOP = { id: 'laptop', isLocal: false }
const ALL_FLAGS = { archive: true, delete: true, mkdir: true, move: true, open_dir: true, range: true, resumable_upload: true, select_dir: true, update_config: true, upload: true }

function setup(apiOverrides = {}, device = null) {
  const api = {
    isDesktop: false,
    getServerInfo: vi.fn(async () => ({ running: true, urls: ['http://a'], features: ALL_FLAGS, shutdown_remaining: null })),
    getLocalServerInfo: vi.fn(async () => ({ features: { update_config: true }, port: 9000, shared_dir: null })),
    updateConfig: vi.fn(async () => ({})),
    selectDirectory: vi.fn(async () => '/picked'),
    onHostEvent: vi.fn(),
    ...apiOverrides,
  }
  const devices = { currentDevice: ref(device) }
  return { api, devices, store: createServerStore({ api, devices }) }
}

describe('feature flags', () => {
  it.each([
    ['no device', null, ALL_FLAGS],
    ['the local device', LOCAL, ALL_FLAGS],
    ['the own server seen from another machine', { id: 'local', isLocal: false }, { ...ALL_FLAGS, delete: false, move: false, open_dir: false, select_dir: false, update_config: false }],
    ['another device', LAPTOP, { ...ALL_FLAGS, delete: false, move: false, open_dir: false, select_dir: false, update_config: false }],
  ])('for %s', async (_, device, expected) => {
    const { store } = setup({}, device)
    await store.loadServerInfo()
    expect(store.filteredFeatures.value).toEqual(expected)
    expect(store.serverInfo.features).toEqual(ALL_FLAGS)
  })
})

describe('loading', () => {
  it('fills missing and null fields with the defaults', async () => {
    const { store } = setup()
    await store.loadServerInfo()
    await store.loadLocalServerInfo()
    expect({ ...store.serverInfo }).toEqual({
      running: true,
      shared_dir: '',
      urls: ['http://a'],
      features: ALL_FLAGS,
      shutdown_remaining: -1,
      max_file_size: 0,
    })
    expect({ ...store.localServerInfo }).toEqual({
      features: { update_config: true },
      shared_dir: '',
      port: 9000,
      auto_shutdown: false,
      shutdown_minutes: 30,
      enable_delete: false,
      allow_remote_upload: false,
      max_file_size: 0,
    })
  })

  it.each([
    ['the own server keeps its last status', LOCAL, true],
    ['another device falls back to stopped', LAPTOP, false],
  ])('after a failed status load %s', async (_, device, running) => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const { store, api } = setup({}, device)
    await store.loadServerInfo()
    api.getServerInfo.mockRejectedValue(new Error('down'))
    await store.loadServerInfo()
    expect(store.serverInfo.running).toBe(running)
    expect(console.error.mock.calls[0][0]).toBe('Failed to load server info:')
  })

  it('resets the local information to the defaults after a failure', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    vi.spyOn(console, 'log').mockImplementation(() => {})
    const { store, api } = setup()
    await store.loadLocalServerInfo()
    api.getLocalServerInfo.mockRejectedValue(new Error('Failed to fetch local server info: Unauthorized'))
    await store.loadLocalServerInfo()
    expect(store.localServerInfo.features).toEqual({})
    expect(store.localServerInfo.port).toBe(8080)
  })
})

describe('changes', () => {
  it('updateConfig saves, then reloads status and local information in that order', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {})
    const order = []
    const { store, api } = setup({
      updateConfig: vi.fn(async () => order.push('save')),
      getServerInfo: vi.fn(async () => order.push('status') && {}),
      getLocalServerInfo: vi.fn(async () => order.push('local') && {}),
    })
    await expect(store.updateConfig({ allow_remote_upload: true })).resolves.toBe(true)
    expect(order).toEqual(['save', 'status', 'local'])
    expect(api.updateConfig).toHaveBeenCalledWith({ allow_remote_upload: true })
  })

  it('updateConfig passes a refusal to the caller without reloading', async () => {
    const { store, api } = setup({ updateConfig: vi.fn().mockRejectedValue(new Error('Port must be between 5000 and 65535')) })
    await expect(store.updateConfig({ port: 1 })).rejects.toThrow('Port must be between 5000 and 65535')
    expect(api.getServerInfo).not.toHaveBeenCalled()
  })

  it('selectSharedDir gives null when the client throws', async () => {
    const { store } = setup({ selectDirectory: vi.fn().mockRejectedValue(new Error('x')) })
    await expect(store.selectSharedDir()).resolves.toBeNull()
  })
})

describe('host events', () => {
  it('marks the server stopped on "server:stopped" inside the desktop host, once per subscription', async () => {
    const handlers = []
    const cancel = vi.fn()
    const { store, api } = setup({
      isDesktop: true,
      onHostEvent: vi.fn((name, handler) => {
        handlers.push([name, handler])
        return cancel
      }),
    })
    await store.loadServerInfo()
    store.initEventListeners()
    store.initEventListeners()
    expect(api.onHostEvent).toHaveBeenCalledTimes(2)
    expect(cancel).toHaveBeenCalledOnce()
    handlers[1][1]()
    expect(store.serverInfo.running).toBe(false)
    store.cleanupEventListeners()
    expect(cancel).toHaveBeenCalledTimes(2)
  })

  it('subscribes to nothing in a plain browser', () => {
    const { store, api } = setup()
    store.initEventListeners()
    store.cleanupEventListeners()
    expect(api.onHostEvent).not.toHaveBeenCalled()
  })
})
