import { apiClient } from '../api/client.js'
import { authGate } from '../api/auth.js'

// The settings page is for the serving machine only: the own server says so
// through the update_config flag it reports for this caller. The request
// waits for the password gate so that it carries the restored credentials.
export function createLocalhostGuard({ api = apiClient, gate = authGate } = {}) {
  return async (to) => {
    if (!to.meta?.requiresLocalhost) return true
    try {
      await gate.whenOpen()
      const info = await api.getLocalServerInfo()
      if (info?.features?.update_config === true) return true
      console.warn('Settings are only available from the serving machine')
      return '/'
    } catch (err) {
      console.error('Failed to check local access:', err)
      return '/'
    }
  }
}
