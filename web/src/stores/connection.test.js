import { describe, expect, it, vi } from 'vitest'
import { createConnection } from './connection.js'

// Timers the test runs by hand.
function manualTimers() {
  const pending = new Map()
  let next = 1
  return {
    pending,
    set: (fn, ms) => (pending.set(next, { fn, ms }), next++),
    clear: (id) => pending.delete(id),
    async fire() {
      const [[id, { fn }]] = [...pending]
      pending.delete(id)
      await fn()
    },
    delays: () => [...pending.values()].map((p) => p.ms),
  }
}

function fakeApi() {
  const listeners = new Set()
  return {
    up: true,
    ping: vi.fn(async function () {
      if (!this.up) throw new TypeError('Failed to fetch')
      return true
    }),
    onReachability: (fn) => (listeners.add(fn), () => listeners.delete(fn)),
    report: (reached) => listeners.forEach((fn) => fn(reached)),
  }
}

describe('connection', () => {
  it('checks slowly while up, fast while down, and recovers by itself', async () => {
    const api = fakeApi()
    const timers = manualTimers()
    const recovered = vi.fn()
    const conn = createConnection({ api, heartbeatMs: 5000, retryMs: 2000, timers })
    conn.onRecover(recovered)
    conn.start()
    expect(timers.delays()).toEqual([5000])

    api.up = false
    await timers.fire()
    expect(conn.reachable.value).toBe(false)
    expect(timers.delays()).toEqual([2000])
    await timers.fire()
    expect(recovered).not.toHaveBeenCalled()

    api.up = true
    await timers.fire()
    expect(conn.reachable.value).toBe(true)
    expect(recovered).toHaveBeenCalledTimes(1)
    expect(timers.delays()).toEqual([5000])
  })

  it('hears failed and answered requests of the page at once', () => {
    const api = fakeApi()
    const timers = manualTimers()
    const recovered = vi.fn()
    const conn = createConnection({ api, timers })
    conn.onRecover(recovered)
    api.report(false)
    expect(conn.reachable.value).toBe(false)
    api.report(false)
    api.report(true)
    expect(conn.reachable.value).toBe(true)
    expect(recovered).toHaveBeenCalledTimes(1)
  })
})
