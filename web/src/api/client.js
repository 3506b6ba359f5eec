import { decodeBase64Utf8, encodeBase64Utf8 } from './base64.js'
import { detectDesktopHost } from './host.js'
import { toLocalServerInfo } from './records.js'
import { forgetUploads, unfinishedUploads, uploadResumable, uploadsOfFile } from './resumable.js'

export const AUTH_STORAGE_KEY = 'pelmor_auth'
export const LOCAL_DEVICE_ID = 'local'

const encodePath = (path) => encodeURIComponent(path)

async function readJson(res) {
  try {
    return await res.json()
  } catch {
    return null
  }
}

function httpError(message, extra = {}) {
  return Object.assign(new Error(message), extra)
}

// One client for the whole page. The browser facilities it uses are looked
// up when needed (not captured at creation), so tests can replace them; the
// desktop host is detected once, at creation.
export class ApiClient {
  constructor(options = {}) {
    this.env = options.env ?? globalThis
    this.host = 'host' in options ? options.host : detectDesktopHost(this.env)
    this.isDesktop = this.host !== null
    this.currentDevice = null
    this.authCredentials = null
    this.desktopPort = 8080
    this.reachabilityListeners = new Set()
  }

  // Listeners hear whether the own server answered (true) or could not be
  // reached at all (false); answers of other devices do not count.
  onReachability(listener) {
    this.reachabilityListeners.add(listener)
    return () => this.reachabilityListeners.delete(listener)
  }

  reportReachability(url, reached) {
    if (this.isDesktop || !String(url).startsWith(this.ownBaseURL())) return
    for (const listener of this.reachabilityListeners) listener(reached)
  }

  // --- addresses and credentials ---------------------------------------

  ownBaseURL() {
    if (this.isDesktop) return `http://127.0.0.1:${this.desktopPort}`
    return this.env.location.origin
  }

  isRemoteTarget() {
    const d = this.currentDevice
    return Boolean(d && !d.isLocal && d.id !== LOCAL_DEVICE_ID)
  }

  getBaseURL() {
    if (!this.isRemoteTarget()) return this.ownBaseURL()
    const d = this.currentDevice
    return d.url || `http://${d.ip}:${d.port}`
  }

  setCurrentDevice(device) {
    this.currentDevice = device ?? null
  }

  setAuthCredentials(password) {
    const storage = this.env.sessionStorage
    if (password) {
      this.authCredentials = { password }
      storage?.setItem(AUTH_STORAGE_KEY, encodeBase64Utf8(password))
    } else {
      this.authCredentials = null
      storage?.removeItem(AUTH_STORAGE_KEY)
    }
  }

  restoreAuthCredentials() {
    const storage = this.env.sessionStorage
    const stored = storage?.getItem(AUTH_STORAGE_KEY)
    if (!stored) return
    try {
      this.authCredentials = { password: decodeBase64Utf8(stored) }
    } catch {
      storage.removeItem(AUTH_STORAGE_KEY)
    }
  }

  basicAuthHeader(password) {
    return { Authorization: `Basic ${encodeBase64Utf8(`:${password}`)}` }
  }

  getAuthHeaders() {
    return this.authCredentials ? this.basicAuthHeader(this.authCredentials.password) : {}
  }

  // Credentials go only to the own server, never to another device.
  targetHeaders() {
    return this.isRemoteTarget() ? {} : this.getAuthHeaders()
  }

  async request(url, init = {}) {
    let res
    try {
      res = await this.env.fetch(url, init)
    } catch (err) {
      // A request the page withdrew (a thumbnail scrolled away) says
      // nothing about the server.
      if (err?.name !== 'AbortError') this.reportReachability(url, false)
      throw err
    }
    this.reportReachability(url, true)
    return res
  }

  // A cheap question that needs no password: does the own server answer?
  async ping() {
    const res = await this.request(`${this.ownBaseURL()}/api/auth/status`)
    return res.ok
  }

  hostService(name) {
    return this.host?.services?.[name] ?? null
  }

  // --- password and server information ---------------------------------

  async getAuthStatus() {
    if (this.isDesktop) await this.updateDesktopPort()
    const res = await this.request(`${this.ownBaseURL()}/api/auth/status`)
    if (!res.ok) throw new Error('Failed to get auth status')
    return res.json()
  }

  async verifyPassword(password) {
    const res = await this.request(`${this.ownBaseURL()}/api/info`, {
      headers: this.basicAuthHeader(password),
    })
    return res.ok
  }

