import { expect, test } from 'vitest'
import { canOpenByButton, canOpenByCard } from './deviceCard.js'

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
