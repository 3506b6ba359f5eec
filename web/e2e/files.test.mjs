// The share page's file list against a real shared folder: listing, folders,
// search, sort, uploads (several files, folders with their tree, limits,
// retry and cancel), downloads and
// deletion.
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import path from 'node:path'
import { after, afterEach, before, describe, test } from 'node:test'
import { tempDir } from './support/cleanup.mjs'
import { eventually, launchBrowser, notice, openPage, waitForApp } from './support/browser.mjs'
import { FILES, patterned, seedSharedFolder } from './support/fixture.mjs'
import { startServer } from './support/server.mjs'

let browser
const running = []
let scratch

before(async () => {
  browser = await launchBrowser()
  scratch = tempDir('pelmor-e2e-files-').path
})
after(async () => {
  await browser?.close()
})
afterEach(async () => {
  while (running.length) await running.pop().stop()
})

async function serve(config = '') {
  const server = await startServer({ config, seed: seedSharedFolder })
  running.push(server)
  return server
}

// Opens the share page in table view (UTC, so times are predictable) once
// the first listing is drawn.
async function openShare(server, options = {}) {
  const opened = await openPage(browser, { timezoneId: 'UTC', ...options })
  await opened.page.goto(server.url + '/')
  await waitForApp(opened.page)
  await opened.page.locator('.file-list-card .name-text, .file-list-card .row-name').first().waitFor()
  return opened
}

const names = (page) => page.locator('.file-list-card .name-text').allInnerTexts()
const shows = (page, expected) => eventually(() => names(page), expected)
const row = (page, name) =>
  page.locator('.file-list-card .n-data-table-tr', { has: page.getByText(name, { exact: true }) })
const crumbs = (page) => page.locator('.folder-breadcrumb .n-breadcrumb-item__link').allInnerTexts()

async function chooseSort(page, label) {
  await page.locator('.sort-select').click()
  await page.locator('.n-base-select-option', { hasText: new RegExp(`^${label}`) }).click()
}

