// The page frame against a server without a password: what the first screen
// loads, theme and language choices surviving a reload, and the
// documentation picture following the language.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { gzipSync } from 'node:zlib'
import { eventually, launchBrowser, openPage, waitForApp } from './support/browser.mjs'
import { startServer } from './support/server.mjs'

let server
let browser

before(async () => {
  server = await startServer()
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await server?.stop()
})

describe('first screen', () => {
  test('needs one script and one stylesheet; reports its timing and the main script size', async (t) => {
    const { context, page, errors } = await openPage(browser)
    const loaded = []
    page.on('requestfinished', (req) => loaded.push({ type: req.resourceType(), url: req.url() }))

    // Milliseconds from the start of navigation until the header of the
    // application is in the document.
    await context.addInitScript(() => {
      new MutationObserver((_, observer) => {
        if (!document.querySelector('.app-header')) return
        window.__appDrawnAt = performance.now()
        observer.disconnect()
      }).observe(document, { subtree: true, childList: true })
    })
    await page.goto(server.url + '/')
    await page.getByText('No files').waitFor()
    const drawnMs = Math.round(await page.evaluate(() => window.__appDrawnAt))
    const paintMs = Math.round(
      await page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN),
    )

    const scripts = loaded.filter((r) => r.type === 'script').map((r) => new URL(r.url).pathname)
    const styles = loaded.filter((r) => r.type === 'stylesheet').map((r) => new URL(r.url).pathname)
    assert.equal(scripts.length, 1, `scripts: ${scripts}`)
    assert.equal(styles.length, 1, `stylesheets: ${styles}`)
    assert.match(scripts[0], /^\/assets\/.+\.js$/)

    const main = Buffer.from(await (await fetch(server.url + scripts[0])).arrayBuffer())
    const gzipped = gzipSync(main, { level: 9 }).length
    t.diagnostic(`"/": first contentful paint ${paintMs} ms, application drawn ${drawnMs} ms`)
    t.diagnostic(
      `main script ${scripts[0]}: ${(main.length / 1024).toFixed(1)} KB, gzipped ${(gzipped / 1024).toFixed(1)} KB`,
    )
    assert.ok(gzipped < 450 * 1024, `main script gzipped is ${gzipped} bytes`)
    assert.deepEqual(errors, [])
    await context.close()
  })
})

describe('theme', () => {
  test('the toggle cycles auto, light, dark and the choice survives a reload', async () => {
    const { context, page } = await openPage(browser, { colorScheme: 'light' })
    await page.goto(server.url + '/')
    await waitForApp(page)
    const html = page.locator('html')
    const toggle = page.locator('.theme-toggle')
    const stored = () => page.evaluate(() => localStorage.getItem('pelmor-theme-mode'))

    await page.locator('html[data-theme="light"]').waitFor({ state: 'attached' })
    assert.equal(await toggle.getAttribute('aria-label'), 'Switch to light theme')
    await toggle.click()
    await eventually(stored, 'light')
    await toggle.click()
    await eventually(stored, 'dark')
    assert.equal(await html.getAttribute('data-theme'), 'dark')

    await page.reload()
    await waitForApp(page)
    assert.equal(await html.getAttribute('data-theme'), 'dark')
    assert.equal(await toggle.getAttribute('aria-label'), 'Switch to auto (follow system)')
    // The dark palette reaches the page itself, not only the attribute. The
    // test context draws without transitions (see openPage), so this is the
    // colour a person sees once the page has settled, not a frame of a fade.
    const background = await page.locator('body').evaluate((b) => getComputedStyle(b).backgroundColor)
    assert.equal(background, 'rgb(9, 9, 11)')

    await toggle.click()
    await eventually(stored, 'auto')
    await context.close()
  })

  test('auto follows the system preference', async () => {
    const { context, page } = await openPage(browser, { colorScheme: 'dark' })
    await page.goto(server.url + '/')
    await waitForApp(page)
    assert.equal(await page.locator('html').getAttribute('data-theme'), 'dark')
    await page.emulateMedia({ colorScheme: 'light' })
    await page.locator('html[data-theme="light"]').waitFor({ state: 'attached' })
    await context.close()
  })
})

describe('language', () => {
  test('the switch changes the texts and survives a reload', async () => {
    const { context, page } = await openPage(browser)
    await page.goto(server.url + '/devices')
    await waitForApp(page)
    const header = page.locator('.app-header')
    await header.getByRole('button', { name: 'Discover' }).waitFor()

    await header.getByRole('button', { name: '中' }).click()
    await header.getByRole('button', { name: '发现' }).waitFor()
    await eventually(() => page.evaluate(() => localStorage.getItem('locale')), 'zh-CN')

    await page.reload()
    await header.getByRole('button', { name: '发现' }).waitFor()
    await page.locator('.app-breadcrumb', { hasText: '设备' }).waitFor()
    await header.getByRole('button', { name: 'EN' }).click()
    await header.getByRole('button', { name: 'Discover' }).waitFor()
    await eventually(() => page.evaluate(() => localStorage.getItem('locale')), 'en-US')
    await context.close()
  })
})

describe('documentation page', () => {
  test('the architecture picture follows the language', async () => {
    const { context, page } = await openPage(browser)
    await page.goto(server.url + '/docs')
    const picture = page.locator('.markdown-body img')
    const shown = (name) =>
      page.waitForFunction((n) => {
        const img = document.querySelector('.markdown-body img')
        return img && img.getAttribute('src') === `/images/docs/${n}` && img.complete && img.naturalWidth > 0
      }, name)

    await shown('arch_en.png')
    assert.equal(await picture.getAttribute('alt'), 'arch image')
    await page.locator('.markdown-body h1', { hasText: 'Documentation' }).waitFor()

    await page.locator('.app-header').getByRole('button', { name: '中' }).click()
    await shown('arch_cn.png')
    await page.locator('.markdown-body h1', { hasText: '使用文档' }).waitFor()

    await page.locator('.app-header').getByRole('button', { name: 'EN' }).click()
    await shown('arch_en.png')
    await context.close()
  })
})
