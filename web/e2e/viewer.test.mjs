// Previews against the real server: the grid asks for thumbnails of the
// cards on screen only, the viewer moves through pictures with the keys and
// closes with Escape, text and Markdown show as text (script in Markdown
// runs nothing), a video gets a source it can play, and the viewer passes
// axe-core in both themes.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { copyFileSync, existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import { violations } from './support/axe.mjs'
import { tempDir } from './support/cleanup.mjs'
import { eventually, launchBrowser, nextFrames, openPage, waitForApp } from './support/browser.mjs'
import { startServer } from './support/server.mjs'

const PASSWORD = 'p4ss'
const PHOTOS = 200
const photoName = (i) => `photo-${String(i).padStart(3, '0')}.jpg`

// What a hostile document would do if its markup ran.
const PAYLOAD = "window.__pwned = true; document.title = 'pwned'"
const MARKDOWN = [
  '# Trip notes',
  '',
  'Some *emphasis* and `code`.',
  '',
  `<script>${PAYLOAD}</script>`,
  '',
  `<img src="x" onerror="${PAYLOAD}">`,
  '',
  `[click me](javascript:${encodeURIComponent(PAYLOAD)})`,
  '',
  '![a cat](cat.png)',
].join('\n')
const TEXT = 'first line\n  <b>not bold</b> & more\n'

let browser
let scratch
let frames // a few distinct pictures to copy
let clip

// A one-page PDF with a line of text.
function miniPdf(text) {
  const stream = `BT /F1 24 Tf 40 100 Td (${text}) Tj ET`
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ]
  let out = '%PDF-1.4\n'
  const offsets = objects.map((body, i) => {
    const at = out.length
    out += `${i + 1} 0 obj\n${body}\nendobj\n`
    return at
  })
  const xref = out.length
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`
  for (const at of offsets) out += `${String(at).padStart(10, '0')} 00000 n \n`
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`
  return Buffer.from(out, 'latin1')
}

// Pictures and a clip made once: ffmpeg's test pattern, a frame per second.
function makeMedia() {
  const dir = path.join(scratch, 'media')
  mkdirSync(dir)
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=1', '-frames:v', '6', path.join(dir, 'f-%d.jpg')])
  frames = readdirSync(dir).map((f) => path.join(dir, f))
  clip = path.join(dir, 'clip.mp4')
  execFileSync('ffmpeg', [
    '-v', 'error', '-f', 'lavfi', '-i', 'testsrc=duration=4:size=320x240:rate=25',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', clip,
  ])
}

function seed(shared) {
  for (let i = 0; i < PHOTOS; i++) copyFileSync(frames[i % frames.length], path.join(shared, photoName(i)))
  // A picture in name only: the server has no thumbnail, the card keeps its icon.
  writeFileSync(path.join(shared, 'aaa-broken.jpg'), 'not a picture')
  writeFileSync(path.join(shared, 'notes.md'), MARKDOWN)
  writeFileSync(path.join(shared, 'plain.txt'), TEXT)
  copyFileSync(clip, path.join(shared, 'clip.mp4'))
  writeFileSync(path.join(shared, 'doc.pdf'), miniPdf('Hello PDF'))
}

let open
let guarded

before(async () => {
  browser = await launchBrowser()
  scratch = tempDir('pelmor-e2e-viewer-').path
  makeMedia()
  open = await startServer({ seed })
  guarded = await startServer({ seed, config: `security:\n    password: "${PASSWORD}"\n` })
})
after(async () => {
  await browser?.close()
  await open?.stop()
  await guarded?.stop()
})

async function login(page) {
  const dialog = page.locator('.n-modal', { hasText: 'Access Password' })
  await dialog.getByPlaceholder('Enter access password').fill(PASSWORD)
  await dialog.getByRole('button', { name: 'Login' }).click()
  await dialog.waitFor({ state: 'detached' })
}

