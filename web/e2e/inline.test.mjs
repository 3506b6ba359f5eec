// Files that someone uploaded, opened through every link the web client
// offers, never run as pages of this origin; and a video played through a
// download token seeks, with a password set.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import { eventually, launchBrowser, openPage } from './support/browser.mjs'
import { api, startServer } from './support/server.mjs'

const PASSWORD = 's3cret'
const POLICY = "sandbox; default-src 'none'; img-src 'self'; media-src 'self'; style-src 'unsafe-inline'"

// What an uploaded page would do with this origin's rights: leave a mark in
// its storage, rename the tab and call the API.
const SCRIPT =
  "localStorage.setItem('pwned', location.href); document.title = 'pwned';" +
  "fetch('/api/files?pwned=1').catch(() => {}); new Image().src = '/pwned.png'"
const UPLOADS = {
  'x.html': `<!DOCTYPE html><title>page</title><script>${SCRIPT}</script><p>hello</p>`,
  'x.svg': `<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20"><script>${SCRIPT}</script><rect width="9" height="9"/></svg>`,
  // Shown in place, as text: the markup in it must stay text.
  'x.txt': `<!DOCTYPE html><script>${SCRIPT}</script>`,
}

let browser
let open // no password: plain links
let guarded // with a password: token links

const auth = (password) => (password ? { Authorization: `Basic ${Buffer.from(`:${password}`).toString('base64')}` } : {})

// Uploads as another client would, through the API.
async function upload(server, name, text, password) {
  const form = new FormData()
  form.append('file', new Blob([text]), name)
  const res = await fetch(server.url + '/api/upload', { method: 'POST', body: form, headers: auth(password) })
  assert.equal(res.status, 200, await res.text())
}

async function token(server, name) {
  const { status, json } = await api(server, 'GET', `/api/download-token?filename=${encodeURIComponent(name)}`, {
    password: PASSWORD,
  })
  assert.equal(status, 200)
  return json.token
}

before(async () => {
  browser = await launchBrowser()
  open = await startServer()
  guarded = await startServer({ config: `security:\n    password: "${PASSWORD}"\n` })
  for (const [name, text] of Object.entries(UPLOADS)) {
    await upload(open, name, text)
    await upload(guarded, name, text, PASSWORD)
  }
})
after(async () => {
  await browser?.close()
  await open?.stop()
  await guarded?.stop()
})

// Watches a page of the origin for any sign of the uploaded script.
async function originWatch(server) {
  const { context, page } = await openPage(browser)
  const marks = []
  context.on('request', (r) => {
    if (r.url().includes('pwned')) marks.push(r.url())
  })
  // Downloads of this page and of any tab it opens.
  const downloads = []
  const track = (p) => p.on('download', (d) => downloads.push(d))
  track(page)
  context.on('page', track)
  const home = server.url + '/'
  await page.goto(home)
  return {
    context,
    page,
    home,
    marks,
    downloads,
    // Every trace the script would leave on the origin.
    async traces() {
      if (page.url() !== home) await page.goto(home)
      const stored = await page.evaluate(() => localStorage.getItem('pwned'))
      const titles = await Promise.all(context.pages().map((p) => p.title()))
      return { stored, pwnedTitles: titles.filter((t) => t === 'pwned'), requests: [...marks] }
    },
  }
}

const CLEAN = { stored: null, pwnedTitles: [], requests: [] }

// Opens a link the ways a person can: a plain link, a download link, a link
// to a new tab and the typed address. Each must save the file, not show it.
// nextHref gives the address for each way.
async function expectSavedEveryWay(watch, nextHref, fileName) {
  const { page, context, home, downloads } = watch
  const nextDownload = async (count, what) => {
    await eventually(() => downloads.length > count, true, { timeout: 8000 }).catch(() => {
      throw new Error(`${what} did not save the file`)
    })
    return downloads[count]
  }
  for (const way of ['link', 'download link', 'new tab']) {
    const href = await nextHref()
    const count = downloads.length
    const pages = context.waitForEvent('page', { timeout: 8000 }).catch(() => null)
    await page.evaluate(
      ([url, how]) => {
        const a = document.createElement('a')
        a.href = url
        if (how === 'download link') a.setAttribute('download', '')
        if (how === 'new tab') a.target = '_blank'
        document.body.append(a)
        a.click()
        a.remove()
      },
      [href, way],
    )
    const download = await nextDownload(count, `${way} of ${href}`)
    assert.equal(download.suggestedFilename(), fileName, way)
    const tab = way === 'new tab' ? await pages : null
    if (tab) {
      await tab.waitForLoadState().catch(() => {})
      assert.notEqual(await tab.title().catch(() => ''), 'pwned')
      await tab.close().catch(() => {})
    }
    assert.equal(page.url(), home, `${way} of ${href} navigated`)
  }
  // The typed address.
  const href = await nextHref()
  const count = downloads.length
  await page.goto(href).catch(() => {}) // a download aborts the navigation
  assert.equal((await nextDownload(count, `typing ${href}`)).suggestedFilename(), fileName)
}

