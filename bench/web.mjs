// Measures the web client as a person meets it, in Debian's Chromium on
// loopback, and prints one table of figures against their aims:
//   - bytes transferred for a first visit of the share page, and on reload
//   - the file list visible after navigation, phone viewport, 300 entries
//   - a 5,000-entry folder drawn after its listing arrived, and the longest
//     task meanwhile
//   - one search keystroke in that folder until the list shows the result
//   - a folder of 1,000 photos opened in the grid: every thumbnail of the
//     first screen drawn, with the server's thumbnail cache and the
//     browser's cache both cold (a fresh server and browser context per run)
// It starts its own server (own temporary HOME, free loopback port) and
// stops it on every way out; bench/web runs it in a network namespace of its
// own with a time limit.
//
//   node bench/web.mjs [--runs N]      PELMOR_BIN: the server (default build/pelmor)
import { execFileSync } from 'node:child_process'
import { copyFileSync, linkSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { startServer } from '../web/e2e/support/server.mjs'

const HERE = path.dirname(fileURLToPath(import.meta.url))
const ROOT = path.dirname(HERE)
const { chromium } = createRequire(path.join(ROOT, 'web', 'package.json'))('playwright-core')

const TIME_LIMIT_MS = 360_000
const MIXED = 300
const BIG = 5000
const PHONE = { width: 390, height: 844 }
const DESKTOP = { width: 1366, height: 800 }
const KB = 1024
const PHOTOS = 1000
// Camera-sized pictures (12 megapixels, about 3 MB each), a few distinct
// ones under 1,000 names. The server's cache knows a file by its inode, so
// the first COPIED names (more than any first screen shows) are copies,
// each made into a thumbnail of its own; the rest are hard links, to spare
// gigabytes of writing per run.
const PHOTO_SIZE = '4000x3000'
const DISTINCT_PHOTOS = 8
const COPIED = 100

const runsArg = process.argv.indexOf('--runs')
const RUNS = runsArg > 0 ? Math.max(1, Number(process.argv[runsArg + 1]) || 1) : 3

// The share of the walk-through: 300 mixed entries at the top (files of
// several kinds and a few folders) and the folder "big" with 5,000 files.
const KINDS = ['txt', 'jpg', 'pdf', 'mp4', 'zip', 'md', 'png', 'docx', 'mp3', 'csv']
const mixedName = (i) => `m-${String(i).padStart(3, '0')}.${KINDS[i % KINDS.length]}`
const bigName = (i) => `b-${String(i).padStart(4, '0')}.txt`

function seed(shared) {
  for (let i = 0; i < MIXED; i++) {
    if (i % 30 === 29) mkdirSync(path.join(shared, `m-${String(i).padStart(3, '0')} folder`))
    else writeFileSync(path.join(shared, mixedName(i)), 'x'.repeat(i * 37))
  }
  const big = path.join(shared, 'big')
  mkdirSync(big)
  for (let i = 0; i < BIG; i++) writeFileSync(path.join(big, bigName(i)), String(i))
}

// Runs in every page before its own scripts: long tasks, and the moment the
// first entry whose name starts with a prefix is drawn inside the window
// (watched from the first frame when watch names a prefix).
function instrument(watch) {
  window.__longTasks = []
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration })
    }).observe({ type: 'longtask', buffered: true })
  } catch {
    // no long-task timing in this browser
  }
  // Resolves with performance.now() of the first frame in which an element
  // whose own text starts with prefix is on screen.
  window.__whenShown = (prefix, done) =>
    new Promise((resolve) => {
      const shown = () => {
        const found = document.evaluate(
          `//*[starts-with(normalize-space(text()), '${prefix}')]`,
          document,
          null,
          XPathResult.ORDERED_NODE_SNAPSHOT_TYPE,
          null,
        )
        for (let i = 0; i < Math.min(found.snapshotLength, 50); i++) {
          const r = found.snapshotItem(i).getBoundingClientRect()
          if (r.width > 0 && r.height > 0 && r.bottom > 0 && r.top < innerHeight) return true
        }
        return false
      }
      const check = () => ((done ?? shown)() ? resolve(performance.now()) : requestAnimationFrame(check))
      check()
    })
  if (watch) window.__watched = window.__whenShown(watch)
}

async function newPage(browser, viewport, watch = null) {
  const context = await browser.newContext({ viewport, locale: 'en-US', colorScheme: 'light' })
  await context.addInitScript(instrument, watch)
  const page = await context.newPage()
  page.setDefaultTimeout(120_000)
  return { context, page }
}

