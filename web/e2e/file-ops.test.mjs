// The share page's file operations against a real shared folder: ticking
// entries and downloading them as one ZIP, a folder's ZIP, new folders,
// rename in place, the move dialog, deleting a folder with what is in it,
// a folder upload into folders that do not exist yet, and a long press on
// a phone.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import path from 'node:path'
import { after, afterEach, before, describe, test } from 'node:test'
import { tempDir } from './support/cleanup.mjs'
import { eventually, launchBrowser, notice, openPage, waitForApp } from './support/browser.mjs'
import { FILES, patterned, seedSharedFolder } from './support/fixture.mjs'
import { startServer } from './support/server.mjs'

const WITH_DELETE = 'features:\n    enable_delete: true\n'

let browser
const running = []
let scratch

before(async () => {
  browser = await launchBrowser()
  scratch = tempDir('pelmor-e2e-ops-').path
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
const tick = (page, name) => page.getByRole('checkbox', { name: `Select ${name}`, exact: true }).check()
const bar = (page) => page.locator('.selection-bar')

// The entries of a ZIP with their contents, as Python's zipfile reads them
// (after its own integrity check).
function zipEntries(file) {
  const script = [
    'import base64, json, sys, zipfile',
    'z = zipfile.ZipFile(sys.argv[1])',
    'assert z.testzip() is None',
    'print(json.dumps({i.filename: base64.b64encode(z.read(i)).decode() for i in z.infolist()}))',
  ].join('\n')
  const out = JSON.parse(execFileSync('python3', ['-c', script, file], { encoding: 'utf8' }))
  return Object.fromEntries(Object.entries(out).map(([name, data]) => [name, Buffer.from(data, 'base64')]))
}

async function downloaded(page, action) {
  const [download] = await Promise.all([page.waitForEvent('download'), action()])
  return { download, entries: zipEntries(await download.path()) }
}

describe('archives', () => {
  test('three ticked files download as one ZIP holding exactly them', async () => {
    const server = await serve()
    const { context, page } = await openShare(server)
    for (const name of ['alpha.txt', 'Beta.bin', 'gamma report.txt']) await tick(page, name)
    await bar(page).getByText('3 selected').waitFor()
    const { download, entries } = await downloaded(page, () =>
      bar(page).getByRole('button', { name: 'Download as ZIP' }).click(),
    )
    assert.match(download.url(), /\/api\/archive\?path=&name=alpha\.txt&name=Beta\.bin&name=gamma%20report\.txt$/)
    assert.deepEqual(Object.keys(entries).sort(), ['Beta.bin', 'alpha.txt', 'gamma report.txt'])
    for (const name of ['alpha.txt', 'Beta.bin', 'gamma report.txt']) assert.deepEqual(entries[name], FILES[name].data)
    await context.close()
  })

  test("a folder's row button and the current folder's button download the folder", async () => {
    const server = await serve()
    const { context, page } = await openShare(server)
    const folder = await downloaded(page, () =>
      row(page, 'docs').getByRole('button', { name: 'Download docs as ZIP' }).click(),
    )
    assert.equal(folder.download.suggestedFilename(), 'docs.zip')
    assert.deepEqual(Object.keys(folder.entries).sort(), ['inner/', 'inner/deep.txt', 'notes.txt'])
    assert.deepEqual(folder.entries['inner/deep.txt'], FILES['docs/inner/deep.txt'].data)

    await row(page, 'docs').click()
    await shows(page, ['inner', 'notes.txt'])
    const current = await downloaded(page, () =>
      page.getByRole('button', { name: 'Download this folder as ZIP' }).click(),
    )
    assert.deepEqual(Object.keys(current.entries).sort(), ['inner/', 'inner/deep.txt', 'notes.txt'])
    await context.close()
  })
})

describe('file operations', () => {
  test('new folder, rename in place, move by browsing, and a folder deleted with a count', async () => {
    const server = await serve(WITH_DELETE)
    const { context, page, errors } = await openShare(server)
    const shared = (...parts) => path.join(server.shared, ...parts)

    // A new folder in the folder shown.
    await page.getByRole('button', { name: 'New folder' }).click()
    await page.getByRole('textbox', { name: 'Folder name' }).fill('made')
    await page.getByRole('button', { name: 'Create', exact: true }).click()
    await notice(page, 'Folder created').waitFor()
    await shows(page, ['docs', 'made', 'zeta', 'alpha.txt', 'Beta.bin', 'gamma report.txt'])
    assert.ok(existsSync(shared('made')))

    // Rename in place: the name becomes a field; Enter keeps the new one.
    await tick(page, 'alpha.txt')
    await bar(page).getByRole('button', { name: 'Rename' }).click()
    const field = page.getByRole('textbox', { name: 'Rename alpha.txt' })
    await field.fill('renamed.txt')
    await field.press('Enter')
    await notice(page, 'Renamed').waitFor()
    await shows(page, ['docs', 'made', 'zeta', 'Beta.bin', 'gamma report.txt', 'renamed.txt'])
    assert.deepEqual(readFileSync(shared('renamed.txt')), FILES['alpha.txt'].data)
    assert.ok(!existsSync(shared('alpha.txt')))

    // Move two files by browsing to docs/inner; the dialog lists folders only.
    await tick(page, 'renamed.txt')
    await tick(page, 'Beta.bin')
    await bar(page).getByRole('button', { name: 'Move' }).click()
    const dialog = page.locator('.move-dialog')
    await dialog.getByText('Move 2 item(s) to…').waitFor()
    const folders = () => dialog.locator('.move-folder').allInnerTexts()
    await eventually(folders, ['docs', 'made', 'zeta'])
    // Where they are already, moving changes nothing.
    assert.equal(await dialog.getByRole('button', { name: 'Move here' }).isDisabled(), true)
    await dialog.getByRole('button', { name: 'docs' }).click()
    await eventually(folders, ['inner'])
    await dialog.getByRole('button', { name: 'inner' }).click()
    await eventually(folders, [])
    await dialog.getByRole('button', { name: 'Move here' }).click()
    await notice(page, 'Moved').waitFor()
    await shows(page, ['docs', 'made', 'zeta', 'gamma report.txt'])
    assert.deepEqual(readFileSync(shared('docs', 'inner', 'Beta.bin')), FILES['Beta.bin'].data)
    assert.ok(existsSync(shared('docs', 'inner', 'renamed.txt')))

    // A folder being moved is not offered as a target, nor anything in it.
    await tick(page, 'docs')
    await bar(page).getByRole('button', { name: 'Move' }).click()
    await eventually(folders, ['made', 'zeta'])
    await dialog.getByRole('button', { name: 'Cancel' }).click()
    await bar(page).getByRole('button', { name: 'Clear selection' }).click()
    await bar(page).waitFor({ state: 'detached' })

    // Deleting a folder says how many entries go with it; Cancel keeps it.
    const confirm = page.locator('.n-dialog')
    const question = 'Delete the folder "docs" and the 5 entries in it? This cannot be undone.'
    await row(page, 'docs').getByRole('button', { name: 'Delete docs' }).click()
    await confirm.getByText(question).waitFor()
    await confirm.getByRole('button', { name: 'Cancel' }).click()
    await confirm.waitFor({ state: 'detached' })
    assert.ok(existsSync(shared('docs', 'inner', 'deep.txt')))
    await row(page, 'docs').getByRole('button', { name: 'Delete docs' }).click()
    await confirm.getByText(question).waitFor()
    await confirm.getByRole('button', { name: 'Delete' }).click()
    await notice(page, 'Deleted successfully').waitFor()
    await shows(page, ['made', 'zeta', 'gamma report.txt'])
    assert.ok(!existsSync(shared('docs')))
    assert.deepEqual(errors, [])
    await context.close()
  })

  test('a refusal is told in words from its error code', async () => {
    const server = await serve(WITH_DELETE)
    const { context, page } = await openShare(server)
    await tick(page, 'alpha.txt')
    await bar(page).getByRole('button', { name: 'Rename' }).click()
    const field = page.getByRole('textbox', { name: 'Rename alpha.txt' })
    await field.fill('../outside.txt')
    await field.press('Enter')
    await notice(page, 'That name is not allowed').waitFor()
    assert.ok(existsSync(path.join(server.shared, 'alpha.txt')))
    await context.close()
  })
})

describe('folder uploads', () => {
  const TREE = {
    'one.txt': Buffer.from('first'),
    'sub/two.txt': Buffer.from('second file'),
    'sub/deeper/three.bin': patterned(5000, 9),
  }

  test('make the folders they need, inside the folder shown', async () => {
    const server = await serve()
    const { context, page } = await openShare(server)
    await row(page, 'docs').click()
    await shows(page, ['inner', 'notes.txt'])
    const chosen = path.join(scratch, 'fresh')
    for (const [name, data] of Object.entries(TREE)) {
      mkdirSync(path.dirname(path.join(chosen, name)), { recursive: true })
      writeFileSync(path.join(chosen, name), data)
    }
    await page.locator('.upload-card input.folder-input').setInputFiles(chosen)
    for (const name of ['one.txt', 'two.txt', 'three.bin']) await notice(page, `${name} uploaded successfully`).waitFor()
    for (const [name, bytes] of Object.entries(TREE))
      assert.deepEqual(readFileSync(path.join(server.shared, 'docs', 'fresh', name)), bytes)
    await shows(page, ['fresh', 'inner', 'notes.txt'])
    await context.close()
  })
})

describe('on a phone', () => {
  test('a long press ticks a row and brings the selection bar', async () => {
    const server = await serve(WITH_DELETE)
    const { context, page } = await openPage(browser, { width: 390, height: 844, isMobile: true, hasTouch: true })
    await page.goto(server.url + '/')
    await waitForApp(page)
    const target = page.locator('.file-row', { hasText: 'alpha.txt' })
    await target.waitFor()
    const box = await target.locator('.row-meta').boundingBox()
    const point = { x: box.x + box.width / 2, y: box.y + box.height / 2 }
    const cdp = await context.newCDPSession(page)
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [point] })
    // The finger stays down until the press has ticked the row.
    await bar(page).getByText('1 selected').waitFor()
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] })
    assert.equal(await page.getByRole('checkbox', { name: 'Select alpha.txt' }).isChecked(), true)
    // Every control of the bar and every tick box is a 44 px touch target.
    for (const control of await page.locator('.selection-bar button, .select-box').all()) {
      const { width, height } = await control.boundingBox()
      assert.ok(width >= 44 && height >= 44, `${await control.innerHTML()}: ${width}x${height}`)
    }
    // No download came of the press.
    assert.deepEqual(await page.evaluate(() => document.querySelectorAll('.n-message').length), 0)
    await context.close()
  })
})
