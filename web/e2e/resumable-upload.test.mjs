// Resumable uploads from the share page against the real server: pause and
// resume, a browser that goes offline half-way, a reload in the middle with
// the same file chosen again, and cancel. The server is asked what it holds
// (HEAD on the upload, the shared folder on disk), so a restart from zero or
// a leftover cannot pass.
import assert from 'node:assert/strict'
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs'
import path from 'node:path'
import { after, afterEach, before, describe, test } from 'node:test'
import { violations } from './support/axe.mjs'
import { tempDir } from './support/cleanup.mjs'
import { eventually, launchBrowser, notice, openPage, waitForApp } from './support/browser.mjs'
import { patterned, seedSharedFolder } from './support/fixture.mjs'
import { startServer } from './support/server.mjs'

const MiB = 1024 * 1024

let browser
let scratch
const running = []

before(async () => {
  browser = await launchBrowser()
  scratch = tempDir('pelmor-e2e-resumable-').path
})
after(async () => {
  await browser?.close()
})
afterEach(async () => {
  while (running.length) await running.pop().stop()
})

async function serve() {
  const server = await startServer({ seed: seedSharedFolder })
  running.push(server)
  return server
}

// The share page, with every resumable request it sends recorded:
// { method, url, offset } (offset: the Upload-Offset a PATCH starts at),
// and the upload addresses the server handed out.
async function openShare(server) {
  const opened = await openPage(browser, { timezoneId: 'UTC' })
  const { page } = opened
  opened.sent = []
  opened.locations = []
  page.on('request', (r) => {
    if (!r.url().includes('/api/uploads')) return
    const offset = r.headers()['upload-offset']
    opened.sent.push({ method: r.method(), url: r.url(), offset: offset === undefined ? null : Number(offset) })
  })
  page.on('response', (r) => {
    const location = r.headers()['location']
    if (r.request().method() === 'POST' && r.url().endsWith('/api/uploads') && location)
      opened.locations.push(new URL(location, server.url).href)
  })
  await page.goto(server.url + '/')
  await waitForApp(page)
  await page.locator('.file-list-card .name-text').first().waitFor()
  await page.locator('.upload-card').waitFor()
  return opened
}

// A slow link (bytes per second; -1: none), so an upload can be caught
// half-way. One session per page.
const sessions = new WeakMap()
async function throttle(context, page, uploadThroughput) {
  if (!sessions.has(page)) sessions.set(page, await context.newCDPSession(page))
  const cdp = sessions.get(page)
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false,
    latency: 0,
    downloadThroughput: -1,
    uploadThroughput,
  })
  return cdp
}

function scratchFile(name, size, seed) {
  const data = patterned(size, seed)
  const file = path.join(scratch, name)
  writeFileSync(file, data)
  return { name, file, data }
}

const entry = (page, name) => page.locator('.upload-entry', { has: page.locator('.entry-name', { hasText: name }) })
const percentOf = async (page, name) =>
  Number(await entry(page, name).locator('[role="progressbar"]').getAttribute('aria-valuenow'))

async function waitForPercent(page, name, atLeast) {
  const deadline = Date.now() + 30000
  while ((await percentOf(page, name)) < atLeast) {
    if (Date.now() > deadline) throw new Error(`${name} never reached ${atLeast}%`)
    await page.waitForTimeout(50)
  }
}

// What the server holds of an upload: its offset, or the status when it has none.
async function heldOffset(url) {
  const res = await fetch(url, { method: 'HEAD', headers: { 'Tus-Resumable': '1.0.0' } })
  return res.status === 200 ? Number(res.headers.get('upload-offset')) : `status ${res.status}`
}

