// The settings page and the share page's remote-upload switch, used from the
// serving machine: what they save must reach the configuration file.
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import path from 'node:path'
import { after, afterEach, before, beforeEach, describe, test } from 'node:test'
import { eventually, launchBrowser, notice, openPage, waitForApp } from './support/browser.mjs'
import { api, startServer } from './support/server.mjs'

let browser
let server

before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})
beforeEach(async () => {
  server = await startServer()
})
afterEach(async () => {
  await server?.stop()
})

const localInfo = async () => (await api(server, 'GET', '/api/local/info')).json

// The settings form is filled once both loads are done.
async function openSettings(page) {
  await page.goto(server.url + '/settings')
  const dir = page.getByPlaceholder('Shared directory path')
  await eventually(() => dir.inputValue(), server.shared)
  return dir
}

function featureSwitch(page, label) {
  return page.locator('.control-row', { hasText: label }).getByRole('switch')
}

describe('settings page', () => {
  test('saves the shared folder and the remote-upload switch into the configuration file', async () => {
    const { context, page } = await openPage(browser)
    const dir = await openSettings(page)
    const elsewhere = path.join(server.home, 'Elsewhere')
    mkdirSync(elsewhere)

    await dir.fill(elsewhere)
    const remote = featureSwitch(page, 'Allow remote upload')
    assert.equal(await remote.getAttribute('aria-checked'), 'false')
    await remote.click()
    await page.getByRole('button', { name: 'Save' }).click()
    await notice(page, 'Settings saved').waitFor()

    const info = await localInfo()
    assert.equal(info.shared_dir, elsewhere)
    assert.equal(info.allow_remote_upload, true)
    const file = server.readConfig()
    assert.ok(file.includes(`root_path: ${elsewhere}\n`), file)
    assert.match(file, /allow_remote_upload: true/)

    // A reload fills the form from what the server now reports.
    await page.reload()
    await eventually(() => page.getByPlaceholder('Shared directory path').inputValue(), elsewhere)
    assert.equal(await featureSwitch(page, 'Allow remote upload').getAttribute('aria-checked'), 'true')
    await context.close()
  })

  // The refusal is worded in the language the browser asks for.
  for (const { locale, text } of [
    { locale: 'en-US', text: 'Directory does not exist' },
    { locale: 'zh-CN', text: '目录不存在' },
  ]) {
    test(`a missing folder is refused with the server's message (${locale} browser)`, async () => {
      const { context, page } = await openPage(browser, { locale })
      const dir = await openSettings(page)
      const before = server.readConfig()
      await dir.fill(path.join(server.home, 'missing'))
      await page.getByRole('button', { name: 'Save' }).click()
      await page.locator('.n-message--error-type', { hasText: text }).waitFor()
      assert.equal(server.readConfig(), before)
      assert.equal((await localInfo()).shared_dir, server.shared)
      await context.close()
    })
  }
})

describe('share page remote-upload switch', () => {
  test('saves at once and follows the server', async () => {
    const { context, page } = await openPage(browser)
    await page.goto(server.url + '/')
    await waitForApp(page)
    const toggle = page.locator('.status-card').getByRole('switch')
    await eventually(() => toggle.getAttribute('aria-checked'), 'false')

    await toggle.click()
    await notice(page, 'Settings saved').waitFor()
    await eventually(() => toggle.getAttribute('aria-checked'), 'true')
    assert.equal((await localInfo()).allow_remote_upload, true)
    assert.match(server.readConfig(), /allow_remote_upload: true/)

    await toggle.click()
    await eventually(() => toggle.getAttribute('aria-checked'), 'false')
    assert.equal((await localInfo()).allow_remote_upload, false)
    await context.close()
  })
})

describe('settings page with a password set', () => {
  const PASSWORD = 'kept secret'
  let guarded

  beforeEach(async () => {
    guarded = await startServer({ config: `security:\n    password: "${PASSWORD}"\n` })
  })
  afterEach(async () => {
    await guarded?.stop()
  })

  const passwordRequired = async () => (await api(guarded, 'GET', '/api/auth/status')).json.password_required

  async function openGuardedSettings(page) {
    await page.goto(guarded.url + '/settings')
    const dialog = page.locator('.n-modal', { hasText: 'Access Password' })
    await dialog.getByPlaceholder('Enter access password').fill(PASSWORD)
    await dialog.getByRole('button', { name: 'Login' }).click()
    await eventually(() => page.getByPlaceholder('Shared directory path').inputValue(), guarded.shared)
  }

  test('saving other settings keeps the password; only the confirmed removal drops it', async () => {
    const { context, page } = await openPage(browser)
    const sent = []
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/api/config' && r.method() === 'PUT') sent.push(r.postDataJSON())
    })
    await openGuardedSettings(page)

    await featureSwitch(page, 'Allow panel file deletion').click()
    await page.getByRole('button', { name: 'Save' }).click()
    await notice(page, 'Settings saved').waitFor()
    assert.equal(sent.at(-1).password, null)
    assert.equal(sent.at(-1).enable_delete, true)
    assert.equal(await passwordRequired(), true)
    assert.match(guarded.readConfig(), /enable_delete: true/)

    // The removal asks first; cancelling changes nothing.
    const remove = page.getByRole('button', { name: 'Remove password' })
    await remove.click()
    const confirm = page.locator('.n-dialog', { hasText: 'without a password' })
    await confirm.getByRole('button', { name: 'Cancel' }).click()
    await confirm.waitFor({ state: 'hidden' })
    assert.equal(sent.length, 1)
    assert.equal(await passwordRequired(), true)

    await remove.click()
    await confirm.getByRole('button', { name: 'Remove password' }).click()
    await notice(page, 'Password removed').waitFor()
    assert.equal(sent.at(-1).password, '')
    assert.equal(await passwordRequired(), false)
    await context.close()
  })
})
