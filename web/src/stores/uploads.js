import { reactive, ref } from 'vue'
import { apiClient } from '../api/client.js'
import { joinPath } from '../utils/fileList.js'
import { CANCEL, PAUSE } from '../api/resumable.js'

// At most this many uploads send at once; the rest wait their turn.
export const UPLOAD_CONCURRENCY = 2
// A finished entry stays this long so its result can be read.
export const FINISHED_LINGER_MS = 4000

// The folder a chosen file goes to: the shown folder, plus the folders
// between the chosen or dropped folder and the file ("top/sub/x.txt" of a
// folder chooser, "/top/sub/x.txt" of a drop).
export function uploadTarget(folder, relativePath) {
  const parts = String(relativePath || '').split('/').filter(Boolean)
  parts.pop()
  return parts.reduce((path, part) => joinPath(path, part), folder || '')
}

// Speed in bytes per second and seconds left, from the bytes sent so far.
export function transferFigures(loaded, total, elapsedMs) {
  if (!(elapsedMs > 0) || !(loaded > 0)) return { speed: 0, remaining: null }
  const speed = (loaded * 1000) / elapsedMs
  return { speed, remaining: Math.max(0, (total - loaded) / speed) }
}

// The upload queue of one page. Every chosen file becomes an entry that the
// page shows; the composable sends them, tracks progress and keeps failed
// ones until they are retried or removed.
//   An entry goes queued → uploading → done, or to failed, refused or
//   cancelled. Through the resumable protocol (resumable() true when the
//   file is chosen) it may also be paused and resumed, survives network
//   drops (retrying says it waits for the connection) and, after a reload,
//   the same file chosen again goes on where it stopped; unfinished lists
//   what the browser remembers of such uploads.
//   folder(): the folder shown now; maxFileSize(): the limit in bytes (0:
//   unknown); onIdle(stored): called when the queue empties, with the
//   entries stored since the last idle moment; onStored(entry): one file
//   stored; onFailed(entry): a failure.
export function useUploads({
  api = apiClient,
  folder = () => '',
  maxFileSize = () => 0,
  resumable = () => false,
  onIdle = () => {},
  onStored = () => {},
  onFailed = () => {},
  now = () => Date.now(),
  linger = FINISHED_LINGER_MS,
} = {}) {
  const entries = ref([])
  const unfinished = ref([])
  let nextId = 1
  let running = 0
  let storedSinceIdle = []
  // Folders made for the files of a chosen or dropped folder in this busy
  // spell, by path: each is asked for once.
  let madeFolders = new Map()

  // Makes the folder a file of a chosen folder goes to, with its parents.
  // Best effort: one that exists already is fine, and any other refusal is
  // left to the upload itself to report.
  function ensureFolder(entry) {
    if (!entry.makesFolder || typeof api.mkdir !== 'function') return null
    if (!madeFolders.has(entry.target))
      madeFolders.set(entry.target, api.mkdir(entry.target).catch(() => null))
    return madeFolders.get(entry.target)
  }

  const find = (id) => entries.value.find((e) => e.id === id)

  // items: File objects, or { file, relativePath } for files of a folder.
  function add(items) {
    const limit = Number(maxFileSize()) || 0
    for (const item of items) {
      const file = item instanceof Blob ? item : item.file
      const relativePath = item instanceof Blob ? file.webkitRelativePath : item.relativePath
      const entry = reactive({
        id: nextId++,
        file,
        name: file.name,
        target: uploadTarget(folder(), relativePath),
        makesFolder: uploadTarget('', relativePath) !== '',
        size: file.size,
        resumable: Boolean(resumable()) && typeof api.uploadResumable === 'function',
        retrying: false,
        status: 'queued',
        percent: 0,
        speed: 0,
        remaining: null,
        storedName: null,
        error: null,
        errorCode: null,
        controller: null,
      })
      if (limit > 0 && file.size > limit) {
        entry.status = 'refused'
        entry.errorCode = 'FILE_TOO_LARGE'
      }
      entries.value.push(entry)
      if (entry.status === 'refused') onFailed(entry)
    }
    pump()
    refreshUnfinished()
  }

  function pump() {
    while (running < UPLOAD_CONCURRENCY) {
      const next = entries.value.find((e) => e.status === 'queued')
      if (!next) break
      send(next)
    }
    if (running === 0) madeFolders = new Map()
    if (running === 0 && storedSinceIdle.length > 0) {
      const stored = storedSinceIdle
      storedSinceIdle = []
      onIdle(stored)
      refreshUnfinished()
    }
  }

  function transfer(entry, onBytes) {
    const options = { folder: entry.target, signal: entry.controller.signal, onBytes }
    if (!entry.resumable) return api.uploadFile(entry.file, null, options)
    return api.uploadResumable(entry.file, {
      ...options,
      onRetrying: (waiting) => {
        entry.retrying = waiting
      },
    })
  }

  async function send(entry) {
    running++
    // Speed and time left count from where this attempt started: a resumed
    // upload's first report is the offset the server already holds.
    let started = null
    let base = 0
    Object.assign(entry, { status: 'uploading', speed: 0, remaining: null, error: null, errorCode: null, retrying: false })
    if (!entry.resumable) entry.percent = 0
    entry.controller = new AbortController()
    try {
      // Only a file of a chosen folder waits: the others start at once.
      const folderMade = ensureFolder(entry)
      if (folderMade) await folderMade
      const answer = await transfer(entry, (loaded, total) => {
        if (started === null) {
          started = now()
          base = entry.resumable ? loaded : 0
        }
        entry.percent = total > 0 ? Math.floor((loaded / total) * 100) : 0
        Object.assign(entry, transferFigures(loaded - base, total - base, now() - started))
      })
      Object.assign(entry, { status: 'done', percent: 100, remaining: 0, storedName: answer?.name || entry.name })
      storedSinceIdle.push(entry)
      onStored(entry)
      setTimeout(() => remove(entry.id, 'done'), linger)
    } catch (err) {
      if (err?.paused) {
        entry.status = 'paused'
      } else if (err?.cancelled) {
        entry.status = 'cancelled'
      } else {
        Object.assign(entry, {
          status: 'failed',
          error: err?.message || String(err),
          errorCode: err?.errorCode || err?.code || null,
        })
        onFailed(entry, err)
      }
    } finally {
      entry.controller = null
      entry.retrying = false
      running--
      pump()
    }
  }

  // Ends what the server holds of a resumable upload that is not sending.
  function forget(entry) {
    if (entry.resumable) api.forgetUploads?.(null, { file: entry.file, folder: entry.target })?.catch?.(() => {})
  }

  function cancel(id) {
    const entry = find(id)
    if (!entry) return
    if (entry.status === 'queued') {
      entry.status = 'cancelled'
    } else if (entry.status === 'paused') {
      entry.status = 'cancelled'
      forget(entry)
    } else {
      entry.controller?.abort(CANCEL)
    }
  }

  // Stops sending; the server keeps what it has until resume().
  function pause(id) {
    const entry = find(id)
    if (!entry?.resumable) return
    if (entry.status === 'queued') entry.status = 'paused'
    else if (entry.status === 'uploading') entry.controller?.abort(PAUSE)
  }

  function resume(id) {
    const entry = find(id)
    if (entry?.status !== 'paused') return
    entry.status = 'queued'
    pump()
  }

  function retry(id) {
    const entry = find(id)
    if (!entry || !['failed', 'cancelled'].includes(entry.status)) return
    entry.status = 'queued'
    pump()
  }

  // only: remove the entry only while it is still in this state.
  function remove(id, only) {
    const entry = find(id)
    if (!entry || (only && entry.status !== only)) return
    if (entry.controller) entry.controller.abort(CANCEL)
    else if (['paused', 'failed'].includes(entry.status)) forget(entry)
    entries.value = entries.value.filter((e) => e.id !== id)
  }

  // What the browser remembers of unfinished uploads to the server shown,
  // less those in the list now (choosing the file again resumes it).
  async function refreshUnfinished() {
    if (!resumable() || typeof api.unfinishedUploads !== 'function') {
      unfinished.value = []
      return
    }
    const listed = new Set(entries.value.map((e) => JSON.stringify([e.target, e.name, e.size])))
    try {
      const found = await api.unfinishedUploads()
      unfinished.value = found.filter((u) => !listed.has(JSON.stringify([u.folder, u.name, u.size])))
    } catch {
      unfinished.value = []
    }
  }

  // Gives up a remembered unfinished upload: the server drops its bytes.
  async function discard(record) {
    unfinished.value = unfinished.value.filter((u) => u.urlStorageKey !== record.urlStorageKey)
    await api.forgetUploads?.([record])
  }

  return { entries, unfinished, add, cancel, pause, resume, retry, remove, refreshUnfinished, discard }
}