  async getLocalServerInfo() {
    if (this.isDesktop) {
      const info = await this.hostService('serverService').GetServerInfo()
      return toLocalServerInfo(info)
    }
    const res = await this.request(`${this.env.location.origin}/api/local/info`, {
      headers: this.getAuthHeaders(),
    })
    if (!res.ok) throw new Error(`Failed to fetch local server info: ${res.statusText}`)
    return res.json()
  }

  async getServerInfo() {
    const device = this.currentDevice
    if (device && !device.isLocal) return this.getDeviceServerInfo(device)
    if (this.isDesktop) {
      const info = await this.hostService('serverService').GetServerInfo()
      if (info?.port) this.desktopPort = info.port
      return info
    }
    const res = await this.request(`${this.getBaseURL()}/api/info`, { headers: this.targetHeaders() })
    if (!res.ok) throw new Error(`Failed to fetch server info: ${res.statusText}`)
    return res.json()
  }

  // Another device's status: first through the own server's relay, then
  // straight from the device.
  async getDeviceServerInfo(device) {
    try {
      const res = await this.request(
        `${this.ownBaseURL()}/api/devices/${encodeURIComponent(device.id)}/info`,
        { headers: this.getAuthHeaders() },
      )
      if (res.ok) return await res.json()
    } catch (err) {
      console.warn('Failed to fetch device info from local backend, trying direct connection:', err)
    }
    try {
      const res = await this.request(`${this.getBaseURL()}/api/info`, { headers: this.targetHeaders() })
      if (res.ok) return await res.json()
    } catch (err) {
      console.warn('Failed to fetch device info directly:', err)
    }
    throw new Error(`Failed to fetch server info for device ${device.id}`)
  }

  async updateDesktopPort() {
    if (!this.isDesktop) return
    try {
      const info = await this.hostService('serverService').GetServerInfo()
      if (info?.port) this.desktopPort = info.port
    } catch (err) {
      console.warn('Failed to get desktop port:', err)
    }
  }

  // --- devices and files -------------------------------------------------

  async getDevices() {
    const res = await this.request(`${this.ownBaseURL()}/api/devices`, { headers: this.getAuthHeaders() })
    if (res.status === 401) throw new Error('AUTH_REQUIRED')
    if (!res.ok) throw new Error(`Failed to fetch devices: ${res.statusText}`)
    const data = await res.json()
    return data?.devices || []
  }

  async getFiles(path = '') {
    const query = path ? `?path=${encodePath(path)}` : ''
    const res = await this.request(`${this.getBaseURL()}/api/files${query}`, { headers: this.targetHeaders() })
    if (res.status === 401) throw new Error('AUTH_REQUIRED')
    if (!res.ok) throw new Error('Failed to fetch files')
    return res.json()
  }

  // folder: the target folder inside the share ("" or absent: the top).
  // onBytes(loaded, total) reports raw progress; signal cancels the upload.
  uploadFile(file, onProgress, { folder = '', onBytes, signal } = {}) {
    return new Promise((resolve, reject) => {
      const form = new this.env.FormData()
      form.append('file', file, file.name)
      const xhr = new this.env.XMLHttpRequest()
      const query = folder ? `?path=${encodePath(folder)}` : ''
      xhr.open('POST', `${this.getBaseURL()}/api/upload${query}`)
      for (const [name, value] of Object.entries(this.targetHeaders())) xhr.setRequestHeader(name, value)
      xhr.upload.onprogress = (e) => {
        if (!e.lengthComputable) return
        onBytes?.(e.loaded, e.total)
        if (onProgress) onProgress(Math.round((e.loaded / e.total) * 100))
      }
      xhr.onload = () => {
        if (xhr.status >= 200 && xhr.status < 300) {
          try {
            resolve(JSON.parse(xhr.responseText))
          } catch {
            reject(new Error('Upload failed'))
          }
          return
        }
        let answer = null
        try {
          answer = JSON.parse(xhr.responseText)
        } catch {
          /* not JSON: fall back to the status text */
        }
        const err = httpError(answer?.message || xhr.statusText || 'Upload failed', { status: xhr.status })
        if (answer?.error_code) err.errorCode = answer.error_code
        if (xhr.status === 403) err.code = 'REMOTE_UPLOAD_DISABLED'
        reject(err)
      }
      xhr.onerror = () => reject(new Error('Upload failed'))
      xhr.onabort = () => reject(httpError('Upload cancelled', { cancelled: true }))
      if (signal) {
        if (signal.aborted) {
          reject(httpError('Upload cancelled', { cancelled: true }))
          return
        }
        signal.addEventListener('abort', () => xhr.abort(), { once: true })
      }
      xhr.send(form)
    })
  }

