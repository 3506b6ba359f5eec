// Run inside a network namespace: a browser on another machine of the LAN
// visits the server at the address given, and prints what it saw as JSON.
//   node lan-visit.mjs http://10.78.0.5:8123
import { launchBrowser, openPage, waitForApp } from './browser.mjs'

const base = process.argv[2]
const browser = await launchBrowser()
try {
  const { page, errors } = await openPage(browser)
  const seen = {}

  // A typed address of the settings page must end on the share page.
  await page.goto(base + '/settings')
  await waitForApp(page)
  await page.waitForFunction(() => location.pathname === '/', null, { timeout: 10000 }).catch(() => {})
  seen.pathAfterSettings = await page.evaluate(() => location.pathname)
  await page.locator('.status-card').waitFor()
  await page.getByText('Running').waitFor()
  const header = page.locator('.app-header')
  seen.settingsButton = await header.getByRole('button', { name: 'Settings' }).count()
  seen.shareButton = await header.getByRole('button', { name: 'Share' }).count()
  seen.statusSwitch = await page.locator('.status-card').getByRole('switch').count()
  seen.uploadCard = await page.locator('.upload-card').count()

  // The own server's card is a LAN device for this browser.
  await page.goto(base + '/devices')
  await page.locator('.device-card').first().waitFor()
  seen.ownCardTags = await page.locator('.device-card').first().locator('.n-tag').allInnerTexts()
  seen.errors = errors
  console.log(JSON.stringify(seen))
} finally {
  await browser.close()
}