// Bytes the page took from the network (heads included; nothing for answers
// served from the browser's cache), counted by the browser itself.
async function countBytes(context, page) {
  const cdp = await context.newCDPSession(page)
  await cdp.send('Network.enable')
  const counter = { bytes: 0, requests: 0, api: 0 }
  const urls = new Map()
  cdp.on('Network.requestWillBeSent', (e) => urls.set(e.requestId, e.request.url))
  cdp.on('Network.loadingFinished', (e) => {
    counter.bytes += e.encodedDataLength
    if (e.encodedDataLength > 0) counter.requests++
    if (new URL(urls.get(e.requestId) ?? 'http://x/').pathname.startsWith('/api/')) counter.api += e.encodedDataLength
  })
  return counter
}

// Waits until the network has been quiet for a moment, so late requests
// (lazy chunks, locale files) are counted.
async function settle(page) {
  await page.waitForLoadState('networkidle')
}

async function shareVisit(browser, server) {
  const { context, page } = await newPage(browser, DESKTOP)
  const counter = await countBytes(context, page)
  await page.goto(server.url + '/')
  await page.evaluate(() => window.__whenShown('m-'))
  await settle(page)
  const first = { ...counter }
  Object.assign(counter, { bytes: 0, requests: 0, api: 0 })
  await page.reload()
  await page.evaluate(() => window.__whenShown('m-'))
  await settle(page)
  const reload = { ...counter }
  await context.close()
  return { first, reload }
}

async function phoneList(browser, server) {
  const { context, page } = await newPage(browser, PHONE, 'm-')
  await page.goto(server.url + '/')
  const at = await page.evaluate(() => window.__watched)
  await context.close()
  return at // milliseconds since the navigation began
}

async function bigFolder(browser, server) {
  const { context, page } = await newPage(browser, DESKTOP)
  await page.goto(server.url + '/')
  await page.evaluate(() => window.__whenShown('m-'))
  await settle(page)
  const clickedAt = await page.evaluate(() => performance.now())
  // Today's client may freeze for many seconds here: no waiting after the click.
  await page.getByText('big', { exact: true }).first().click({ noWaitAfter: true })
  const shownAt = await page.evaluate(() => window.__whenShown('b-'))
  const arrivedAt = await page.evaluate(() => {
    const e = performance.getEntriesByType('resource').filter((r) => /\/api\/files\?.*path=big/.test(r.name)).pop()
    return e ? e.responseEnd : NaN
  })
  await settle(page)
  const longest = await page.evaluate(
    (from) => Math.max(0, ...window.__longTasks.filter((t) => t.start + t.duration >= from).map((t) => t.duration)),
    clickedAt,
  )

  // One keystroke: with "b-499" typed, the "9" leaves b-4999 alone.
  const search = page.getByPlaceholder(/search/i).first()
  await search.fill('b-499')
  await page.evaluate(() => window.__whenShown('b-4990'))
  await settle(page)
  await page.evaluate(() => {
    window.__keyAt = null
    document.addEventListener('keydown', (e) => (window.__keyAt ??= e.timeStamp), { capture: true, once: true })
  })
  await search.press('9')
  const keystroke = await page.evaluate(async () => {
    const only = () => {
      const hit = (p) =>
        document.evaluate(`//*[starts-with(normalize-space(text()), '${p}')]`, document, null,
          XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue
      return hit('b-4999') && !hit('b-4998')
    }
    const done = await window.__whenShown('b-4999', only)
    return done - window.__keyAt
  })
  await context.close()
  return { shown: shownAt - arrivedAt, longest, keystroke }
}

// Pictures with noise, so they compress like photos, not like flat colours.
function makePhotos() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'pelmor-bench-photos-'))
  execFileSync('ffmpeg', [
    '-v', 'error', '-f', 'lavfi', '-i', `testsrc2=size=${PHOTO_SIZE}:rate=1`, '-vf', 'noise=alls=12:allf=t',
    '-frames:v', String(DISTINCT_PHOTOS), '-q:v', '3', path.join(dir, 'p-%d.jpg'),
  ])
  return { dir, files: readdirSync(dir).map((f) => path.join(dir, f)) }
}

const photoName = (i) => `IMG_${String(i).padStart(4, '0')}.jpg`

// Done once every card inside the grid's box and the window shows its
// thumbnail, decoded.
function firstScreenOfThumbs() {
  const grid = document.querySelector('.grid-scroller')
  if (!grid) return false
  const box = grid.getBoundingClientRect()
  const top = Math.max(box.top, 0)
  const bottom = Math.min(box.bottom, innerHeight)
  const cards = [...grid.querySelectorAll('.file-card')].filter((card) => {
    const r = card.getBoundingClientRect()
    return r.bottom > top && r.top < bottom
  })
  return cards.length > 0 && cards.every((card) => card.querySelector('img.thumb-image')?.naturalWidth > 0)
}

