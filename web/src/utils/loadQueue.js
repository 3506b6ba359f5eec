// Loads by key with at most `limit` loads under way; the others wait, the
// lowest rank first and, among equal ranks, in the order they were asked
// for (a list passes each entry's place, so what is on screen loads in
// reading order whatever order it came into view). A key asked for again
// while it waits takes the new rank; while it waits or loads it is not
// loaded twice. Cancelling a key takes it out of the queue or aborts
// its load (its AbortSignal fires) and frees its place at once, so work for
// what left the screen never holds up what is on it.
//
// load(key, signal) answers a promise; onDone(key, { value } | { error })
// hears every load that ran to its end and was not cancelled.
export function createLoadQueue({ limit, load, onDone }) {
  const waiting = new Map() // key → rank, in the order asked
  const running = new Map() // key → AbortController

  function finish(key, control, outcome) {
    if (running.get(key) !== control) return // cancelled meanwhile
    running.delete(key)
    onDone(key, outcome)
    pump()
  }

  // The waiting key to start: the lowest rank, the earliest asked among equals.
  function next() {
    let best
    let bestRank = Infinity
    for (const [key, rank] of waiting) {
      if (best === undefined || rank < bestRank) [best, bestRank] = [key, rank]
    }
    return best
  }

  function pump() {
    while (running.size < limit && waiting.size > 0) {
      const key = next()
      waiting.delete(key)
      const control = new AbortController()
      running.set(key, control)
      // A key cancelled before its turn came round is not loaded at all.
      Promise.resolve()
        .then(() => (control.signal.aborted ? undefined : load(key, control.signal)))
        .then(
          (value) => finish(key, control, { value }),
          (error) => finish(key, control, { error }),
        )
    }
  }

  function want(key, rank = 0) {
    if (running.has(key)) return
    waiting.set(key, rank)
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
