// Uploads files from Debian's chromium the way a page's form does (FormData,
// so the browser's own multipart encoder writes the names) and prints the
// server's answers as JSON. Usage: node chromium_form_upload.mjs <base url> <names as JSON>
import { createRequire } from 'node:module'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const HERE = path.dirname(fileURLToPath(import.meta.url))
const require = createRequire(path.join(HERE, '..', '..', 'web', 'package.json'))
const { chromium } = require('playwright-core')

const [base, namesJson] = process.argv.slice(2)
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_BIN || '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking'],
})
try {
  const page = await browser.newPage()
  await page.goto(base + '/api/auth/status')
  const answers = await page.evaluate(async (names) => {
    const out = []
    for (const name of names) {
      const form = new FormData()
      form.append('file', new File(['from chromium'], name))
      const r = await fetch('/api/upload', { method: 'POST', body: form })
      out.push({ status: r.status, body: await r.json() })
    }
    return out
  }, JSON.parse(namesJson))
  process.stdout.write(JSON.stringify(answers))
} finally {
  await browser.close()
}
