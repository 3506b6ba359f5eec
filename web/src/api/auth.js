import { ref } from 'vue'
import { apiClient } from './client.js'

// Start-up password check. Resolves true when the page may open, false when
// the login dialog must be shown first. A failing check opens the page: the
// server still refuses whatever needs a password.
export async function checkAuth(api = apiClient) {
  try {
    api.restoreAuthCredentials()
    const status = await api.getAuthStatus()
    if (!status?.password_required) return true
    if (api.authCredentials && (await api.verifyPassword(api.authCredentials.password))) return true
    return false
  } catch (err) {
    console.error('Auth check failed:', err)
    return true
  }
}

// The password gate: closed until the start-up check or a login opens it,
// then open for the life of the page. Requests that must carry the restored
// credentials (the settings guard) wait for it.
export function createAuthGate() {
  const opened = ref(false)
  let release
  const whenOpen = new Promise((resolve) => {
    release = resolve
  })
  return {
    opened,
    whenOpen: () => whenOpen,
    open() {
      opened.value = true
      release()
    },
  }
}

export const authGate = createAuthGate()
