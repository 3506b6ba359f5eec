import { computed, ref } from 'vue'
import { apiClient } from '../api/client.js'
import { formatSize, formatTime } from '../utils/fileFormat.js'
import { filterFiles } from '../utils/fileList.js'

export { formatSize, formatTime }

function errorText(err) {
  return err?.message || String(err)
}

// File-list state of one page; every call makes a fresh list.
export function useFiles({ api = apiClient } = {}) {
  const files = ref([])
  const loading = ref(false)
  const searchQuery = ref('')
  const currentPath = ref('')

  const filteredFiles = computed(() => filterFiles(files.value, searchQuery.value))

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