describe('listing', () => {
  test('shows folders first with sizes and times, and no delete buttons by default', async () => {
    const server = await serve()
    const { context, page } = await openShare(server)
    assert.deepEqual(await names(page), ['docs', 'zeta', 'alpha.txt', 'Beta.bin', 'gamma report.txt'])
    const cells = async (name) => (await row(page, name).locator('td').allInnerTexts()).slice(1, 3)
    assert.deepEqual(await cells('gamma report.txt'), ['1.5 KB', '2024/01/02 12:00'])
    assert.deepEqual(await cells('Beta.bin'), ['2.9 KB', '2024/01/01 12:00'])
    assert.deepEqual(await cells('alpha.txt'), ['10 B', '2024/01/03 12:00'])
    assert.equal((await cells('docs'))[0], '-')
    assert.equal(await page.locator('.file-list-card .tabler-icon-trash').count(), 0)
    await context.close()
  })

  test('enters folders by row, button and breadcrumb', async () => {
    const server = await serve()
    const { context, page } = await openShare(server)
    await row(page, 'docs').click()
    await shows(page, ['inner', 'notes.txt'])
    assert.deepEqual(await crumbs(page), ['Root', 'docs'])

    await row(page, 'inner').locator('button:has(.tabler-icon-chevron-right)').click()
    await shows(page, ['deep.txt'])
    assert.deepEqual(await crumbs(page), ['Root', 'docs', 'inner'])

    await page.locator('.folder-breadcrumb .n-breadcrumb-item', { hasText: 'docs' }).click()
    await shows(page, ['inner', 'notes.txt'])
    await page.locator('.folder-breadcrumb .n-breadcrumb-item', { hasText: 'Root' }).click()
    await shows(page, ['docs', 'zeta', 'alpha.txt', 'Beta.bin', 'gamma report.txt'])
    // The address bar never changes while browsing folders.
    assert.equal(new URL(page.url()).pathname, '/')
    await context.close()
  })

  test('search ignores case and stays when the folder changes', async () => {
    const server = await serve()
    const { context, page } = await openShare(server)
    const search = page.getByPlaceholder('Search files...')
    await search.fill('ALPHA')
    await shows(page, ['alpha.txt'])
    await search.fill('TXT')
    await shows(page, ['alpha.txt', 'gamma report.txt'])

    await search.fill('')
    await row(page, 'docs').click()
    await shows(page, ['inner', 'notes.txt'])
    await search.fill('NOTES')
    await shows(page, ['notes.txt'])
    await page.locator('.folder-breadcrumb .n-breadcrumb-item', { hasText: 'Root' }).click()
    await page.getByText('No files').waitFor()
    assert.equal(await search.inputValue(), 'NOTES')
    await context.close()
  })

  test('sorts by each key, and choosing the same key again flips the direction', async () => {
    const server = await serve()
    const { context, page } = await openShare(server)
    const files = async () => (await names(page)).filter((n) => n.includes('.'))
    const cases = [
      // label chosen, order expected (of the files only where the last item says so)
      ['Name', ['alpha.txt', 'Beta.bin', 'docs', 'gamma report.txt', 'zeta'], false],
      ['Name', ['zeta', 'gamma report.txt', 'docs', 'Beta.bin', 'alpha.txt'], false],
      ['Time', ['docs', 'zeta', 'Beta.bin', 'gamma report.txt', 'alpha.txt'], false],
      ['Time', ['alpha.txt', 'gamma report.txt', 'Beta.bin', 'zeta', 'docs'], false],
      ['Size', ['alpha.txt', 'gamma report.txt', 'Beta.bin'], true],
      ['Size', ['Beta.bin', 'gamma report.txt', 'alpha.txt'], true],
      // The direction does not apply to the type order.
      ['Type', ['docs', 'zeta', 'alpha.txt', 'Beta.bin', 'gamma report.txt'], false],
      ['Type', ['docs', 'zeta', 'alpha.txt', 'Beta.bin', 'gamma report.txt'], false],
    ]
    let previous = 'Type'
    for (const [label, expected, filesOnly] of cases) {
      const flip = label === previous
      await chooseSort(page, label)
      await eventually(filesOnly ? files : () => names(page), expected)
      const shown = await page.locator('.sort-select .n-base-selection-label').innerText()
      assert.equal(shown, `${label} ${flip ? '↓' : '↑'}`)
      previous = label
    }
    await context.close()
  })

  test('card view enters folders and downloads files', async () => {
    const server = await serve()
    const { context, page } = await openShare(server)
    await page.locator('.file-list-card button:has(.tabler-icon-layout-grid)').click()
    await page.locator('.file-card.folder', { hasText: 'docs' }).click()
    await page.locator('.file-card', { hasText: 'notes.txt' }).waitFor()
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.locator('.file-card', { hasText: 'notes.txt' }).click(),
    ])
    assert.deepEqual(readFileSync(await download.path()), FILES['docs/notes.txt'].data)
    await context.close()
  })
})

