// A server with an access password: the login gate, the remembered password
// and downloads through single-use tokens.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { after, before, describe, test } from 'node:test'
import { eventually, launchBrowser, openPage, waitForApp } from './support/browser.mjs'
import { FILES, seedSharedFolder } from './support/fixture.mjs'
import { api, startServer } from './support/server.mjs'

const PASSWORD = 'pässwörd: 🔑'

let browser
let server

before(async () => {
  browser = await launchBrowser()
  server = await startServer({
    config: `security:\n    password: "${PASSWORD}"\n`,
    seed: seedSharedFolder,
  })
})
after(async () => {
  await browser?.close()
  await server?.stop()
})

async function login(page, password) {
  const dialog = page.locator('.n-modal', { hasText: 'Access Password' })
  await dialog.getByPlaceholder('Enter access password').fill(password)
  await dialog.getByRole('button', { name: 'Login' }).click()
  return dialog
}

describe('login gate', () => {
  test('asks for the password, refuses a wrong one and opens with the right one', async () => {
    const { context, page } = await openPage(browser)
    const pageRequests = []
    page.on('request', (r) => {
      const p = new URL(r.url()).pathname
      if (p.startsWith('/api/') && p !== '/api/auth/status')
        pageRequests.push({ path: p, auth: r.headers().authorization })
    })
    await page.goto(server.url + '/')
    const dialog = page.locator('.n-modal', { hasText: 'Access Password' })
    await dialog.waitFor()
    assert.equal(await page.locator('.app-header').count(), 0)

    await dialog.getByRole('button', { name: 'Login' }).click()
    await dialog.getByText('Please enter password').waitFor()

    await login(page, 'wrong')
    await dialog.getByText('Invalid password').waitFor()
    assert.equal(await page.locator('.app-header').count(), 0)

    await login(page, PASSWORD)
    await waitForApp(page)
    await dialog.waitFor({ state: 'hidden' })
    await page.getByText('gamma report.txt', { exact: true }).waitFor()
    // Every page request after the login carries the credentials.
    const expected = `Basic ${Buffer.from(`:${PASSWORD}`).toString('base64')}`
    const afterLogin = pageRequests.filter((r) => r.auth === expected)
    assert.ok(
      afterLogin.some((r) => r.path === '/api/files'),
      JSON.stringify(pageRequests),
    )
    assert.deepEqual(
      pageRequests.filter((r) => r.auth !== expected && r.path !== '/api/info'),
      [],
      'only the password checks go out with other credentials',
    )

    // A reload in the same tab does not ask again; a new tab does.
    await page.reload()
    await waitForApp(page)
    assert.equal(await page.locator('.n-modal', { hasText: 'Access Password' }).count(), 0)
    const other = await openPage(browser)
    await other.page.goto(server.url + '/')
    await other.page.locator('.n-modal', { hasText: 'Access Password' }).waitFor()
    await other.context.close()
    await context.close()
  })

  test('a remembered password that is no longer right asks again', async () => {
    const { context, page } = await openPage(browser)
    await page.goto(server.url + '/')
    await page.evaluate(() => sessionStorage.setItem('pelmor_auth', btoa('stale')))
    await page.reload()
    await page.locator('.n-modal', { hasText: 'Access Password' }).waitFor()
    assert.equal(await page.locator('.app-header').count(), 0)
    await context.close()
  })
})

describe('download with a password', () => {
  test('goes through a single-use token and delivers the whole file', async () => {
    const { context, page } = await openPage(browser)
    await page.goto(server.url + '/')
    await login(page, PASSWORD)
    const row = page.locator('.n-data-table-tr', { has: page.getByText('Beta.bin', { exact: true }) })
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      row.locator('button:has(.tabler-icon-download)').click(),
    ])
    const url = new URL(download.url())
    assert.equal(url.pathname, '/files/Beta.bin')
    assert.ok(url.searchParams.get('token'), download.url())
    assert.equal(await download.failure(), null)
    assert.deepEqual(readFileSync(await download.path()), FILES['Beta.bin'].data)

    // The token was used up by the download; without one the link is refused.
    await eventually(async () => (await api(server, 'GET', url.pathname + url.search)).status, 401)
    assert.equal((await api(server, 'GET', url.pathname)).status, 401)
    await context.close()
  })
})
