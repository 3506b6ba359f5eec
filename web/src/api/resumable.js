import * as tus from 'tus-js-client'

const MiB = 1024 * 1024
// Big files go up in PATCHes of this size: few round trips, and a broken
// connection costs at most one piece.
export const RESUMABLE_CHUNK_SIZE = 32 * MiB
// Waits between attempts after a network drop; with them used up the
// upload fails and may be retried by hand (it resumes where it stopped).
export const RETRY_DELAYS = [0, 1000, 2000, 4000, 8000, 15000, 30000, 30000, 30000, 30000]

// Why an upload's signal was aborted: a pause keeps the server's copy, a
// cancel ends it there too.
export const PAUSE = 'pause'
export const CANCEL = 'cancel'
export const OFFLINE_RETRY_MS = 3000

// Where the browser remembers unfinished uploads (its local storage).
const defaultUrlStorage = () => tus.defaultOptions?.urlStorage ?? null

// The key under which an unfinished upload is remembered in the browser:
// the same file (name, size, modification time) picked again for the same
// folder of the same server resumes; anything else starts anew.
export function uploadFingerprint(baseURL, folder, file) {
  return JSON.stringify(['pelmor', baseURL, folder || '', file.name, file.size, file.lastModified ?? 0])
}

// Worth another attempt: no answer at all (a network drop, also while the
// browser says it is offline), a server error other than a full disk, an
// offset the server no longer agrees with (409) or a busy upload (423).
export function shouldRetryUpload(status) {
  if (!status) return true
  if (status === 409 || status === 423) return true
  return status >= 500 && status !== 507
}

function parseJson(text) {
  try {
    return JSON.parse(text)
  } catch {
    return null
  }
}

// The error of a failed upload in the form of a multipart one: the server's
// message and error_code, and REMOTE_UPLOAD_DISABLED for a 403.
export function uploadError(err) {
  const res = err?.originalResponse
  const status = res?.getStatus?.() ?? 0
  const answer = res ? parseJson(res.getBody?.() ?? '') : null
  const out = new Error(answer?.message || (status ? `Upload failed (${status})` : 'Upload failed'))
  out.status = status
  if (answer?.error_code) out.errorCode = answer.error_code
  if (status === 403) out.code = 'REMOTE_UPLOAD_DISABLED'
  return out
}

// The stored path of a finished upload from its Upload-Final-Name header.
export function finalName(header) {
  if (!header) return null
  try {
    return decodeURIComponent(header)
  } catch {
    return null
  }
}

