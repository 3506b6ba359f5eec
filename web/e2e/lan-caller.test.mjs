// A browser on another machine of the LAN (a network namespace) never
// reaches the settings page and sees no serving-machine controls.
import assert from 'node:assert/strict'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, test } from 'node:test'
import { makeLink, netnsUnavailable, runInside } from './support/netns.mjs'
import { startServer } from './support/server.mjs'

const VISIT = path.join(path.dirname(fileURLToPath(import.meta.url)), 'support', 'lan-visit.mjs')

let why = netnsUnavailable()
let link
let server

before(async () => {
  if (why) return
  try {
    link = makeLink()
  } catch (err) {
    why = `network namespaces cannot be made here: ${err.message}`
    return
  }
  server = await startServer({ listen: '0.0.0.0' })
})

after(async () => {
  await server?.stop()
  link?.remove()
})

test('the settings route is refused for a caller that is not the serving machine', async (t) => {
  if (why) return t.skip(why)
  const { code, stdout, stderr } = await runInside(link, process.execPath, [
    VISIT,
    `http://${link.hostIp}:${server.port}`,
  ])
  assert.equal(code, 0, stderr)
  const seen = JSON.parse(stdout.trim().split('\n').pop())
  assert.deepEqual(seen, {
    pathAfterSettings: '/',
    settingsButton: 0,
    shareButton: 0,
    statusSwitch: 0,
    uploadCard: 0,
    ownCardTags: ['LAN', 'Online'],
    errors: [],
  })
  // The server saw the namespace's address, not loopback.
  assert.match(server.output(), new RegExp(link.peerIp.replaceAll('.', '\\.')))
})
