import { computed, ref } from 'vue'
import { apiClient } from '../api/client.js'

const KB = 1024
const MB = KB * 1024
const GB = MB * 1024

export function formatSize(bytes) {
  if (!bytes) return '0 B'
  if (bytes < KB) return `${bytes} B`
  if (bytes < MB) return `${(bytes / KB).toFixed(1)} KB`
  if (bytes < GB) return `${(bytes / MB).toFixed(1)} MB`
  return `${(bytes / GB).toFixed(1)} GB`
}

// Always the Chinese (China) layout, year/month/day hour:minute in 24 hours,
// whatever the page's language.
const timeFormat = new Intl.DateTimeFormat('zh-CN', {
  year: 'numeric',
  month: '2-digit',
  day: '2-digit',
  hour: '2-digit',
  minute: '2-digit',
  hour12: false,
})

export function formatTime(timestamp) {
  if (!timestamp) return '-'
  const date = new Date(timestamp)
  if (Number.isNaN(date.getTime())) return '-'
  return timeFormat.format(date)
}

function errorText(err) {
  return err?.message || String(err)
}

// File-list state of one page; every call makes a fresh list.
export function useFiles({ api = apiClient } = {}) {
  const files = ref([])
  const loading = ref(false)
  const searchQuery = ref('')
  const currentPath = ref('')

  const filteredFiles = computed(() => {
    const query = searchQuery.value.toLowerCase()
    if (!query) return files.value
    return files.value.filter((f) => String(f.name).toLowerCase().includes(query))
  })

  async function loadFiles(path = '') {
    loading.value = true
    try {
      const answer = await api.getFiles(path)
      files.value = Array.isArray(answer) ? answer : []
      currentPath.value = path
    } catch (err) {
      files.value = []
      console.error('Failed to load files:', err)
    } finally {
      loading.value = false
    }
  }

  const refreshFiles = () => loadFiles(currentPath.value)

  async function uploadFile(file, onProgress) {
    try {
      const data = await api.uploadFile(file, onProgress)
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

  return {
    files,
    filteredFiles,
    loading,
    searchQuery,
    currentPath,
    loadFiles,
    refreshFiles,
    uploadFile,
    downloadFile,
    deleteFile,
    formatSize,
    formatTime,
  }
}
