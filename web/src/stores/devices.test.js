import { describe, expect, it, vi } from 'vitest'
import { createDevicesStore, substituteLocalDevice } from './devices.js'

const LOCAL = { id: 'local', name: 'Server', ip: '192.168.1.20', port: 8080, isLocal: true, status: 'online', url: '' }
const LAPTOP = { id: 'laptop', name: 'Laptop', ip: '192.168.1.31', port: 9000, isLocal: false, status: 'online', url: '' }

function fakeApi(getDevices) {
  return { getDevices: vi.fn(getDevices), setCurrentDevice: vi.fn() }
}

function storeWith(getDevices, location = { hostname: '192.168.1.20', port: '8080', origin: 'http://192.168.1.20:8080' }) {
  const api = fakeApi(getDevices)
  return { api, store: createDevicesStore({ api, location: () => location }) }
}

describe('discovery', () => {
  it('replaces the list by the answer, in answer order', async () => {
    const { store } = storeWith(async () => [LOCAL, LAPTOP])
    store.addOrUpdateDevice({ ...LAPTOP, id: 'gone' })
    await store.startDiscovery()
    expect(store.devices.value.map((d) => d.id)).toEqual(['local', 'laptop'])
    expect(store.discovering.value).toBe(false)
  })

  it('is flagged while the request is out', async () => {
    let finish
    const { store } = storeWith(() => new Promise((resolve) => (finish = resolve)))
    const running = store.startDiscovery()
    expect(store.discovering.value).toBe(true)
    finish([])
    await running
    expect(store.discovering.value).toBe(false)
  })

  it('keeps the list and adds a substitute own server after a failure', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const { store } = storeWith(async () => {
      throw new Error('AUTH_REQUIRED')
    })
    store.addOrUpdateDevice(LAPTOP)
    await store.startDiscovery()
    expect(store.devices.value).toEqual([
      LAPTOP,
      {
        id: 'local',
        name: 'Local Device',
        ip: '192.168.1.20',
        port: 8080,
        isLocal: true,
        status: 'online',
        url: 'http://192.168.1.20:8080',
      },
    ])
    expect(console.error.mock.calls[0][0]).toBe('Failed to discover devices:')
  })

  it.each([
    ['a page with a port', { hostname: 'pc.lan', port: '9090', origin: 'http://pc.lan:9090' }, ['pc.lan', 9090, 'http://pc.lan:9090']],
    ['a page without a port', { hostname: 'pc.lan', port: '', origin: 'http://pc.lan' }, ['pc.lan', 8080, 'http://pc.lan']],
    ['no page address at all', {}, ['127.0.0.1', 8080, 'http://127.0.0.1:8080']],
  ])('the substitute for %s', (_, location, [ip, port, url]) => {
    expect(substituteLocalDevice(location)).toMatchObject({ ip, port, url })
  })
})

describe('device records', () => {
  it('addOrUpdateDevice overlays a known device and appends a new one', () => {
    const { store } = storeWith(async () => [])
    store.addOrUpdateDevice(LAPTOP)
    store.addOrUpdateDevice({ id: 'laptop', status: 'offline' })
    store.addOrUpdateDevice(LOCAL)
    expect(store.devices.value).toEqual([{ ...LAPTOP, status: 'offline' }, LOCAL])
    expect(store.getDeviceById('local')).toEqual(LOCAL)
    expect(store.getDeviceById('missing')).toBeUndefined()
  })

  it.each([
    ['no device', null, null],
    ['the local device', LOCAL, '/'],
    ['the own server seen from another machine', { ...LOCAL, isLocal: false }, '/device/local'],
    ['another device', LAPTOP, '/device/laptop'],
  ])('the route of %s is %s', (_, device, route) => {
    expect(storeWith(async () => []).store.getDeviceRoute(device)).toBe(route)
  })

  it('openDevice selects the device for the API client and navigates', () => {
    const { store, api } = storeWith(async () => [])
    const router = { push: vi.fn() }
    store.openDevice(LAPTOP, router)
    expect(store.currentDevice.value).toEqual(LAPTOP)
    expect(api.setCurrentDevice).toHaveBeenCalledWith(LAPTOP)
    expect(router.push).toHaveBeenCalledWith('/device/laptop')
    vi.spyOn(console, 'error').mockImplementation(() => {})
    store.openDevice(null, router)
    expect(router.push).toHaveBeenCalledOnce()
    expect(console.error).toHaveBeenCalledWith('Invalid device')
  })
})
