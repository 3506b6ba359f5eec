// Smaller things a person meets: the header shows where one is, the settings
// report a port out of range, device names and the login screen follow the
// language, long names stay inside the page, the favicon is served, and the
// status card tells where to mount the share as a drive.
import assert from 'node:assert/strict'
import { writeFileSync } from 'node:fs'
import path from 'node:path'
import { after, afterEach, before, describe, test } from 'node:test'
import { eventually, launchBrowser, notice, openPage, waitForApp } from './support/browser.mjs'
import { seedSharedFolder } from './support/fixture.mjs'
import { giveLanAddress } from './support/lan-address.mjs'
import { startServer } from './support/server.mjs'

const LONG_NAME = `${'quarterly-report-final-version-'.repeat(8)}x.txt`

let browser
const running = []

before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})
afterEach(async () => {
  while (running.length) await running.pop().stop()
})

async function serve(options = {}) {
  const server = await startServer({
    seed: (root) => {
      seedSharedFolder(root)
      writeFileSync(path.join(root, LONG_NAME), 'long')
    },
    ...options,
  })
  running.push(server)
  return server
}

describe('details', () => {
  test('only the current section is highlighted in the header', async () => {
    const server = await serve()
    const { context, page } = await openPage(browser)
    const current = async () => page.locator('.app-actions [aria-current="page"]').allInnerTexts()
    await page.goto(server.url + '/')
    await waitForApp(page)
    await eventually(current, ['Share'])
    await page.getByRole('button', { name: 'Discover' }).click()
    await eventually(current, ['Discover'])
    const primary = await page.locator('.app-header .nav-button.n-button--primary-type').allInnerTexts()
    assert.deepEqual(primary, ['Discover'])
    await context.close()
  })

  test('a port out of range is reported and not saved', async () => {
    const server = await serve()
    const { context, page } = await openPage(browser)
    await page.goto(server.url + '/settings')
    await eventually(() => page.getByPlaceholder('Shared directory path').inputValue(), server.shared)
    const before = server.readConfig()
    const port = page.getByRole('textbox', { name: 'Server Port' })
    await port.fill('70000')
    await port.blur()
    assert.equal(await port.inputValue(), '70000')
    await page.getByRole('alert').filter({ hasText: 'from 5000 to 65535' }).waitFor()
    await page.getByRole('button', { name: 'Save' }).click()
    await notice(page, 'The port must be a whole number from 5000 to 65535').waitFor()
    assert.equal(server.readConfig(), before)
    await context.close()
  })

  test('device names follow the language; long names stay inside the page', async () => {
    const server = await serve()
    const { context, page } = await openPage(browser)
    await page.goto(server.url + '/')
    await waitForApp(page)
    const name = page.locator('.status-card .device-name')
    await eventually(() => name.innerText(), 'Local Device')
    await page.locator('.lang-button').click()
    await eventually(() => name.innerText(), '本机')

    await page.locator('.name-text', { hasText: LONG_NAME }).waitFor()
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth)
    assert.ok(overflow <= 0, `page is ${overflow} px wider than the window`)
    await context.close()
  })

  test('the login screen names the server and switches the language', async () => {
    const server = await serve({ config: 'security:\n    password: "pw"\n' })
    const { context, page } = await openPage(browser)
    await page.goto(server.url + '/')
    const dialog = page.locator('.n-modal')
    await dialog.getByText(`Pelmor on 127.0.0.1:${server.port}`).waitFor()
    await dialog.getByRole('button', { name: '中文' }).click()
    await dialog.getByText(`127.0.0.1:${server.port} 上的 Pelmor`).waitFor()
    await dialog.getByRole('button', { name: 'English' }).waitFor()
    await context.close()
  })

  test('the page carries a favicon the browser can draw', async () => {
    const server = await serve()
    const { context, page } = await openPage(browser)
    await page.goto(server.url + '/')
    const href = await page.locator('link[rel="icon"]').getAttribute('href')
    assert.match(href, /^data:image\/svg\+xml,/)
    const drawn = await page.evaluate(
      (src) =>
        new Promise((resolve) => {
          const img = new Image()
          img.onload = () => resolve(img.naturalWidth > 0)
          img.onerror = () => resolve(false)
          img.src = src
        }),
      href,
    )
    assert.equal(drawn, true)
    await context.close()
  })
})

describe('mounting the share', () => {
  test('the status card tells the WebDAV address with a hint per system, and copies it', async () => {
    const server = await serve()
    const { context, page } = await openPage(browser)
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url })
    const address = await giveLanAddress(page, server)
    await page.goto(server.url + '/')
    await waitForApp(page)
    const card = page.locator('.status-card')
    await card.locator('.webdav-address', { hasText: address }).waitFor()

    const hints = await card.locator('.webdav-hints li').allInnerTexts()
    assert.equal(hints.length, 3)
    // The desktops of Linux take the dav: scheme, Finder and Explorer the address as it is.
    assert.match(hints[0], /^GNOME Files \/ KDE Dolphin: /)
    assert.ok(hints[0].endsWith(address.replace(/^http:/, 'dav:')), hints[0])
    assert.match(hints[1], /^macOS Finder: .*Connect to Server/)
    assert.match(hints[2], /^Windows: .*Map network drive/)
    for (const hint of hints.slice(1)) assert.ok(hint.endsWith(address), hint)

    await card.getByRole('button', { name: 'Copy WebDAV address' }).click()
    await notice(page, 'Copied').waitFor()
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), address)
    await context.close()
  })

  test('on a phone the address goes below its title instead of into a column of single letters', async () => {
    const server = await serve()
    const { context, page } = await openPage(browser, { width: 390, height: 844 })
    const address = await giveLanAddress(page, server)
    await page.goto(server.url + '/')
    await waitForApp(page)
    const card = page.locator('.status-card')
    await card.getByRole('button', { name: 'Details' }).click()
    const shown = card.locator('.webdav-address', { hasText: address })
    await shown.waitFor()
    const box = await shown.boundingBox()
    assert.ok(box.width > 150, `address ${box.width} px wide`)
    await context.close()
  })

  test('without a LAN address there is no WebDAV address to tell', async () => {
    const server = await serve()
    const { context, page } = await openPage(browser)
    await page.goto(server.url + '/')
    await waitForApp(page)
    await page.locator('.status-card').getByText('Running').waitFor()
    assert.equal(await page.locator('.status-card .webdav-line').count(), 0)
    await context.close()
  })
})
