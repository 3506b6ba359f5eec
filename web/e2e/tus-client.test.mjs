// The resumable upload endpoints with a real browser-side client, run in
// node: tus-js-client uploads in pieces, stops, and a second client resumes
// at the offset the server kept.
import assert from 'node:assert/strict'
import { readFileSync, readdirSync } from 'node:fs'
import path from 'node:path'
import { after, before, test } from 'node:test'
import tus from 'tus-js-client'
import { patterned } from './support/fixture.mjs'
import { startServer } from './support/server.mjs'

const MiB = 1024 * 1024
let server

before(async () => {
  server = await startServer()
})

after(async () => {
  await server?.stop()
})

// Runs one upload to its end (or to stop(), which aborts it after the
// first acknowledged piece); resolves with the upload and the final name.
function run(data, options, { stopAfterFirst = false } = {}) {
  return new Promise((resolve, reject) => {
    let finalName = null
    const upload = new tus.Upload(data, {
      endpoint: `${server.url}/api/uploads`,
      chunkSize: MiB,
      retryDelays: null,
      ...options,
      onAfterResponse(req, res) {
        finalName = res.getHeader('Upload-Final-Name') ?? finalName
      },
      onChunkComplete() {
        if (stopAfterFirst) upload.abort().then(() => resolve({ upload, finalName }), reject)
      },
      onSuccess: () => resolve({ upload, finalName }),
      onError: reject,
    })
    upload.start()
  })
}

test('a file goes up in pieces, is resumed by another client, and lands under its name', async () => {
  const data = patterned(5 * MiB + 123, 4)
  const first = await run(data, { metadata: { filename: 'résumé 1.bin' } }, { stopAfterFirst: true })
  assert.ok(first.upload.url.includes('/api/uploads/'))
  assert.equal(first.finalName, null)
  assert.deepEqual(readdirSync(server.shared), ['.pelmor-resumable'])

  let resumedFrom = null
  const second = await run(data, {
    uploadUrl: first.upload.url,
    onProgress(sent) {
      resumedFrom ??= sent
    },
  })
  assert.ok(resumedFrom >= MiB, `resumed from ${resumedFrom}`)
  assert.equal(second.finalName, encodeURIComponent('résumé 1.bin'))
  assert.ok(readFileSync(path.join(server.shared, 'résumé 1.bin')).equals(data))
  assert.deepEqual(readdirSync(server.shared), ['résumé 1.bin'])
})

test('a refused name fails the upload and leaves nothing', async () => {
  await assert.rejects(run(Buffer.from('x'), { metadata: { filename: '../escape.txt' } }), /400/)
  assert.deepEqual(readdirSync(server.shared), ['résumé 1.bin'])
})
