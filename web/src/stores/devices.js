import { ref } from 'vue'
import { apiClient, LOCAL_DEVICE_ID } from '../api/client.js'

// Stands in for the own server when the device list cannot be fetched.
export function substituteLocalDevice(location) {
  const port = Number.parseInt(location?.port ?? '', 10)
  return {
    id: LOCAL_DEVICE_ID,
    name: 'Local Device',
    ip: location?.hostname || '127.0.0.1',
    port: Number.isNaN(port) ? 8080 : port,
    isLocal: true,
    status: 'online',
    url: location?.origin || 'http://127.0.0.1:8080',
  }
}

export function createDevicesStore({ api = apiClient, location = () => globalThis.location } = {}) {
  const devices = ref([])
  const currentDevice = ref(null)
  const discovering = ref(false)

  const getDeviceById = (id) => devices.value.find((d) => d.id === id)

  function addOrUpdateDevice(device) {
    const index = devices.value.findIndex((d) => d.id === device.id)
    if (index >= 0) devices.value[index] = { ...devices.value[index], ...device }
    else devices.value.push(device)
  }

  function selectDevice(device) {
    currentDevice.value = device ?? null
    if (device) api.setCurrentDevice(device)
  }

  function getDeviceRoute(device) {
    if (!device) return null
    return device.isLocal ? '/' : `/device/${device.id}`
  }

  function openDevice(device, router) {
    if (!device) {
      console.error('Invalid device')
      return
    }
    selectDevice(device)
    return router.push(getDeviceRoute(device))
  }

  async function startDiscovery() {
    discovering.value = true
    try {
      const answered = await api.getDevices()
      devices.value = []
      for (const device of answered) addOrUpdateDevice(device)
    } catch (err) {
      console.error('Failed to discover devices:', err)
      addOrUpdateDevice(substituteLocalDevice(location()))
    } finally {
      discovering.value = false
    }
  }

  function stopDiscovery() {
    discovering.value = false
  }

  return {
    devices,
    currentDevice,
    discovering,
    getDeviceById,
    addOrUpdateDevice,
    selectDevice,
    getDeviceRoute,
    openDevice,
    startDiscovery,
    stopDiscovery,
  }
}

let shared = null

export function useDevices() {
  shared ??= createDevicesStore()
  return shared
}
