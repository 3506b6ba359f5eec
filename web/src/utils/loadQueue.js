// Loads by key with at most `limit` loads under way; the others wait in the
// order they were asked for. A key asked for again while it waits or loads
// is not loaded twice. Cancelling a key takes it out of the queue or aborts
// its load (its AbortSignal fires) and frees its place at once, so work for
// what left the screen never holds up what is on it.
//
// load(key, signal) answers a promise; onDone(key, { value } | { error })
// hears every load that ran to its end and was not cancelled.
export function createLoadQueue({ limit, load, onDone }) {
  const waiting = new Set()
  const running = new Map() // key → AbortController

  function finish(key, control, outcome) {
    if (running.get(key) !== control) return // cancelled meanwhile
    running.delete(key)
    onDone(key, outcome)
    pump()
  }

  function pump() {
    while (running.size < limit && waiting.size > 0) {
      const key = waiting.values().next().value
      waiting.delete(key)
      const control = new AbortController()
      running.set(key, control)
      Promise.resolve()
        .then(() => load(key, control.signal))
        .then(
          (value) => finish(key, control, { value }),
          (error) => finish(key, control, { error }),
        )
    }
  }

  function want(key) {
    if (waiting.has(key) || running.has(key)) return
    waiting.add(key)
    pump()
  }

  function cancel(key) {
    if (waiting.delete(key)) return
    const control = running.get(key)
    if (!control) return
    running.delete(key)
    control.abort()
    pump()
  }

  // Everything waiting is forgotten and everything running aborted.
  function clear() {
    waiting.clear()
    const controls = [...running.values()]
    running.clear()
    for (const control of controls) control.abort()
  }

  return {
    want,
    cancel,
    clear,
    get running() {
      return running.size
    },
    get waiting() {
      return waiting.size
    },
  }
}