// The share page with the grid chosen, and every thumbnail request seen.
async function openGrid(server, options = {}) {
  const opened = await openPage(browser, options)
  const { page } = opened
  opened.thumbRequests = []
  // Every request as name@size.
  opened.thumbSizes = []
  // The grid's thumbnail requests under way now, and the most at any
  // moment. The list's own, cancelled when the grid replaces it, are not
  // counted: the browser reports their end a while after the page let go.
  opened.inFlight = { now: 0, most: 0 }
  const grids = new Set()
  let gridShown = false
  const isThumb = (r) => new URL(r.url()).pathname.startsWith('/api/thumbnail/')
  page.on('request', (r) => {
    if (!isThumb(r)) return
    opened.thumbRequests.push(decodeURIComponent(new URL(r.url()).pathname.slice(15)))
    opened.thumbSizes.push(`${opened.thumbRequests.at(-1)}@${new URL(r.url()).searchParams.get('size')}`)
    if (!gridShown) return
    grids.add(r)
    opened.inFlight.most = Math.max(opened.inFlight.most, ++opened.inFlight.now)
  })
  for (const end of ['requestfinished', 'requestfailed']) page.on(end, (r) => grids.delete(r) && opened.inFlight.now--)
  await page.goto(server.url + '/')
  await waitForApp(page)
  await page.locator('.file-list-card .name-text, .file-list-card .row-name').first().waitFor()
  // Everything above the list is drawn, so the grid does not move after it shows.
  await page.locator('.status-card').getByText('Running').waitFor()
  gridShown = true
  await page.locator('.file-list-card button:has(.tabler-icon-layout-grid)').click()
  await page.locator('.file-card').first().waitFor()
  return opened
}

// The height of a row of cards, gap included.
const ROW = 184

// Names of the cards on screen: inside the scrolling grid's box and the
// window, that view widened by margin pixels above and below.
function cardsInView(page, margin = 0) {
  return page.evaluate((margin) => {
    const box = document.querySelector('.grid-scroller').getBoundingClientRect()
    const top = Math.max(box.top, 0) - margin
    const bottom = Math.min(box.bottom, innerHeight) + margin
    return [...document.querySelectorAll('.file-card')]
      .filter((card) => {
        const r = card.getBoundingClientRect()
        // Touching counts, as for IntersectionObserver.
        return r.bottom >= top && r.top <= bottom && r.right >= box.left && r.left <= box.right
      })
      .map((card) => card.querySelector('.card-name').textContent)
  }, margin)
}

// The cards on screen once the grid has drawn the place it was scrolled to:
// the same names over two frames, and a screenful of them.
async function settledView(page, { timeout = 15000 } = {}) {
  const deadline = Date.now() + timeout
  for (let seen = await cardsInView(page); ; ) {
    await nextFrames(page)
    const now = await cardsInView(page)
    if (now.length >= 4 && now.join('/') === seen.join('/')) return now
    if (Date.now() > deadline) throw new Error(`the grid did not settle: ${now.length} cards in view`)
    seen = now
  }
}

const loadedThumbs = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('.file-card')]
      .filter((card) => card.querySelector('img.thumb-image')?.complete)
      .map((card) => card.querySelector('.card-name').textContent),
  )

const thumbnailable = (names) => names.filter((n) => /\.(jpg|mp4|pdf)$/.test(n))
const photos = (names) => names.filter((n) => n.startsWith('photo-'))
const sorted = (xs) => [...new Set(xs)].sort()

