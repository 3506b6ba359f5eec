import { computed, ref, shallowRef } from 'vue'
import { apiClient } from '../api/client.js'
import { formatSize, formatTime } from '../utils/fileFormat.js'
import { filterFiles } from '../utils/fileList.js'
import { countEntries } from './folderBrowser.js'

export { formatSize, formatTime }

function errorText(err) {
  return err?.message || String(err)
}

// File-list state of one page; every call makes a fresh list.
export function useFiles({ api = apiClient } = {}) {
  // A listing is replaced whole, never changed in place: a shallow ref keeps
  // tens of thousands of entries out of deep reactivity.
  const files = shallowRef([])
  const loading = ref(false)
  const searchQuery = ref('')
  const currentPath = ref('')
  // Why the last listing failed (null: it did not). A failed listing is not
  // an empty folder.
  const error = ref(null)

  const filteredFiles = computed(() => filterFiles(files.value, searchQuery.value))

  // The folder shown is the one asked for, also while it loads or when it
  // fails, so a retry asks again for it; an answer overtaken by a later
  // request is dropped.
  let generation = 0

  async function loadFiles(path = '') {
    const mine = ++generation
    loading.value = true
    currentPath.value = path
    try {
      const answer = await api.getFiles(path)
      if (mine !== generation) return
      files.value = Array.isArray(answer) ? answer : []
      error.value = null
    } catch (err) {
      if (mine !== generation) return
      files.value = []
      error.value = errorText(err)
      console.error('Failed to load files:', err)
    } finally {
      if (mine === generation) loading.value = false
    }
  }

  const refreshFiles = () => loadFiles(currentPath.value)

  async function uploadFile(file, onProgress) {
    try {
      const data = await api.uploadFile(file, onProgress, { folder: currentPath.value })
      await refreshFiles()
      return { success: true, data }
    } catch (err) {
      return { success: false, error: errorText(err), code: err?.code, status: err?.status }
    }
  }

  async function downloadFile(path) {
    try {
      return await api.downloadFile(path)
    } catch (err) {
      return { success: false, error: errorText(err) }
    }
  }

  async function deleteFile(path) {
    try {
      await api.deleteFile(path)
      await refreshFiles()
      return { success: true }
    } catch (err) {
      return { success: false, error: errorText(err) }
    }
  }

  // The file operations answer { success, error }; error is the thrown
  // error itself (with its errorCode), for errorMessage to put into words.
  async function operate(action) {
    try {
      const data = await action()
      return { success: true, data }
    } catch (err) {
      return { success: false, error: err }
    }
  }

  const makeFolder = (path) => operate(() => api.mkdir(path))
  const move = (from, to) => operate(() => api.move(from, to))
  const removeEntry = (path, recursive) => operate(() => api.deleteFile(path, { recursive }))
  const downloadArchive = (folder, names) => operate(() => api.downloadArchive(folder, names))

  // How many entries a folder holds (null: too many to count cheaply).
  const countInside = (path) => countEntries(api, path).catch(() => null)

  const fileHref = (path) => api.fileURL?.(path) ?? null

  return {
    files,
    fileHref,
    filteredFiles,
    loading,
    error,
    searchQuery,
    currentPath,
    loadFiles,
    refreshFiles,
    uploadFile,
    downloadFile,
    deleteFile,
    makeFolder,
    move,
    removeEntry,
    downloadArchive,
    countInside,
    api,
    formatSize,
    formatTime,
  }
}
