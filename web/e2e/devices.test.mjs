// The devices page with a second server. Discovery runs over multicast DNS
// on private interfaces, which loopback is not, so the second server runs in
// a network namespace joined to this one by a veth pair; the browser and the
// own server stay here.
import assert from 'node:assert/strict'
import { readFileSync, writeFileSync } from 'node:fs'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { tempDir } from './support/cleanup.mjs'
import { eventually, launchBrowser, notice, openPage, waitForApp } from './support/browser.mjs'
import { makeLink, netnsUnavailable } from './support/netns.mjs'
import { startServer } from './support/server.mjs'

let why = netnsUnavailable()
let link
let own
let other
let browser
let scratch

before(async () => {
  scratch = tempDir('pelmor-e2e-devices-')
  if (why) return
  try {
    link = makeLink()
  } catch (err) {
    why = `network namespaces cannot be made here: ${err.message}`
    return
  }
  other = await startServer({
    listen: '0.0.0.0',
    netns: link.ns,
    host: link.peerIp,
    config: 'security:\n    allow_remote_upload: true\n',
    seed: (dir) => writeFileSync(path.join(dir, 'from-the-other.txt'), 'kept on the other server'),
  })
  // Started after the link exists, so it advertises and browses on it.
  own = await startServer({
    seed: (dir) => writeFileSync(path.join(dir, 'mine.txt'), 'kept here'),
  })
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await own?.stop()
  await other?.stop()
  link?.remove()
  scratch?.remove()
})

const fileNames = (page) => page.locator('.file-list-card .name-text').allInnerTexts()

test('the devices page lists the second server and opens its files', async (t) => {
  if (why) return t.skip(why)
  const { context, page, errors } = await openPage(browser)
  await page.goto(own.url + '/devices')
  await waitForApp(page)
  const address = `${link.peerIp}:${other.port}`
  const otherCard = page.locator('.device-card', { hasText: address })

  // The own server probes what it finds every 10 seconds; ask again until
  // the other server is listed as online.
  const deadline = Date.now() + 45000
  while (!(await otherCard.filter({ hasText: 'Online' }).count())) {
    assert.ok(Date.now() < deadline, `second server not listed; own server said:\n${own.output()}`)
    await page.waitForTimeout(2000)
    await page.getByRole('button', { name: 'Refresh' }).first().click()
  }

  const ownCard = page.locator('.device-card').first()
  assert.equal(await ownCard.locator('.device-name').innerText(), 'Local Device')
  assert.deepEqual(await ownCard.locator('.n-tag').allInnerTexts(), ['Local', 'Online'])
  assert.deepEqual(await otherCard.locator('.n-tag').allInnerTexts(), ['LAN', 'Online'])
  const otherName = await otherCard.locator('.device-name').innerText()
  assert.match(otherName, new RegExp(`-${other.port}$`))

  // Its file page talks to the other server directly.
  await otherCard.getByRole('button', { name: 'Open Device' }).click()
  await page.waitForURL(`**/device/device-${link.peerIp}-${other.port}`)
  await page.locator('.app-breadcrumb', { hasText: 'Device Files' }).waitFor()
  await eventually(() => fileNames(page), ['from-the-other.txt'])
  await page.locator('.status-card .device-name', { hasText: otherName }).waitFor()
  assert.equal(await page.locator('.file-list-card .tabler-icon-trash').count(), 0)
  assert.equal(await page.locator('.status-card').getByRole('switch').count(), 0)

  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.locator('.file-list-card button:has(.tabler-icon-download)').click(),
  ])
  assert.equal(new URL(download.url()).origin, `http://${address}`)
  assert.equal(readFileSync(await download.path(), 'utf8'), 'kept on the other server')

  // The other server allows remote uploads, so its upload card is there and
  // the file lands in its folder.
  // It offers resumable uploads, so the file goes that way, across origins.
  const upload = path.join(scratch.path, 'sent across.txt')
  writeFileSync(upload, 'sent across')
  const resumable = []
  page.on('request', (r) => r.url().includes('/api/uploads') && resumable.push(`${r.method()} ${new URL(r.url()).origin}`))
  await page.locator('.upload-card input.file-input').setInputFiles(upload)
  await notice(page, `${path.basename(upload)} uploaded successfully`).waitFor()
  assert.equal(readFileSync(path.join(other.shared, path.basename(upload)), 'utf8'), 'sent across')
  assert.deepEqual(
    resumable.filter((r) => !r.startsWith('OPTIONS')),
    ['POST', 'PATCH'].map((m) => `${m} http://${address}`),
  )

  // A reload of the device's page finds it again after one discovery.
  await page.reload()
  await eventually(async () => (await fileNames(page)).sort(), [path.basename(upload), 'from-the-other.txt'].sort())

  // Home returns to the own server's files.
  await page.locator('.app-breadcrumb .n-breadcrumb-item', { hasText: 'Home' }).click()
  await page.waitForURL(own.url + '/')
  await eventually(() => fileNames(page), ['mine.txt'])
  await page.locator('.status-card .device-name', { hasText: 'Local Device' }).waitFor()
  assert.deepEqual(errors, [])
  await context.close()
})
