// Every page checked with axe-core in both themes and both widths: no
// serious or critical violation. Also the document language, keyboard use of
// the upload area and visible focus.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { violations } from './support/axe.mjs'
import { eventually, launchBrowser, openPage, waitForApp } from './support/browser.mjs'
import { seedSharedFolder } from './support/fixture.mjs'
import { giveLanAddress } from './support/lan-address.mjs'
import { startServer } from './support/server.mjs'

const PAGES = ['/', '/?path=docs', '/devices', '/settings', '/features', '/docs', '/about', '/feedback']

let browser
let server

before(async () => {
  browser = await launchBrowser()
  server = await startServer({
    seed: seedSharedFolder,
    config: 'features:\n    enable_delete: true\n',
  })
})
after(async () => {
  await browser?.close()
  await server?.stop()
})

// The theme is chosen by the browser's scheme; transitions are waited out.
async function settle(page) {
  await waitForApp(page)
  await page.waitForTimeout(400)
  // Finite animations (theme colour transitions) run to their end first.
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => Number.isFinite(a.effect?.getComputedTiming().endTime))
        .map((a) => a.finished.catch(() => {})),
    ),
  )
}

describe('axe-core finds no serious or critical violation', () => {
  for (const colorScheme of ['light', 'dark']) {
    for (const width of [1280, 390]) {
      test(`${colorScheme} theme, ${width} px wide`, async () => {
        const { context, page } = await openPage(browser, { colorScheme, width, height: 844 })
        const found = {}
        for (const address of PAGES) {
          await page.goto(server.url + address)
          await settle(page)
          const list = await violations(page)
          if (list.length) found[address] = list
        }
        assert.deepEqual(found, {})
        await context.close()
      })
    }
  }
})

describe('the status card with a LAN address passes axe-core too', () => {
  for (const colorScheme of ['light', 'dark']) {
    for (const width of [1280, 390]) {
      test(`its addresses, QR code and WebDAV hints, ${colorScheme} theme, ${width} px wide`, async () => {
        const { context, page } = await openPage(browser, { colorScheme, width, height: 844 })
        await giveLanAddress(page, server)
        await page.goto(server.url + '/')
        await settle(page)
        // A phone folds the card: its details are opened first.
        const details = page.locator('.status-card').getByRole('button', { name: 'Details' })
        if (await details.count()) await details.click()
        await page.locator('.status-card .webdav-hints').waitFor()
        assert.deepEqual(await violations(page), [])
        await context.close()
      })
    }
  }
})

describe('the file operations pass axe-core too', () => {
  for (const width of [1280, 390]) {
    test(`selection bar, rename field and move dialog, ${width} px wide`, async () => {
      const { context, page } = await openPage(browser, { width, height: 844 })
      await page.goto(server.url + '/')
      await settle(page)
      const found = {}
      for (const name of ['alpha.txt', 'docs']) await page.getByRole('checkbox', { name: `Select ${name}` }).check()
      await page.locator('.selection-bar').waitFor()
      found.selection = await violations(page)
      await page.getByRole('checkbox', { name: 'Select docs' }).uncheck()
      await page.locator('.selection-bar').getByRole('button', { name: 'Rename' }).click()
      await page.getByRole('textbox', { name: 'Rename alpha.txt' }).waitFor()
      found.rename = await violations(page)
      await page.keyboard.press('Escape')
      await page.locator('.selection-bar').getByRole('button', { name: 'Move' }).click()
      await page.locator('.move-dialog .move-folder').first().waitFor()
      await settle(page)
      found.move = await violations(page)
      assert.deepEqual(found, { selection: [], rename: [], move: [] })
      await context.close()
    })
  }
})

describe('keyboard and language', () => {
  test("the document's lang follows the chosen language", async () => {
    const { context, page } = await openPage(browser)
    await page.goto(server.url + '/')
    await waitForApp(page)
    assert.equal(await page.getAttribute('html', 'lang'), 'en-US')
    await page.locator('.lang-button').click()
    await eventually(() => page.getAttribute('html', 'lang'), 'zh-CN')
    await context.close()
  })

  test('the upload area opens the file chooser from the keyboard and focus is visible', async () => {
    const { context, page } = await openPage(browser)
    await page.goto(server.url + '/')
    await waitForApp(page)
    // Everything the page loads first is in, so nothing redraws the card.
    await page.locator('.file-list-card .name-text').first().waitFor()
    await page.locator('.status-card').getByText('Running').waitFor()
    // Waiting for the chooser turns its interception on; that takes a round
    // trip, so it starts before the key is pressed, not alongside it.
    const chooserShown = page.waitForEvent('filechooser')
    const zone = page.locator('.upload-card .drop-zone')
    await zone.focus()
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('drop-zone')), true)
    const outline = await zone.evaluate((el) => getComputedStyle(el).outlineStyle)
    assert.notEqual(outline, 'none')
    await page.keyboard.press('Enter')
    const chooser = await chooserShown
    assert.equal(chooser.isMultiple(), true)
    await context.close()
  })
})
