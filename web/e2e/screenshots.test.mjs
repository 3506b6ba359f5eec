// Screenshots of the main pages in light and dark at desktop and phone
// widths, written to e2e/screenshots/ (not committed) for a person to look
// at. Each page must also draw without script errors and without spilling
// sideways out of the window.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { eventually, launchBrowser, nextFrames, openPage, screenshotPath } from './support/browser.mjs'
import { seedSharedFolder } from './support/fixture.mjs'
import { startServer } from './support/server.mjs'

const PAGES = [
  { name: 'share', path: '/', ready: (page) => page.getByText('gamma report.txt', { exact: true }).first().waitFor() },
  { name: 'devices', path: '/devices', ready: (page) => page.locator('.device-card').first().waitFor() },
  {
    name: 'settings',
    path: '/settings',
    ready: (page) =>
      eventually(async () => (await page.getByPlaceholder('Shared directory path').inputValue()) !== '', true),
  },
  {
    name: 'docs',
    path: '/docs',
    ready: (page) => page.waitForFunction(() => document.querySelector('.markdown-body img')?.naturalWidth > 0),
  },
  { name: 'about', path: '/about', ready: (page) => page.locator('.markdown-body h1').waitFor() },
  { name: 'features', path: '/features', ready: (page) => page.getByText('Cross Platform').waitFor() },
  { name: 'feedback', path: '/feedback', ready: (page) => page.getByRole('button', { name: 'Submit' }).waitFor() },
]

const SIZES = [
  { width: 1280, height: 800 },
  { width: 390, height: 844 },
]

let browser
let server

before(async () => {
  browser = await launchBrowser()
  server = await startServer({ config: 'features:\n    enable_delete: true\n', seed: seedSharedFolder })
})
after(async () => {
  await browser?.close()
  await server?.stop()
})

for (const mode of ['light', 'dark']) {
  for (const size of SIZES) {
    test(`main pages, ${mode}, ${size.width} px`, async () => {
      const { context, page, errors } = await openPage(browser, { ...size, timezoneId: 'UTC' })
      await context.addInitScript((m) => localStorage.setItem('pelmor-theme-mode', m), mode)
      for (const { name, path, ready } of PAGES) {
        await page.goto(server.url + path)
        await ready(page)
        // The test context draws without transitions; wait for the fonts
        // and the frame that shows the page as it settled.
        await page.evaluate(() => document.fonts.ready)
        await nextFrames(page)
        assert.equal(await page.locator('html').getAttribute('data-theme'), mode)
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)
        assert.ok(overflow <= 0, `${name} is ${overflow} px wider than the window`)
        // The page scrolls inside its layout, not as a document: grow the
        // window until nothing scrolls, so the picture shows all of it.
        for (let i = 0; i < 3; i++) {
          const hidden = await page.evaluate(() =>
            Math.max(0, ...[...document.querySelectorAll('*')].map((e) => e.scrollHeight - e.clientHeight)),
          )
          if (hidden <= 1) break
          const { height } = page.viewportSize()
          await page.setViewportSize({ width: size.width, height: height + hidden })
          await nextFrames(page)
        }
        await page.screenshot({ path: screenshotPath(`${name}-${mode}-${size.width}`) })
        await page.setViewportSize(size)
      }
      assert.deepEqual(errors, [])
      await context.close()
    })
  }
}