// Uploads file into folder of the server at baseURL through the resumable
// protocol, resuming an unfinished upload of the same file when the browser
// remembers one. Resolves with { name, path } of the stored file; rejects
// with { paused: true } or { cancelled: true } when signal is aborted with
// PAUSE or CANCEL, else with an error like the multipart upload's.
// onBytes(loaded, total) counts from the file's start; onRetrying(waiting)
// tells when the connection is lost and when the upload goes on again.
// When the browser reports going offline, the request in flight is given
// up at once (a dropped Wi-Fi leaves it hanging, not failing) and the
// upload goes on from the server's offset once the browser is back online,
// or after OFFLINE_RETRY_MS at the latest (the online event may never
// come), with the usual retries should the network still be away.
export function uploadResumable({
  baseURL,
  headers = {},
  file,
  folder = '',
  signal,
  onBytes,
  onRetrying,
  Upload = tus.Upload,
  urlStorage = defaultUrlStorage(),
  chunkSize = RESUMABLE_CHUNK_SIZE,
  retryDelays = RETRY_DELAYS,
  // More options for the client (tests give it their own HTTP stack).
  tusOptions = {},
  env = globalThis,
  offlineRetryMs = OFFLINE_RETRY_MS,
}) {
  return new Promise((resolve_, reject_) => {
    let stored = null
    let waitingOnline = false
    let fallback = null
    const onOnline = () => {
      clearTimeout(fallback)
      if (!waitingOnline) return
      waitingOnline = false
      upload.start()
    }
    const onOffline = () => {
      if (waitingOnline) return
      waitingOnline = true
      onRetrying?.(true)
      upload.abort(false).catch(() => {})
      fallback = setTimeout(onOnline, offlineRetryMs)
    }
    env.addEventListener?.('offline', onOffline)
    env.addEventListener?.('online', onOnline)
    const settle = (fn) => (value) => {
      clearTimeout(fallback)
      env.removeEventListener?.('offline', onOffline)
      env.removeEventListener?.('online', onOnline)
      fn(value)
    }
    const resolve = settle(resolve_)
    const reject = settle(reject_)
    const metadata = { filename: file.name }
    if (folder) metadata.path = folder
    const upload = new Upload(file, {
      endpoint: `${baseURL}/api/uploads`,
      headers,
      metadata,
      chunkSize,
      retryDelays,
      ...(urlStorage ? { urlStorage } : {}),
      storeFingerprintForResuming: true,
      removeFingerprintOnSuccess: true,
      fingerprint: async (f) => uploadFingerprint(baseURL, folder, f),
      onShouldRetry(err) {
        const retry = shouldRetryUpload(err?.originalResponse?.getStatus?.() ?? 0)
        if (retry) onRetrying?.(true)
        return retry
      },
      onProgress(loaded, total) {
        onRetrying?.(false)
        onBytes?.(loaded, total)
      },
      onAfterResponse(_req, res) {
        stored = finalName(res.getHeader('Upload-Final-Name')) ?? stored
      },
      onSuccess() {
        const path = stored ?? (folder ? `${folder}/${file.name}` : file.name)
        resolve({ name: path.split('/').pop(), path })
      },
      onError: (err) => reject(uploadError(err)),
      ...tusOptions,
    })

    if (signal) {
      const stop = () => {
        waitingOnline = false
        const cancel = signal.reason === CANCEL
        // A cancel ends the upload on the server (and forgets it here); a
        // pause only stops sending.
        upload.abort(cancel).catch(() => {})
        reject(Object.assign(new Error(cancel ? 'Upload cancelled' : 'Upload paused'), cancel ? { cancelled: true } : { paused: true }))
      }
      if (signal.aborted) return stop()
      signal.addEventListener('abort', stop, { once: true })
    }
    upload
      .findPreviousUploads()
      .then((previous) => {
        if (signal?.aborted) return
        // The newest one: an older one may have expired on the server.
        const latest = [...previous].sort((a, b) => String(b.creationTime).localeCompare(String(a.creationTime)))[0]
        if (latest) upload.resumeFromPreviousUpload(latest)
        upload.start()
      })
      .catch(() => upload.start())
  })
}

// The unfinished uploads the browser remembers for the server at baseURL,
// oldest first: { name, folder, size, uploadUrl, urlStorageKey }.
export async function unfinishedUploads({ baseURL, urlStorage = defaultUrlStorage() }) {
  if (!urlStorage) return []
  const prefix = `tus::${JSON.stringify(['pelmor', baseURL]).slice(0, -1)},`
  const all = await urlStorage.findAllUploads()
  return all
    .filter((u) => String(u.urlStorageKey).startsWith(prefix) && u.uploadUrl)
    .sort((a, b) => String(a.creationTime).localeCompare(String(b.creationTime)))
    .map((u) => ({
      name: u.metadata?.filename ?? '',
      folder: u.metadata?.path ?? '',
      size: Number(u.size) || 0,
      uploadUrl: u.uploadUrl,
      urlStorageKey: u.urlStorageKey,
    }))
}

// Ends remembered uploads on the server (one already gone there is fine)
// and forgets them here.
export async function forgetUploads(
  records,
  { headers = {}, urlStorage = defaultUrlStorage(), Upload = tus.Upload, tusOptions = {} } = {},
) {
  for (const r of records) {
    if (r.uploadUrl) await Upload.terminate(r.uploadUrl, { headers, retryDelays: [0, 1000], ...tusOptions }).catch(() => {})
    await urlStorage?.removeUpload(r.urlStorageKey)
  }
}

// The unfinished uploads remembered for this file and folder.
export async function uploadsOfFile({ baseURL, file, folder = '', urlStorage = defaultUrlStorage() }) {
  if (!urlStorage) return []
  const found = await urlStorage.findUploadsByFingerprint(uploadFingerprint(baseURL, folder, file))
  return found.map((u) => ({ uploadUrl: u.uploadUrl, urlStorageKey: u.urlStorageKey }))
}