describe('grid of thumbnails', () => {
  for (const [label, viewport] of [
    ['desktop', { width: 1280, height: 800 }],
    ['phone', { width: 390, height: 844, isMobile: true, hasTouch: true }],
  ]) {
    test(`asks only for the cards on screen, scrolled or not (${label})`, async () => {
      const { context, page, thumbRequests, thumbSizes, inFlight, errors } = await openGrid(open, viewport)
      const drawn = await page.locator('.file-card').count()
      const first = thumbnailable(await cardsInView(page))
      assert.ok(first.length >= 4, `${first.length} cards in view`)
      // The broken picture is asked for and keeps its icon; the photos show
      // (with those of a row the page may still settle by, checked below).
      await eventually(
        async () => {
          const loaded = await loadedThumbs(page)
          return photos(first).filter((n) => !loaded.includes(n))
        },
        [],
        { timeout: 15000 },
      )
      // Every card in view was asked for, and nothing beyond one row around
      // the view (the page may settle by a row while the grid appears; the
      // grid draws four rows more on either side).
      const near = thumbnailable(await cardsInView(page, ROW))
      assert.deepEqual(sorted(first.filter((n) => !thumbRequests.includes(n))), [])
      assert.deepEqual(sorted(thumbRequests.filter((n) => !near.includes(n))), [])
      // A screenful is asked for a few at a time, in the size that fills a
      // card's picture box without stretching (over 128 pixels wide), never
      // larger (the list shown before the grid asked for its small ones).
      assert.ok(inFlight.most <= 6, `${inFlight.most} thumbnail requests at once`)
      assert.deepEqual(photos(first).filter((n) => !thumbSizes.includes(`${n}@256`)), [])
      assert.deepEqual(thumbSizes.filter((asked) => asked.endsWith('@512')), [])
      assert.ok(drawn > first.length, `the windowed grid draws ${drawn} cards, more than the ${first.length} in view`)
      const broken = page.locator('.file-card', { hasText: 'aaa-broken.jpg' })
      assert.equal(await broken.locator('img').count(), 0)
      assert.equal(await broken.locator('.thumb-icon').count(), 1)

      // Far down: the cards now on screen, not the ones passed on the way.
      await page.locator('.grid-scroller').evaluate((el) => (el.scrollTop = el.scrollHeight / 2))
      const middle = thumbnailable(await settledView(page))
      await eventually(async () => (await loadedThumbs(page)).filter((n) => middle.includes(n)).length, photos(middle).length, {
        timeout: 15000,
      })
      const nearMiddle = thumbnailable(await cardsInView(page, ROW))
      const asked = sorted(thumbRequests)
      assert.deepEqual(middle.filter((n) => !asked.includes(n)), [])
      assert.deepEqual(asked.filter((n) => !near.includes(n) && !nearMiddle.includes(n)), [])
      assert.ok(asked.length < PHOTOS / 4, `${asked.length} thumbnails asked for`)
      assert.deepEqual(errors, [])

      // The grid is remembered for the next visit.
      await page.reload()
      await page.locator('.file-card').first().waitFor()
      await context.close()
    })
  }

  test('the list keeps a small thumbnail in the rows on screen, on a desktop and a phone', async () => {
    const phone = { width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 3 }
    for (const viewport of [{ width: 1280, height: 800 }, phone]) {
      const { context, page } = await openPage(browser, viewport)
      const asked = []
      page.on('request', (r) => r.url().includes('/api/thumbnail/') && asked.push(r.url()))
      await page.goto(open.url + '/')
      const row = page.locator('.n-data-table-tr, .file-row', { hasText: photoName(0) })
      await row.scrollIntoViewIfNeeded()
      await eventually(() => row.locator('img.thumb-image').evaluate((img) => img.complete && img.naturalWidth > 0), true, {
        timeout: 15000,
      })
      // Not the whole folder: the rows far below stay unasked. A row's icon
      // is small: the smallest size is sharp even on a phone's dense screen.
      assert.ok(asked.length < PHOTOS / 2, `${asked.length} thumbnails asked for`)
      assert.deepEqual([...new Set(asked.map((url) => new URL(url).searchParams.get('size')))], ['128'])
      await context.close()
    }
  })

  test('a password-protected share loads thumbnails with its credentials', async () => {
    const { context, page } = await openPage(browser)
    await page.goto(guarded.url + '/')
    await login(page)
    await page.locator('.file-list-card .name-text').first().waitFor()
    await page.locator('.file-list-card button:has(.tabler-icon-layout-grid)').click()
    await eventually(async () => (await loadedThumbs(page)).length > 3, true, { timeout: 15000 })
    await context.close()
  })
})

// Finds the card through the search box (the grid draws only what is near
// the screen) and opens it with its View button.
async function openViewerOf(page, name) {
  await page.getByPlaceholder(/search/i).first().fill(name)
  await page.locator('.file-card', { hasText: name }).getByRole('button', { name: `View ${name}` }).click()
  await page.getByRole('dialog').waitFor()
}

const title = (page) => page.locator('#file-viewer-title').innerText()