describe('uploaded pages never run on the origin', () => {
  test('the watch sees the script when it does run on the origin', async () => {
    const watch = await originWatch(open)
    await watch.page.addScriptTag({ content: SCRIPT })
    await eventually(() => watch.marks.length > 0, true)
    const seen = await watch.traces()
    assert.equal(seen.stored, watch.home)
    assert.deepEqual(seen.pwnedTitles, ['pwned'])
    await watch.context.close()
  })

  for (const name of ['x.html', 'x.svg']) {
    test(`${name} through plain links is saved, whatever the link asks`, async () => {
      const watch = await originWatch(open)
      for (const query of ['', '?inline=1'])
        await expectSavedEveryWay(watch, async () => `${open.url}/files/${name}${query}`, name)
      assert.deepEqual(await watch.traces(), CLEAN)
      await watch.context.close()
    })

    test(`${name} through token links is saved, whatever the link asks`, async () => {
      const watch = await originWatch(guarded)
      // A token serves one whole file: a fresh one for every way of opening.
      for (const query of ['', 'inline=1&'])
        await expectSavedEveryWay(
          watch,
          async () => `${guarded.url}/files/${name}?${query}token=${await token(guarded, name)}`,
          name,
        )
      assert.deepEqual(await watch.traces(), CLEAN)
      await watch.context.close()
    })
  }

  test('text shown in place stays text in a sandbox of its own origin', async () => {
    for (const [server, query] of [
      [open, '?inline=1'],
      [guarded, `?inline=1&token=${await token(guarded, 'x.txt')}`],
    ]) {
      const watch = await originWatch(server)
      const res = await watch.page.goto(`${server.url}/files/x.txt${query}`)
      assert.equal(res.status(), 200)
      const h = res.headers()
      assert.equal(h['content-disposition'], 'inline; filename="x.txt"')
      assert.equal(h['content-type'], 'text/plain; charset=utf-8')
      assert.equal(h['content-security-policy'], POLICY)
      assert.equal(h['x-content-type-options'], 'nosniff')
      // The text is shown as text, in a document whose origin is nobody's.
      assert.equal(await watch.page.evaluate(() => document.body.innerText), UPLOADS['x.txt'])
      assert.equal(await watch.page.evaluate(() => self.origin), 'null')
      assert.deepEqual(await watch.traces(), CLEAN)
      await watch.context.close()
    }
  })
})

// A video whose index (moov) sits after its data: the player reads the
// start, fetches the index from the end, then seeks, all through one token.
function makeVideo(seconds) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'pelmor-video-'))
  try {
    const file = path.join(dir, 'clip.mp4')
    execFileSync('ffmpeg', [
      '-v', 'error', '-f', 'lavfi', '-i', `testsrc=duration=${seconds}:size=320x240:rate=25`,
      // Noise keeps the data large: the player cannot get the index with the
      // first answer's bytes and has to ask for the end.
      '-vf', 'noise=alls=40:allf=t', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', file,
    ])
    return readFileSync(file)
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
}

function topLevelBoxes(data) {
  const names = []
  for (let at = 0; at + 8 <= data.length; ) {
    const size = data.readUInt32BE(at)
    names.push(data.toString('latin1', at + 4, at + 8))
    if (size < 8) break
    at += size
  }
  return names
}

describe('media through a token', () => {
  test('a video whose index is at its end seeks to its middle', async () => {
    const video = makeVideo(6)
    const boxes = topLevelBoxes(video)
    assert.ok(boxes.indexOf('moov') > boxes.indexOf('mdat'), boxes.join(','))
    await upload(guarded, 'clip.mp4', video, PASSWORD)

    const { context, page } = await openPage(browser)
    const answers = []
    page.on('response', (r) => {
      if (r.url().includes('/files/clip.mp4')) answers.push(r.status())
    })
    const asked = []
    page.on('request', (r) => {
      if (r.url().includes('/files/clip.mp4')) asked.push(r.headers().range)
    })
    page.on('requestfailed', (r) => {
      if (r.url().includes('/files/clip.mp4')) asked.push('failed: ' + r.failure()?.errorText)
    })
    await page.goto(guarded.url + '/')
    const src = `${guarded.url}/files/clip.mp4?token=${await token(guarded, 'clip.mp4')}`
    const result = await page.evaluate(async (url) => {
      const v = document.createElement('video')
      v.muted = true
      v.preload = 'auto'
      const failed = new Promise((_, reject) => {
        v.onerror = () => reject(new Error(`media error ${v.error?.code}: ${v.error?.message}`))
      })
      v.src = url
      document.body.append(v)
      await Promise.race([new Promise((resolve) => (v.onloadedmetadata = resolve)), failed])
      const duration = v.duration
      v.currentTime = duration / 2
      await Promise.race([new Promise((resolve) => (v.onseeked = resolve)), failed])
      return { duration, time: v.currentTime, ready: v.readyState }
    }, src).catch((err) => {
      throw new Error(`${err.message}\nasked: ${JSON.stringify(asked)}\nanswers: ${JSON.stringify(answers)}`)
    })
    assert.ok(Math.abs(result.duration - 6) < 0.1, JSON.stringify(result))
    assert.ok(Math.abs(result.time - 3) < 0.1, JSON.stringify(result))
    assert.ok(result.ready >= 2, JSON.stringify(result)) // the frame at the middle is there
    // Several ranges through the one token, each answered as a range.
    assert.ok(answers.length >= 2 && answers.every((s) => s === 206), JSON.stringify(answers))
    await context.close()
  })
})