// A fresh server (cold thumbnail cache) and context (cold browser cache);
// the grid is the remembered view, and the folder's address is typed.
async function photoGrid(browser, photos) {
  const server = await startServer({
    seed(shared) {
      const folder = path.join(shared, 'photos')
      mkdirSync(folder)
      for (let i = 0; i < PHOTOS; i++) {
        const from = photos.files[i % photos.files.length]
        ;(i < COPIED ? copyFileSync : linkSync)(from, path.join(folder, photoName(i)))
      }
    },
  })
  try {
    const { context, page } = await newPage(browser, DESKTOP)
    await context.addInitScript(() => localStorage.setItem('pelmor_view_mode', 'card'))
    let thumbs = 0
    page.on('request', (r) => {
      if (r.url().includes('/api/thumbnail/')) thumbs++
    })
    await page.goto(server.url + '/?path=photos')
    const at = await page.evaluate(`window.__whenShown('', ${firstScreenOfThumbs.toString()})`)
    await context.close()
    return { at, thumbs }
  } finally {
    await server.stop()
  }
}

const say = (text) => process.stderr.write(`bench/web: ${text}\n`)

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  return s[Math.floor((s.length - 1) / 2)]
}

function render(rows) {
  const header = ['Figure', 'Pelmor', 'Aim', 'Result']
  const lines = [header, ...rows.map((r) => [r.figure, r.shown, r.aim, r.met ? 'met' : 'MISSED'])]
  const widths = header.map((_, i) => Math.max(...lines.map((l) => l[i].length)))
  const out = []
  lines.forEach((l, n) => {
    out.push('| ' + l.map((c, i) => c.padEnd(widths[i])).join(' | ') + ' |')
    if (n === 0) out.push('|' + widths.map((w) => '-'.repeat(w + 2)).join('|') + '|')
  })
  return out.join('\n')
}

async function main() {
  const limit = setTimeout(() => {
    console.error(`bench/web: stopped after ${TIME_LIMIT_MS / 1000} s`)
    process.exit(124)
  }, TIME_LIMIT_MS)
  const server = await startServer({ seed })
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_BIN || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-sync'],
  })
  let photos = null
  try {
    say(`making ${DISTINCT_PHOTOS} photos of ${PHOTO_SIZE}`)
    photos = makePhotos()
    const visits = []
    const phone = []
    const big = []
    const grids = []
    for (let i = 0; i < RUNS; i++) {
      say(`run ${i + 1} of ${RUNS}: share page, first visit and reload`)
      visits.push(await shareVisit(browser, server))
      say(`run ${i + 1} of ${RUNS}: phone viewport`)
      phone.push(await phoneList(browser, server))
      say(`run ${i + 1} of ${RUNS}: ${BIG}-entry folder and search`)
      big.push(await bigFolder(browser, server))
      say(`run ${i + 1} of ${RUNS}: ${PHOTOS} photos in the grid, cold caches`)
      grids.push(await photoGrid(browser, photos))
    }
    const first = median(visits.map((v) => v.first.bytes))
    const firstApi = median(visits.map((v) => v.first.api))
    const reload = median(visits.map((v) => v.reload.bytes))
    const reloadApi = median(visits.map((v) => v.reload.api))
    const phoneMs = median(phone)
    const shownMs = median(big.map((b) => b.shown))
    const longest = Math.max(...big.map((b) => b.longest))
    const keyMs = median(big.map((b) => b.keystroke))
    const gridMs = median(grids.map((g) => g.at))
    const gridThumbs = median(grids.map((g) => g.thumbs))
    const kb = (b) => `${(b / KB).toFixed(1)} KB`
    const msText = (v) => (Number.isFinite(v) ? `${v.toFixed(0)} ms` : 'n/a')
    const rows = [
      { figure: `first visit, bytes transferred (${MIXED} entries; API ${kb(firstApi)})`, shown: kb(first), aim: '< 320 KB', met: first < 320 * KB },
      { figure: `reload, bytes transferred (API ${kb(reloadApi)})`, shown: kb(reload), aim: '< 10 KB', met: reload < 10 * KB },
      { figure: `file list visible after navigation (phone, ${MIXED} entries)`, shown: msText(phoneMs), aim: '< 800 ms', met: phoneMs < 800 },
      { figure: `${BIG}-entry folder shown after its listing arrives`, shown: msText(shownMs), aim: '< 1000 ms', met: shownMs < 1000 },
      { figure: `longest task while it is shown`, shown: msText(longest), aim: '≤ 200 ms', met: longest <= 200 },
      { figure: `search keystroke in the ${BIG}-entry folder`, shown: msText(keyMs), aim: '< 100 ms', met: keyMs < 100 },
      {
        figure: `first screen of thumbnails, ${PHOTOS.toLocaleString('en-US')} photos (cold caches; ${gridThumbs} asked for)`,
        shown: msText(gridMs),
        aim: '< 1500 ms',
        met: gridMs < 1500,
      },
    ]
    console.log(`Web client in Chromium, loopback, median of ${RUNS} runs (longest task: the worst run)\n`)
    console.log(render(rows))
  } finally {
    if (photos) rmSync(photos.dir, { recursive: true, force: true })
    await browser.close()
    await server.stop()
    clearTimeout(limit)
  }
}

await main()