  // The same upload through the resumable protocol (for a server that
  // announces resumable_upload): it survives network drops and reloads.
  // signal aborted with PAUSE or CANCEL pauses or ends it; see resumable.js.
  uploadResumable(file, { folder = '', onBytes, onRetrying, signal } = {}) {
    return uploadResumable({ baseURL: this.getBaseURL(), headers: this.targetHeaders(), file, folder, signal, onBytes, onRetrying })
  }

  // Unfinished resumable uploads this browser remembers for the server shown.
  unfinishedUploads() {
    return unfinishedUploads({ baseURL: this.getBaseURL() })
  }

  // Ends remembered uploads on the server shown and forgets them; file and
  // folder instead of records: those of that file.
  async forgetUploads(records, { file, folder } = {}) {
    const baseURL = this.getBaseURL()
    const chosen = file ? await uploadsOfFile({ baseURL, file, folder }) : records
    return forgetUploads(chosen, { headers: this.targetHeaders() })
  }

  clickDownloadLink(href, name) {
    const doc = this.env.document
    const link = doc.createElement('a')
    link.href = href
    link.download = name
    link.style.display = 'none'
    doc.body.appendChild(link)
    link.click()
    doc.body.removeChild(link)
  }

  // The plain address of a shared file (a password, if any, is asked for by
  // the download itself).
  fileURL(path) {
    return `${this.getBaseURL()}/files/${encodePath(path)}`
  }

  // A small picture of a file (longer side at most size) as a Blob; a file
  // without one is an error carrying the answer's status.
  async thumbnail(path, { size = 256, signal } = {}) {
    const res = await this.request(`${this.getBaseURL()}/api/thumbnail/${encodePath(path)}?size=${size}`, {
      headers: this.targetHeaders(),
      signal,
    })
    if (!res.ok) {
      // The short refusal is read to its end, so the request is over when
      // its place in the queue is given to the next one.
      await res.text().catch(() => '')
      throw httpError(res.status === 401 ? 'AUTH_REQUIRED' : `No thumbnail for ${path}`, { status: res.status })
    }
    return res.blob()
  }

  // The address a viewer shows a file from, in place. With a password on
  // the own server a fresh token rides along: a token serves any number of
  // ranges of its file, so a player can seek with it.
  async inlineURL(path) {
    const url = `${this.fileURL(path)}?inline=1`
    if (!this.authCredentials || this.isRemoteTarget()) return url
    const res = await this.request(`${this.getBaseURL()}/api/download-token?filename=${encodePath(path)}`, {
      headers: this.getAuthHeaders(),
    })
    const { token } = await this.answerOf(res, 'Failed to get download token')
    return `${url}&token=${encodeURIComponent(token)}`
  }

  // A file's content as text (UTF-8), for the text viewer.
  async readText(path, { signal } = {}) {
    const res = await this.request(this.fileURL(path), { headers: this.targetHeaders(), signal })
    if (res.status === 401) throw httpError('AUTH_REQUIRED', { status: 401 })
    if (!res.ok) throw httpError('Failed to read file', { status: res.status })
    return res.text()
  }

  async downloadFile(path) {
    try {
      if (this.isDesktop) {
        const saved = await this.hostService('fileService').SaveSharedFileAs(path)
        return { success: Boolean(saved), path: saved }
      }
      const fileURL = `${this.getBaseURL()}/files/${encodePath(path)}`
      if (!this.authCredentials || this.isRemoteTarget()) {
        this.clickDownloadLink(fileURL, path)
        return { success: true }
      }
      // A plain link cannot carry the Authorization header: fetch a fresh
      // single-use token for every download.
      const res = await this.request(`${this.getBaseURL()}/api/download-token?filename=${encodePath(path)}`, {
        headers: this.getAuthHeaders(),
      })
      if (res.status === 401) throw new Error('AUTH_REQUIRED')
      if (!res.ok) throw new Error('Failed to get download token')
      const { token } = await res.json()
      this.clickDownloadLink(`${fileURL}?token=${encodeURIComponent(token)}`, path)
      return { success: true }
    } catch (err) {
      console.error('Download failed:', err)
      return { success: false, error: err?.message || String(err) }
    }
  }