describe('viewer', () => {
  test('opens a picture on click, moves with the arrow keys, closes with Escape and gives the focus back', async () => {
    const { context, page } = await openGrid(open)
    const card = page.locator('.file-card', { hasText: photoName(1) }).locator('.card-link')
    await card.focus()
    await page.keyboard.press('Enter')
    const dialog = page.getByRole('dialog')
    await dialog.waitFor()
    assert.equal(await title(page), photoName(1))
    const image = dialog.locator('img.viewer-image')
    await eventually(() => image.evaluate((img) => img.complete && img.naturalWidth), 320)
    assert.match(await image.getAttribute('src'), new RegExp(`/files/${photoName(1)}\\?inline=1$`))
    // The wheel zooms in, a double click fits the picture again.
    const scale = () => image.evaluate((img) => new DOMMatrix(getComputedStyle(img).transform).a)
    const box = await image.boundingBox()
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
    await page.mouse.wheel(0, -300)
    await eventually(async () => (await scale()) > 1.5, true)
    await page.mouse.dblclick(box.x + box.width / 2, box.y + box.height / 2)
    await eventually(scale, 1)

    for (const [key, expected] of [
      ['ArrowRight', photoName(2)],
      ['ArrowRight', photoName(3)],
      ['ArrowLeft', photoName(2)],
    ]) {
      await page.keyboard.press(key)
      await eventually(() => title(page), expected)
    }
    // The keyboard stays inside the dialog.
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press('Tab')
      assert.equal(await dialog.evaluate((d) => d.contains(document.activeElement)), true, `tab ${i}`)
    }
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'detached' })
    assert.equal(await card.evaluate((el) => el === document.activeElement), true)
    await context.close()
  })

  test('a swipe on a touch screen moves to the next picture', async () => {
    const { context, page } = await openGrid(open, { width: 390, height: 844, isMobile: true, hasTouch: true })
    await page.locator('.file-card', { hasText: photoName(4) }).locator('.card-link').click()
    await page.getByRole('dialog').waitFor()
    const stage = page.locator('.image-stage')
    const box = await stage.boundingBox()
    const y = box.y + box.height / 2
    await stage.dispatchEvent('pointerdown', { pointerId: 1, pointerType: 'touch', clientX: box.x + 300, clientY: y, isPrimary: true })
    await stage.dispatchEvent('pointermove', { pointerId: 1, pointerType: 'touch', clientX: box.x + 200, clientY: y + 5 })
    await stage.dispatchEvent('pointerup', { pointerId: 1, pointerType: 'touch', clientX: box.x + 80, clientY: y + 8 })
    await eventually(() => title(page), photoName(5))
    await context.close()
  })

  test('shows text as text and Markdown rendered, running none of the markup in them', async () => {
    const { context, page } = await openGrid(open)
    await openViewerOf(page, 'plain.txt')
    const pre = page.getByRole('dialog').locator('pre.viewer-plain')
    await eventually(() => pre.textContent(), TEXT)
    await page.keyboard.press('Escape')

    await openViewerOf(page, 'notes.md')
    const article = page.getByRole('dialog').locator('article.markdown-body')
    await article.locator('h1', { hasText: 'Trip notes' }).waitFor()
    assert.equal(await article.locator('em').innerText(), 'emphasis')
    // The markup stays text; nothing that could run or fetch is in the page.
    assert.match(await article.innerText(), /<script>window.__pwned/)
    assert.equal(await article.locator('script, img, iframe, [onerror]').count(), 0)
    assert.equal(await article.locator('a[href^="javascript:"]').count(), 0)
    assert.equal(await article.locator('a', { hasText: 'a cat' }).getAttribute('href'), 'cat.png')
    await page.waitForTimeout(300)
    assert.deepEqual(await page.evaluate(() => [window.__pwned ?? null, document.title === 'pwned']), [null, false])
    await context.close()
  })

  test('a video gets a source it plays from, through a token when a password is set', async () => {
    for (const server of [open, guarded]) {
      const { context, page } = await openPage(browser)
      await page.goto(server.url + '/')
      if (server === guarded) await login(page)
      await page.locator('.file-list-card .name-text', { hasText: 'clip.mp4' }).click()
      const video = page.getByRole('dialog').locator('video')
      await video.waitFor()
      const src = new URL(await video.getAttribute('src'))
      assert.equal(src.pathname, '/files/clip.mp4')
      assert.equal(src.searchParams.get('inline'), '1')
      assert.equal(Boolean(src.searchParams.get('token')), server === guarded)
      const played = await video.evaluate(
        (v) =>
          new Promise((resolve, reject) => {
            v.muted = true
            const seek = () => {
              v.currentTime = v.duration / 2
              v.onseeked = () => resolve({ duration: v.duration, time: v.currentTime })
            }
            if (v.readyState >= 1) seek()
            else v.onloadedmetadata = seek
            v.onerror = () => reject(new Error(`media error ${v.error?.code}`))
          }),
      )
      assert.ok(Math.abs(played.duration - 4) < 0.1, JSON.stringify(played))
      assert.ok(Math.abs(played.time - 2) < 0.1, JSON.stringify(played))
      await context.close()
    }
  })
})

