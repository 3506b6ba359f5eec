import { computed, reactive } from 'vue'
import { apiClient } from '../api/client.js'
import { defaultLocalServerInfo, defaultServerInfo, toLocalServerInfo, toServerInfo } from '../api/records.js'
import { useDevices } from './devices.js'

// Flags that only make sense on the serving machine's own server.
// Moving removes a name, so it is guarded like deleting.
const LOCAL_ONLY_FEATURES = ['open_dir', 'select_dir', 'update_config', 'delete', 'move']

export function createServerStore({ api = apiClient, devices = useDevices() } = {}) {
  const serverInfo = reactive(defaultServerInfo())
  const localServerInfo = reactive(defaultLocalServerInfo())
  let cancelStoppedListener = null

  const viewingRemoteDevice = () => {
    const device = devices.currentDevice.value
    return Boolean(device && !device.isLocal)
  }

  const filteredFeatures = computed(() => {
    const features = { ...serverInfo.features }
    if (viewingRemoteDevice()) for (const key of LOCAL_ONLY_FEATURES) features[key] = false
    return features
  })

  async function loadLocalServerInfo() {
    try {
      const info = await api.getLocalServerInfo()
      Object.assign(localServerInfo, toLocalServerInfo(info))
      console.log('Local server info loaded:', info)
    } catch (err) {
      console.error('Failed to load local server info:', err)
      Object.assign(localServerInfo, defaultLocalServerInfo())
    }
  }

  async function loadServerInfo() {
    try {
      Object.assign(serverInfo, toServerInfo(await api.getServerInfo()))
    } catch (err) {
      console.error('Failed to load server info:', err)
      // Another device that does not answer shows as stopped; the own
      // server keeps its last known status.
      if (viewingRemoteDevice()) Object.assign(serverInfo, defaultServerInfo())
    }
  }

  // The own server stopped answering: it is no longer running as far as
  // this page can tell.
  function markUnreachable() {
    if (!viewingRemoteDevice()) serverInfo.running = false
  }

  async function selectSharedDir() {
    try {
      return await api.selectDirectory()
    } catch {
      return null
    }
  }

  async function updateConfig(changes) {
    await api.updateConfig(changes)
    await loadServerInfo()
    await loadLocalServerInfo()
    return true
  }

  function initEventListeners() {
    if (!api.isDesktop) return
    cleanupEventListeners()
    cancelStoppedListener = api.onHostEvent('server:stopped', () => {
      serverInfo.running = false
    })
  }

  function cleanupEventListeners() {
    if (typeof cancelStoppedListener === 'function') cancelStoppedListener()
    cancelStoppedListener = null
  }

  return {
    serverInfo,
    localServerInfo,
    filteredFeatures,
    loadServerInfo,
    loadLocalServerInfo,
    markUnreachable,
    selectSharedDir,
    updateConfig,
    initEventListeners,
    cleanupEventListeners,
  }
}

let shared = null

export function useServer() {
  shared ??= createServerStore()
  return shared
}