  // recursive: a folder goes with everything in it.
  async deleteFile(path, { recursive = false } = {}) {
    const query = recursive ? '?recursive=true' : ''
    const res = await this.request(`${this.getBaseURL()}/api/files/${encodePath(path)}${query}`, {
      method: 'DELETE',
      headers: this.targetHeaders(),
    })
    return this.answerOf(res, 'Delete failed')
  }

  // The JSON answer of a file operation; a refusal becomes an error that
  // carries the server's error_code and status.
  async answerOf(res, fallback) {
    if (res.status === 401) throw new Error('AUTH_REQUIRED')
    const data = await readJson(res)
    if (!res.ok) {
      const err = new Error(data?.message || fallback)
      if (data?.error_code) err.errorCode = data.error_code
      throw err
    }
    return data
  }

  async postJson(route, body, fallback) {
    const res = await this.request(`${this.getBaseURL()}${route}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...this.targetHeaders() },
      body: JSON.stringify(body),
    })
    return this.answerOf(res, fallback)
  }

  // Creates a folder with its parents; answers its file-info.
  mkdir(path) {
    return this.postJson('/api/mkdir', { path }, 'Failed to create folder')
  }

  // Renames or moves a file or folder inside the share.
  move(from, to) {
    return this.postJson('/api/move', { from, to }, 'Failed to move')
  }

  // The address of a ZIP of the folder (names: only these entries of it).
  archiveURL(folder, names = []) {
    const query = [`path=${encodePath(folder)}`, ...names.map((n) => `name=${encodePath(n)}`)].join('&')
    return `${this.getBaseURL()}/api/archive?${query}`
  }

  // A ZIP download through a plain link, so the browser shows its own
  // progress (the answer has a length); with a password a fresh token rides
  // along, as for files.
  async downloadArchive(folder, names = []) {
    let href = this.archiveURL(folder, names)
    if (this.authCredentials && !this.isRemoteTarget()) {
      const res = await this.request(`${this.getBaseURL()}/api/download-token?folder=${encodePath(folder)}`, {
        headers: this.getAuthHeaders(),
      })
      const { token } = await this.answerOf(res, 'Failed to get download token')
      href += `&token=${encodeURIComponent(token)}`
    }
    this.clickDownloadLink(href, '')
    return { success: true }
  }

  // --- desktop folder actions and settings -----------------------------

  async openSharedDir() {
    try {
      if (this.isDesktop) {
        await this.hostService('serverService').OpenSharedDir()
        return true
      }
      const res = await this.request(`${this.getBaseURL()}/api/open_dir`, {
        method: 'POST',
        headers: this.targetHeaders(),
      })
      return res.ok
    } catch {
      return false
    }
  }

  async selectDirectory() {
    if (this.isDesktop) {
      try {
        return (await this.hostService('serverService').SelectDirectory()) || null
      } catch (err) {
        console.error('SelectDirectory error:', err)
        return null
      }
    }
    try {
      const res = await this.request(`${this.getBaseURL()}/api/select_dir`, {
        method: 'POST',
        headers: this.targetHeaders(),
      })
      const data = await readJson(res)
      if (!res.ok) throw new Error(data?.message || res.statusText)
      return data?.path || null
    } catch (err) {
      console.error('selectDirectory error:', err)
      return null
    }
  }

  async updateConfig(changes) {
    if (this.isDesktop) return this.hostService('serverService').UpdateConfig(changes)
    const res = await this.request(`${this.getBaseURL()}/api/config`, {
      method: 'PUT',
      headers: { 'Content-Type': 'application/json', ...this.targetHeaders() },
      body: JSON.stringify(changes),
    })
    const data = await readJson(res)
    if (!res.ok) throw new Error(data?.message || 'Failed to update config')
    return data
  }

  // --- desktop host only --------------------------------------------------

  async checkForUpdate() {
    const service = this.hostService('UpdateServiceImpl')
    return service ? service.CheckForUpdate() : null
  }

  async openDownloadPage(url) {
    const service = this.hostService('UpdateServiceImpl')
    if (service && url) await service.OpenDownloadPage(url)
  }

  onHostEvent(name, handler) {
    const events = this.host?.events
    if (!events || typeof events.on !== 'function') return null
    return events.on(name, handler)
  }
}

export const apiClient = new ApiClient()