// The offset the server keeps once it is done with every request on the
// upload: a PATCH cut off by the page is read to its end first, and while
// that runs another PATCH is answered 423 (one at an offset it does not
// hold, 409, changes nothing).
async function settledOffset(url, { timeout = 15000 } = {}) {
  const deadline = Date.now() + timeout
  for (;;) {
    const res = await fetch(url, {
      method: 'PATCH',
      headers: {
        'Tus-Resumable': '1.0.0',
        'Content-Type': 'application/offset+octet-stream',
        'Upload-Offset': String(Number.MAX_SAFE_INTEGER),
      },
      body: '',
    })
    if (res.status === 409) return heldOffset(url)
    if (res.status !== 423 || Date.now() > deadline) throw new Error(`the upload is still busy: status ${res.status}`)
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
}

// The offsets of the PATCHes sent since index `from` of the record.
const patchOffsets = (sent, from = 0) => sent.slice(from).filter((r) => r.method === 'PATCH').map((r) => r.offset)

const shared = (server) => readdirSync(server.shared).sort()
const SEEDED = ['Beta.bin', 'alpha.txt', 'docs', 'gamma report.txt', 'zeta']

describe('resumable uploads in the browser', () => {
  test('a paused upload resumes at the offset the server kept and ends byte-identical', async () => {
    const server = await serve()
    const opened = await openShare(server)
    const { context, page, sent } = opened
    const big = scratchFile('paused.bin', 6 * MiB, 11)
    await throttle(context, page, 1 * MiB)
    await page.locator('.upload-card input.file-input').setInputFiles(big.file)
    await waitForPercent(page, big.name, 15)

    await entry(page, big.name).getByRole('button', { name: `Pause upload of ${big.name}` }).click()
    await entry(page, big.name).locator('.entry-status', { hasText: 'Paused' }).waitFor()
    assert.deepEqual(await violations(page), [])
    const [upload] = opened.locations
    const held = await settledOffset(upload)
    assert.ok(held > 0 && held < big.data.length, `held ${held}`)
    const shownAtPause = await percentOf(page, big.name)
    await page.waitForTimeout(1000)
    assert.equal(await heldOffset(upload), held, 'nothing is sent while paused')

    const before = sent.length
    await entry(page, big.name).getByRole('button', { name: `Resume upload of ${big.name}` }).click()
    await waitForPercent(page, big.name, shownAtPause + 1)
    assert.ok((await percentOf(page, big.name)) >= shownAtPause, 'the bar goes on from where it stopped')
    // Still throttled: a change of the network conditions makes the page
    // see an offline moment, which would cut the upload once more.
    await notice(page, `${big.name} uploaded successfully`).waitFor({ timeout: 30000 })

    assert.deepEqual(patchOffsets(sent, before), [held])
    assert.ok(readFileSync(path.join(server.shared, big.name)).equals(big.data))
    assert.deepEqual(shared(server), [...SEEDED, big.name].sort())
    await context.close()
  })

  test('an upload that goes offline half-way goes on by itself once back online', async () => {
    const server = await serve()
    const opened = await openShare(server)
    const { context, page, sent } = opened
    const big = scratchFile('offline.bin', 6 * MiB, 12)
    await throttle(context, page, 1 * MiB)
    await page.locator('.upload-card input.file-input').setInputFiles(big.file)
    await waitForPercent(page, big.name, 20)

    await context.setOffline(true)
    await entry(page, big.name).locator('.entry-status', { hasText: 'Connection lost, trying again' }).waitFor()
    const shownOffline = await percentOf(page, big.name)
    await page.waitForTimeout(2000)
    await context.setOffline(false)
    await notice(page, `${big.name} uploaded successfully`).waitFor({ timeout: 60000 })

    const offsets = patchOffsets(sent)
    assert.equal(offsets[0], 0)
    assert.ok(offsets.length >= 2 && offsets.slice(1).every((o) => o > 0), `PATCH offsets ${offsets}`)
    assert.ok(readFileSync(path.join(server.shared, big.name)).equals(big.data))
    assert.ok(shownOffline >= 20, `the bar kept its place: ${shownOffline}`)
    assert.deepEqual(shared(server), [...SEEDED, big.name].sort())
    await context.close()
  })

  test('after a reload the unfinished upload is offered, and the same file chosen again resumes it', async () => {
    const server = await serve()
    const opened = await openShare(server)
    const { context, page, sent } = opened
    const big = scratchFile('reloaded.bin', 6 * MiB, 13)
    await throttle(context, page, 1 * MiB)
    await page.locator('.upload-card input.file-input').setInputFiles(big.file)
    await waitForPercent(page, big.name, 20)
    const [upload] = opened.locations

    await page.reload()
    await waitForApp(page)
    const offered = page.locator('.unfinished-entry', { hasText: big.name })
    await offered.waitFor()
    assert.deepEqual(await violations(page), [])
    const held = await settledOffset(upload)
    assert.ok(held > 0, `held ${held}`)

    const before = sent.length
    await throttle(context, page, -1)
    await page.locator('.upload-card input.file-input').setInputFiles(big.file)
    await notice(page, `${big.name} uploaded successfully`).waitFor({ timeout: 30000 })
    assert.deepEqual(
      sent.slice(before).map((r) => r.method),
      ['HEAD', 'PATCH'],
      'no new upload is made for the same file',
    )
    assert.ok(patchOffsets(sent, before)[0] > 0)
    assert.ok(readFileSync(path.join(server.shared, big.name)).equals(big.data))
    await offered.waitFor({ state: 'detached' })
    await context.close()
  })

  for (const [when, pauseFirst] of [
    ['while sending', false],
    ['while paused', true],
  ]) {
    test(`cancel ${when} leaves nothing on the server`, async () => {
      const server = await serve()
      const opened = await openShare(server)
      const { context, page } = opened
      const big = scratchFile('cancelled.bin', 6 * MiB, 14)
      await throttle(context, page, 1 * MiB)
      await page.locator('.upload-card input.file-input').setInputFiles(big.file)
      await waitForPercent(page, big.name, 10)
      if (pauseFirst) {
        await entry(page, big.name).getByRole('button', { name: `Pause upload of ${big.name}` }).click()
        await entry(page, big.name).locator('.entry-status', { hasText: 'Paused' }).waitFor()
      }
      await entry(page, big.name).getByRole('button', { name: `Cancel upload of ${big.name}` }).click()
      await entry(page, big.name).locator('.entry-status', { hasText: 'Cancelled' }).waitFor()

      await eventually(() => heldOffset(opened.locations[0]), 'status 410', { timeout: 10000 })
      await eventually(() => shared(server), SEEDED, { timeout: 10000 })
      assert.ok(!existsSync(path.join(server.shared, big.name)))
      // Nothing is offered to resume after a reload either.
      await page.reload()
      await waitForApp(page)
      await page.locator('.file-list-card .name-text').first().waitFor()
      await page.waitForTimeout(300)
      assert.equal(await page.locator('.unfinished-entry').count(), 0)
      await context.close()
    })
  }
})
