// Debian's chromium driven by playwright-core, plus small page helpers.
import { mkdirSync } from 'node:fs'
import { isDeepStrictEqual } from 'node:util'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const HERE = path.dirname(fileURLToPath(import.meta.url))
export const SCREENSHOT_DIR = path.resolve(HERE, '..', 'screenshots')

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_BIN || '/usr/bin/chromium',
    args: CHROMIUM_ARGS,
  })
}

// Tests read the state a person ends up seeing, never a frame in between:
// every page of a test context draws without transitions or animations, so
// a colour or a position read right after a change is already the final one.
export const NO_MOTION_CSS =
  '*,*::before,*::after{transition:none!important;' +
  'animation-duration:0s!important;animation-delay:0s!important;animation-iteration-count:1!important}'

function disableMotion(css) {
  const add = () => {
    const style = document.createElement('style')
    style.textContent = css
    document.documentElement.appendChild(style)
  }
  if (document.documentElement) return add()
  new MutationObserver((_, observer) => {
    if (!document.documentElement) return
    observer.disconnect()
    add()
  }).observe(document, { childList: true })
}

// A fresh context (own storage) with one page; page errors fail loudly
// through the errors list the caller can check. `motion: true` keeps the
// page's transitions for a test that is about them.
export async function openPage(
  browser,
  { width = 1280, height = 800, colorScheme = 'light', locale = 'en-US', motion = false, ...options } = {},
) {
  const context = await browser.newContext({
    viewport: { width, height },
    colorScheme,
    locale,
    acceptDownloads: true,
    ...options,
  })
  if (!motion) await context.addInitScript(disableMotion, NO_MOTION_CSS)
  const page = await context.newPage()
  page.setDefaultTimeout(10000)
  const errors = []
  page.on('pageerror', (err) => errors.push(err.message))
  return { context, page, errors }
}

// The application is up once the header's title link is drawn.
export async function waitForApp(page) {
  await page.locator('.app-header .app-title').waitFor()
}

// The transient notices of the page (success, warning, error).
export function notice(page, text) {
  return page.locator('.n-message', { hasText: text })
}

export function screenshotPath(name) {
  mkdirSync(SCREENSHOT_DIR, { recursive: true })
  return path.join(SCREENSHOT_DIR, `${name}.png`)
}

// Resolves once the page has drawn two more frames: layout and paint after a
// resize or a change are done.
export function nextFrames(page) {
  return page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))))
}

// Polls read() until it gives the expected value (deep equality); fails with
// the last value seen.
export async function eventually(read, expected, { timeout = 5000 } = {}) {
  const deadline = Date.now() + timeout
  let last
  for (;;) {
    last = await read()
    if (isDeepStrictEqual(last, expected)) return last
    if (Date.now() > deadline) {
      throw new Error(`expected ${JSON.stringify(expected)}, last seen ${JSON.stringify(last)}`)
    }
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
}
