import { expect, test } from 'vitest'
import { canOpenByButton, canOpenByCard, deviceName } from './deviceCard.js'

test.each([
  ['own server on the serving machine', { isLocal: true, status: 'online' }, false, true],
  ['own server, offline status', { isLocal: true, status: 'offline' }, false, true],
  ['own server seen from another machine', { id: 'local', isLocal: false, status: 'online' }, true, true],
  ['other server online', { isLocal: false, status: 'online' }, true, true],
  ['other server offline', { isLocal: false, status: 'offline' }, false, false],
])('%s', (_, device, byCard, byButton) => {
  expect(canOpenByCard(device)).toBe(byCard)
  expect(canOpenByButton(device)).toBe(byButton)
})

// A stand-in translator that shows which message was chosen.
const t = (key, params) => (params ? `${key}:${JSON.stringify(params)}` : key)

test.each([
  ['the own server by its default name', { isLocal: true, name: 'Local Device' }, 'devices.localDevice'],
  ['the own server without a name', { isLocal: true, name: '' }, 'devices.localDevice'],
  ['a peer by its default name', { name: '远程设备 (192.168.1.7)' }, 'devices.remoteDevice:{"address":"192.168.1.7"}'],
  ['a peer with a real name', { name: 'Kitchen laptop' }, 'Kitchen laptop'],
  ['a peer that happens to be called Local Device', { isLocal: false, name: 'Local Device' }, 'Local Device'],
])('deviceName: %s', (_, device, shown) => {
  expect(deviceName(device, t)).toBe(shown)
})
