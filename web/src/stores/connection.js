import { ref } from 'vue'
import { apiClient } from '../api/client.js'

// While the server answers, a light check every so often notices a stop even
// when the page is idle; while it does not, checks come faster so the page
// recovers soon after the server is back.
export const HEARTBEAT_MS = 5000
export const RETRY_MS = 2000

// Whether the own server can be reached. Any request of the page reports
// through the API client; recovering calls every onRecover handler.
export function createConnection({
  api = apiClient,
  heartbeatMs = HEARTBEAT_MS,
  retryMs = RETRY_MS,
  timers = { set: (fn, ms) => setTimeout(fn, ms), clear: (id) => clearTimeout(id) },
} = {}) {
  const reachable = ref(true)
  const checking = ref(false)
  const recoverHandlers = new Set()
  let timer = null
  let started = false

  function schedule() {
    if (timer !== null) timers.clear(timer)
    timer = started ? timers.set(check, reachable.value ? heartbeatMs : retryMs) : null
  }

  function report(reached) {
    if (reached === reachable.value) return
    reachable.value = reached
    if (reached) for (const handler of recoverHandlers) handler()
    schedule()
  }

  async function check() {
    checking.value = true
    try {
      await api.ping()
      report(true)
    } catch {
      report(false)
    } finally {
      checking.value = false
      schedule()
    }
  }

  const unsubscribe = api.onReachability?.(report)

  function start() {
    started = true
    schedule()
  }

  function stop() {
    started = false
    schedule()
  }

  function onRecover(handler) {
    recoverHandlers.add(handler)
    return () => recoverHandlers.delete(handler)
  }

  return { reachable, checking, retry: check, start, stop, onRecover, dispose: () => unsubscribe?.() }
}

let shared = null

export function useConnection() {
  shared ??= createConnection()
  return shared
}