// Every upload test runs twice: through the resumable protocol the server
// offers, and through the multipart upload a server without it gets.
for (const mode of ['resumable', 'multipart']) describe(`upload (${mode})`, () => {
  // The server's answer as this mode has it.
  const asMode = (info) => ({ ...info, features: { ...info.features, resumable_upload: mode === 'resumable' } })
  async function openShare(server) {
    const opened = await openPage(browser, { timezoneId: 'UTC' })
    await opened.page.route('**/api/info', async (route) => {
      const res = await route.fetch()
      await route.fulfill({ response: res, json: asMode(await res.json()) })
    })
    await opened.page.goto(server.url + '/')
    await waitForApp(opened.page)
    await opened.page.locator('.file-list-card .name-text, .file-list-card .row-name').first().waitFor()
    return opened
  }
  // A send that fails: a multipart upload fails on a lost connection; a
  // resumable one tries again by itself then, so it meets a refusal.
  const failOnce = (page) =>
    page.route(
      '**/api/upload**',
      (route) =>
        mode === 'multipart'
          ? route.abort()
          : route.fulfill({
              status: 507,
              headers: { 'Tus-Resumable': '1.0.0' },
              json: { error_code: 'INSUFFICIENT_STORAGE', message: 'Not enough free space: upload failed' },
            }),
      { times: 1 },
    )

  const entry = (page, name) => page.locator('.upload-entry', { has: page.locator('.entry-name', { hasText: name }) })

  test('several files at once land in the folder shown, each with its own progress, speed and time left', async () => {
    const server = await serve()
    const { context, page } = await openShare(server)
    await row(page, 'docs').click()
    await shows(page, ['inner', 'notes.txt'])

    const big = { name: 'big one.bin', data: patterned(3 * 1024 * 1024, 5) }
    const small = { name: 'small.txt', data: Buffer.from('small file') }
    for (const f of [big, small]) writeFileSync(path.join(scratch, f.name), f.data)

    // Record every percentage and status line each entry of the upload list shows.
    await page.evaluate(() => {
      window.__progress = {}
      window.__status = {}
      new MutationObserver(() => {
        for (const item of document.querySelectorAll('.upload-entry')) {
          const name = item.querySelector('.entry-name')?.textContent.trim()
          const bar = item.querySelector('[role="progressbar"]')
          if (!name || !bar) continue
          const seen = (window.__progress[name] ||= [])
          const value = Number(bar.getAttribute('aria-valuenow'))
          if (seen[seen.length - 1] !== value) seen.push(value)
          ;(window.__status[name] ||= new Set()).add(item.querySelector('.entry-status')?.textContent.trim())
        }
      }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true })
    })
    // A slow link, so the progress of the large file can be seen moving.
    const cdp = await context.newCDPSession(page)
    const throttle = (uploadThroughput) =>
      cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput })
    await throttle(1024 * 1024)

    await page.locator('.upload-card input.file-input').setInputFiles([big, small].map((f) => path.join(scratch, f.name)))
    await entry(page, 'big one.bin').waitFor()
    await notice(page, 'small.txt uploaded successfully').waitFor()
    await notice(page, 'big one.bin uploaded successfully').waitFor({ timeout: 30000 })
    await throttle(-1)

    for (const f of [big, small]) assert.deepEqual(readFileSync(path.join(server.shared, 'docs', f.name)), f.data)
    assert.ok(!existsSync(path.join(server.shared, big.name)), 'nothing lands in the top folder')
    const progress = await page.evaluate(() => window.__progress)
    const bigSteps = progress['big one.bin']
    assert.ok(bigSteps.some((p) => p > 0 && p < 100), `progress of the large file: ${bigSteps}`)
    assert.equal(bigSteps[bigSteps.length - 1], 100)
    assert.ok(bigSteps.every((p, i) => i === 0 || p >= bigSteps[i - 1]), `progress went back: ${bigSteps}`)
    const lines = await page.evaluate(() => [...window.__status['big one.bin']])
    assert.ok(lines.some((l) => /\d.*\/s · \d+:\d\d left/.test(l)), `status lines: ${lines}`)
    // Finished entries leave the list; the folder shown gets the files.
    await page.locator('.upload-entry').first().waitFor({ state: 'detached' })
    await shows(page, ['inner', 'big one.bin', 'notes.txt', 'small.txt'])
    await context.close()
  })

  test('the notice names the stored name after a conflict rename', async () => {
    const server = await serve()
    const { context, page } = await openShare(server)
    const again = path.join(scratch, 'alpha.txt')
    writeFileSync(again, 'second alpha')
    await page.locator('.upload-card input.file-input').setInputFiles(again)
    await notice(page, 'alpha (1).txt uploaded successfully').waitFor()
    assert.equal(readFileSync(path.join(server.shared, 'alpha (1).txt'), 'utf8'), 'second alpha')
    await context.close()
  })

  test('a file over the limit is refused before it is sent; failed and cancelled entries retry or go', async () => {
    const server = await serve()
    const opened = await openPage(browser, { timezoneId: 'UTC' })
    const { context, page } = opened
    // The limit as the server reports it.
    await page.route('**/api/info', async (route) => {
      const res = await route.fetch()
      await route.fulfill({ response: res, json: { ...asMode(await res.json()), max_file_size: 2048 } })
    })
    const posted = []
    page.on('request', (r) => r.url().includes('/api/upload') && posted.push(r.url()))
    await page.goto(server.url + '/')
    await waitForApp(page)

    const big = path.join(scratch, 'too big.bin')
    writeFileSync(big, patterned(3000, 4))
    await page.locator('.upload-card input.file-input').setInputFiles(big)
    await notice(page, 'too big.bin is larger than the limit of 2.0 KB').waitFor()
    assert.deepEqual(posted, [])
    await entry(page, 'too big.bin').getByRole('button', { name: 'Remove too big.bin from the list' }).click()
    await entry(page, 'too big.bin').waitFor({ state: 'detached' })

    // A failed send stays with a retry.
    const fine = path.join(scratch, 'fine.txt')
    writeFileSync(fine, 'fine')
    await failOnce(page)
    await page.locator('.upload-card input.file-input').setInputFiles(fine)
    await entry(page, 'fine.txt').locator('.entry-status', { hasText: 'upload failed' }).waitFor()
    await entry(page, 'fine.txt').getByRole('button', { name: 'Retry upload of fine.txt' }).click()
    await notice(page, 'fine.txt uploaded successfully').waitFor()
    assert.equal(readFileSync(path.join(server.shared, 'fine.txt'), 'utf8'), 'fine')

    // A cancelled send stores nothing.
    const slow = path.join(scratch, 'slow.bin')
    writeFileSync(slow, patterned(1024, 6))
    await page.route('**/api/upload**', () => {}, { times: 1 }) // never answered
    await page.locator('.upload-card input.file-input').setInputFiles(slow)
    await entry(page, 'slow.bin').getByRole('button', { name: 'Cancel upload of slow.bin' }).click()
    await entry(page, 'slow.bin').locator('.entry-status', { hasText: 'Cancelled' }).waitFor()
    assert.ok(!existsSync(path.join(server.shared, 'slow.bin')))
    await context.close()
  })

  // The folders themselves must exist for now: the upload names the folder
  // each file belongs in.
  const TREE = {
    'one.txt': Buffer.from('first'),
    'sub/two.txt': Buffer.from('second file'),
    'sub/deeper/three.bin': patterned(5000, 9),
  }
  function makeTree(root) {
    for (const [name, data] of Object.entries(TREE)) {
      mkdirSync(path.dirname(path.join(root, name)), { recursive: true })
      writeFileSync(path.join(root, name), data)
    }
  }

  test('a dropped folder keeps its tree inside the folder shown', async () => {
    const server = await serve()
    mkdirSync(path.join(server.shared, 'docs', 'dropped', 'sub', 'deeper'), { recursive: true })
    const { context, page } = await openShare(server)
    await row(page, 'docs').click()
    await shows(page, ['dropped', 'inner', 'notes.txt'])
    const dropped = path.join(scratch, 'dropped')
    makeTree(dropped)

    // A drop from the desktop, carrying the folder itself.
    const box = await page.locator('.upload-card .drop-zone').boundingBox()
    const cdp = await context.newCDPSession(page)
    const data = { items: [], files: [dropped], dragOperationsMask: 1 }
    const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 }
    for (const type of ['dragEnter', 'dragOver', 'drop'])
      await cdp.send('Input.dispatchDragEvent', { type, ...at, data })

    for (const name of ['one.txt', 'two.txt', 'three.bin']) await notice(page, `${name} uploaded successfully`).waitFor()
    for (const [name, bytes] of Object.entries(TREE))
      assert.deepEqual(readFileSync(path.join(server.shared, 'docs', 'dropped', name)), bytes)
    await context.close()
  })

  test('the folder button uploads a chosen folder with its tree', async () => {
    const server = await serve()
    mkdirSync(path.join(server.shared, 'chosen', 'sub', 'deeper'), { recursive: true })
    const { context, page } = await openShare(server)
    const chosen = path.join(scratch, 'chosen')
    makeTree(chosen)
    await page.getByRole('button', { name: 'Upload folder' }).waitFor()
    await page.locator('.upload-card input.folder-input').setInputFiles(chosen)
    for (const name of ['one.txt', 'two.txt', 'three.bin']) await notice(page, `${name} uploaded successfully`).waitFor()
    for (const [name, bytes] of Object.entries(TREE))
      assert.deepEqual(readFileSync(path.join(server.shared, 'chosen', name)), bytes)
    await context.close()
  })
})

