// The share page on a phone: the list is on the first screen, touch targets
// are large enough and the search field keeps a usable width.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { launchBrowser, openPage, waitForApp } from './support/browser.mjs'
import { seedSharedFolder } from './support/fixture.mjs'
import { startServer } from './support/server.mjs'

const PHONE = { width: 390, height: 844, isMobile: true, hasTouch: true }
const TOUCH_MIN = 44

let browser
let server

before(async () => {
  browser = await launchBrowser()
  server = await startServer({ seed: seedSharedFolder, config: 'features:\n    enable_delete: true\n' })
})
after(async () => {
  await browser?.close()
  await server?.stop()
})

describe('share page on a phone', () => {
  test('the first files show without scrolling; the cards fold and open on request', async () => {
    const { context, page } = await openPage(browser, PHONE)
    await page.goto(server.url + '/')
    await waitForApp(page)
    const first = page.locator('.file-row').first()
    await first.waitFor()
    const box = await first.boundingBox()
    assert.ok(box.y + box.height <= PHONE.height, `first row ends at ${box.y + box.height}`)

    const details = page.locator('.status-card').getByRole('button', { name: 'Details' })
    const remoteSwitch = page.locator('.status-card').getByRole('switch')
    assert.equal(await remoteSwitch.count(), 0)
    await details.click()
    await remoteSwitch.waitFor()
    await context.close()
  })

  test('row actions and list controls are at least 44 by 44 px; search is usable', async () => {
    const { context, page } = await openPage(browser, PHONE)
    await page.goto(server.url + '/')
    await waitForApp(page)
    await page.locator('.file-row').first().waitFor()
    const small = []
    for (const button of await page.locator('.file-row button, .list-controls button').all()) {
      const b = await button.boundingBox()
      if (b.width < TOUCH_MIN || b.height < TOUCH_MIN)
        small.push(`${await button.getAttribute('aria-label')}: ${b.width}x${b.height}`)
    }
    assert.deepEqual(small, [])
    const search = await page.getByPlaceholder('Search files...').boundingBox()
    assert.ok(search.width >= 150, `search is ${search.width} px wide`)
    await context.close()
  })
})