describe('a token that ran out while a video plays', () => {
  // Resolves once the player is idle and its buffered end has not moved for
  // a second.
  async function settled(video) {
    let last = null
    let sameSince = Date.now()
    const deadline = Date.now() + 20000
    while (Date.now() < deadline) {
      const now = await video.evaluate((v) => (v.networkState === 1 && v.buffered.length ? v.buffered.end(v.buffered.length - 1) : -1))
      if (now !== last) {
        last = now
        sameSince = Date.now()
      } else if (now >= 0 && Date.now() - sameSince >= 1000) return
      await new Promise((resolve) => setTimeout(resolve, 100))
    }
    throw new Error(`the player kept loading (buffered to ${last})`)
  }

  const FAKETIME = '/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1'

  test('is renewed once and the player goes on where it was', { skip: !existsSync(FAKETIME) && 'needs faketime' }, async () => {
    // A long clip with noise: the player cannot hold it all after the first
    // answer and must ask again for the part it seeks to.
    const long = path.join(scratch, 'long.mp4')
    execFileSync('ffmpeg', [
      '-v', 'error', '-f', 'lavfi', '-i', 'testsrc=duration=30:size=640x480:rate=25',
      '-vf', 'noise=alls=40:allf=t', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', long,
    ])
    // The server's clock is moved forward by the test.
    const offset = path.join(scratch, 'clock-offset')
    writeFileSync(offset, '+0\n')
    const server = await startServer({
      seed: (shared) => copyFileSync(long, path.join(shared, 'long.mp4')),
      config: `security:\n    password: "${PASSWORD}"\n`,
      env: { LD_PRELOAD: FAKETIME, FAKETIME_TIMESTAMP_FILE: offset, FAKETIME_NO_CACHE: '1', FAKETIME_DONT_FAKE_MONOTONIC: '1' },
    })
    try {
      const { context, page } = await openPage(browser)
      await page.goto(server.url + '/')
      await login(page)
      await page.locator('.file-list-card .name-text', { hasText: 'long.mp4' }).click()
      const video = page.getByRole('dialog').locator('video')
      await video.waitFor()
      const firstToken = new URL(await video.getAttribute('src')).searchParams.get('token')
      await eventually(() => video.evaluate((v) => v.readyState >= 1), true, { timeout: 10000 })
      // The player has what it wanted for now: the next request is the
      // seek's. It rests (NETWORK_IDLE) between the pieces it buffers too, so
      // what it holds must also stay the same for a while.
      await settled(video)

      writeFileSync(offset, '+400\n') // past the token's five minutes
      await video.evaluate((v) => (v.currentTime = v.duration - 3))
      await eventually(async () => new URL(await video.getAttribute('src')).searchParams.get('token') !== firstToken, true, {
        timeout: 15000,
      })
      await eventually(() => video.evaluate((v) => v.readyState >= 1 && Math.round(v.currentTime)), 27, { timeout: 15000 })
      await context.close()
    } finally {
      await server.stop()
    }
  })
})

describe('PDF', () => {
  test("shows in the browser's own viewer inside the sandbox it is served with", async () => {
    const { context, page } = await openGrid(open)
    await openViewerOf(page, 'doc.pdf')
    const frame = page.getByRole('dialog').locator('iframe.viewer-frame')
    assert.match(await frame.getAttribute('src'), /\/files\/doc\.pdf\?inline=1$/)
    // Chromium draws a PDF in a frame of its own viewer inside ours.
    await eventually(() => page.frames().some((f) => /^chrome-extension:\/\/[a-z]+\/index\.html/.test(f.url())), true, {
      timeout: 10000,
    })
    await context.close()
  })
})

describe('the viewer passes axe-core', () => {
  for (const colorScheme of ['light', 'dark']) {
    test(`${colorScheme} theme: a picture and a Markdown document`, async () => {
      const { context, page } = await openGrid(open, { colorScheme })
      const serious = () => violations(page)
      const found = { grid: await serious() }
      await openViewerOf(page, photoName(0))
      await page.getByRole('dialog').locator('img.viewer-image').waitFor()
      found.picture = await serious()
      await page.keyboard.press('Escape')
      await openViewerOf(page, 'notes.md')
      await page.getByRole('dialog').locator('article h1').waitFor()
      found.markdown = await serious()
      assert.deepEqual(found, { grid: [], picture: [], markdown: [] })
      await context.close()
    })
  }
})