describe('addresses', () => {
  const folderOf = (page) => new URL(page.url()).searchParams.get('path')

  test('the open folder is in the address: reload, Back, Forward and a shared link show it', async () => {
    const server = await serve()
    const { context, page } = await openShare(server)
    await row(page, 'docs').click()
    await shows(page, ['inner', 'notes.txt'])
    assert.equal(folderOf(page), 'docs')
    await row(page, 'inner').click()
    await shows(page, ['deep.txt'])
    assert.equal(folderOf(page), 'docs/inner')

    await page.reload()
    await shows(page, ['deep.txt'])
    await page.goBack()
    await shows(page, ['inner', 'notes.txt'])
    await page.goBack()
    await shows(page, ['docs', 'zeta', 'alpha.txt', 'Beta.bin', 'gamma report.txt'])
    await page.goForward()
    await shows(page, ['inner', 'notes.txt'])

    // A link opened in a fresh browser, also on the device page of this server.
    const shared = await openPage(browser, { timezoneId: 'UTC' })
    for (const address of ['/?path=docs/inner', '/device/local?path=docs/inner']) {
      await shared.page.goto(server.url + address)
      await shows(shared.page, ['deep.txt'])
      assert.deepEqual(await crumbs(shared.page), ['Root', 'docs', 'inner'])
    }
    await shared.context.close()
    await context.close()
  })

  test('a folder opened while the page is still starting is the one shown', async () => {
    const server = await serve()
    const { context, page } = await openPage(browser, { timezoneId: 'UTC' })
    // The device list is held back, so the page is still starting when the
    // listing of its folder is drawn and clicked through.
    let release
    const held = new Promise((resolve) => (release = resolve))
    await page.route('**/api/devices', async (route) => {
      await held
      await route.continue()
    })
    await page.goto(server.url + '/?path=docs')
    await shows(page, ['inner', 'notes.txt'])
    await row(page, 'inner').click()
    assert.equal(folderOf(page), 'docs/inner')
    release()
    await shows(page, ['deep.txt'])
    await context.close()
  })

  test("clicking a file's name downloads it", async () => {
    const server = await serve()
    const { context, page } = await openShare(server)
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.locator('.file-list-card .name-text', { hasText: 'gamma report.txt' }).click(),
    ])
    assert.deepEqual(readFileSync(await download.path()), FILES['gamma report.txt'].data)
    await context.close()
  })
})

