// Clean-up that must happen however the test process ends: at its normal
// end, after an uncaught error, or on SIGINT/SIGTERM/SIGHUP (the runner's
// time limit, a Ctrl-C). Each task runs once and must be synchronous.
import { mkdtempSync, rmSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'

const tasks = new Set()
let hooked = false

function runAll() {
  // Newest first: what was made last may depend on what was made before.
  for (const task of [...tasks].reverse()) {
    tasks.delete(task)
    try {
      task()
    } catch {
      // keep going: the others still need their turn
    }
  }
}

// Registers a task; the returned function runs it now and forgets it.
export function atExit(task) {
  if (!hooked) {
    hooked = true
    process.once('exit', runAll)
    for (const [signal, number] of [
      ['SIGINT', 2],
      ['SIGTERM', 15],
      ['SIGHUP', 1],
    ]) {
      process.once(signal, () => {
        runAll()
        process.exit(128 + number)
      })
    }
  }
  tasks.add(task)
  return () => {
    if (tasks.delete(task)) task()
  }
}

// A temporary folder that goes away with the process, or earlier by remove().
export function tempDir(prefix) {
  const dir = mkdtempSync(path.join(os.tmpdir(), prefix))
  const remove = atExit(() => rmSync(dir, { recursive: true, force: true }))
  return { path: dir, remove }
}