describe('a big folder', () => {
  const COUNT = 5000
  const nameOf = (i) => `file-${String(i).padStart(5, '0')}.txt`
  async function serveBig() {
    const server = await serve()
    const big = path.join(server.shared, 'big')
    mkdirSync(big)
    for (let i = 0; i < COUNT; i++) writeFileSync(path.join(big, nameOf(i)), '')
    return server
  }

  test('draws only the rows on screen in every view, and search and scrolling reach every entry', async () => {
    const server = await serveBig()
    const { context, page } = await openShare(server)
    const listed = page.waitForResponse((r) => r.url().includes('/api/files?path=big'))
    await row(page, 'big').click()
    await listed
    const arrived = Date.now()
    await page.getByText(nameOf(0), { exact: true }).waitFor()
    const shownAfter = Date.now() - arrived
    assert.ok(shownAfter < 3000, `shown ${shownAfter} ms after the listing arrived`)
    const drawn = await page.locator('.file-list-card .n-data-table-tr').count()
    assert.ok(drawn > 5 && drawn < 150, `table rows drawn: ${drawn}`)

    const search = page.getByPlaceholder('Search files...')
    await search.fill(nameOf(COUNT - 1))
    await shows(page, [nameOf(COUNT - 1)])
    await search.fill('')

    await page.locator('.file-list-card button:has(.tabler-icon-layout-grid)').click()
    await page.locator('.file-card', { hasText: nameOf(0) }).waitFor()
    const cards = await page.locator('.file-card').count()
    assert.ok(cards > 5 && cards < 300, `cards drawn: ${cards}`)
    const grid = page.locator('.grid-scroller')
    await grid.evaluate((el) => (el.scrollTop = el.scrollHeight))
    await page.locator('.file-card', { hasText: nameOf(COUNT - 1) }).waitFor()
    assert.ok((await page.locator('.file-card').count()) < 300)
    await context.close()
  })

  test('on a phone the rows are windowed too', async () => {
    const server = await serveBig()
    const { context, page } = await openPage(browser, { width: 390, height: 844, timezoneId: 'UTC' })
    await page.goto(server.url + '/')
    await waitForApp(page)
    await page.locator('.file-row', { hasText: 'big' }).click()
    await page.locator('.file-row', { hasText: nameOf(0) }).waitFor()
    const drawn = await page.locator('.file-row').count()
    assert.ok(drawn > 3 && drawn < 60, `rows drawn: ${drawn}`)
    await page.locator('.file-rows').evaluate((el) => (el.scrollTop = el.scrollHeight))
    await page.locator('.file-row', { hasText: nameOf(COUNT - 1) }).waitFor()
    await context.close()
  })
})

describe('a stopped server', () => {
  test('shows a banner and an error instead of an empty folder, and recovers by itself', async () => {
    const server = await serve()
    const { context, page } = await openShare(server)
    const status = page.locator('.status-card')
    await status.getByText('Running').waitFor()
    const banner = page.getByRole('alert').filter({ hasText: 'The server cannot be reached' })

    await server.halt()
    await row(page, 'docs').click()
    await page.getByText('This folder could not be listed').waitFor()
    await banner.waitFor()
    assert.equal(await page.getByText('No files').count(), 0)
    await status.getByText('Stopped').waitFor()
    assert.equal(await status.getByText('Running').count(), 0)

    await server.restart()
    await banner.waitFor({ state: 'detached', timeout: 10000 })
    await shows(page, ['inner', 'notes.txt'])
    await status.getByText('Running').waitFor()
    await context.close()
  })

  test('an idle page notices the stop and offers a retry', async () => {
    const server = await serve()
    const { context, page } = await openShare(server)
    const banner = page.getByRole('alert').filter({ hasText: 'The server cannot be reached' })
    await server.halt()
    await banner.waitFor({ timeout: 10000 })
    await server.restart()
    await banner.getByRole('button', { name: 'Retry' }).click()
    await banner.waitFor({ state: 'detached' })
    await context.close()
  })
})

describe('download', () => {
  test('a click downloads the whole file, also from a sub-folder', async () => {
    const server = await serve()
    const { context, page } = await openShare(server)
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      row(page, 'gamma report.txt').locator('button:has(.tabler-icon-download)').click(),
    ])
    assert.equal(download.suggestedFilename(), 'gamma report.txt')
    assert.equal(await download.failure(), null)
    assert.deepEqual(readFileSync(await download.path()), FILES['gamma report.txt'].data)
    assert.match(download.url(), /\/files\/gamma%20report\.txt$/)
    await notice(page, 'Download started').waitFor()

    await row(page, 'docs').click()
    await row(page, 'inner').click()
    const [deep] = await Promise.all([
      page.waitForEvent('download'),
      row(page, 'deep.txt').locator('button:has(.tabler-icon-download)').click(),
    ])
    assert.match(deep.url(), /\/files\/docs%2Finner%2Fdeep\.txt$/)
    assert.deepEqual(readFileSync(await deep.path()), FILES['docs/inner/deep.txt'].data)
    await context.close()
  })
})

describe('delete', () => {
  test('asks first; Cancel keeps the file, Delete removes it', async () => {
    const server = await serve('features:\n    enable_delete: true\n')
    const { context, page } = await openShare(server)
    const dialog = page.locator('.n-dialog')
    const trash = () => row(page, 'alpha.txt').locator('button:has(.tabler-icon-trash)')

    await trash().click()
    await dialog.getByText('Delete "alpha.txt"? This cannot be undone.').waitFor()
    assert.equal(await dialog.locator('.n-dialog__title').innerText(), 'Confirm Delete')
    // The button that destroys is styled as a danger.
    assert.match(await dialog.getByRole('button', { name: 'Delete' }).getAttribute('class'), /n-button--error-type/)
    await dialog.getByRole('button', { name: 'Cancel' }).click()
    await dialog.waitFor({ state: 'detached' })
    assert.ok(existsSync(path.join(server.shared, 'alpha.txt')))

    await trash().click()
    await dialog.getByRole('button', { name: 'Delete' }).click()
    await notice(page, 'Deleted successfully').waitFor()
    assert.ok(!existsSync(path.join(server.shared, 'alpha.txt')))
    await shows(page, ['docs', 'zeta', 'Beta.bin', 'gamma report.txt'])

    // Inside a sub-folder the path carries the folder.
    await row(page, 'docs').click()
    await row(page, 'notes.txt').locator('button:has(.tabler-icon-trash)').click()
    await dialog.getByRole('button', { name: 'Delete' }).click()
    await shows(page, ['inner'])
    assert.ok(!existsSync(path.join(server.shared, 'docs', 'notes.txt')))
    await context.close()
  })
})
