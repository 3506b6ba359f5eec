// A second machine of the LAN, made with a network namespace joined to this
// one by a veth pair. Each link takes its own /30 inside 10.78.0.0/24, so
// runs side by side do not collide. Links are removed when the test removes
// them, and on every exit path of the process (normal end, signal, crash).
import { execFileSync, spawn } from 'node:child_process'
import { randomInt } from 'node:crypto'
import { atExit } from './cleanup.mjs'

function ip(...args) {
  return execFileSync('ip', args, { stdio: ['ignore', 'pipe', 'pipe'], encoding: 'utf8' })
}

function removeQuietly(link) {
  for (const args of [
    ['link', 'del', link.hostIf],
    ['netns', 'del', link.ns],
  ]) {
    try {
      ip(...args)
    } catch {
      // already gone
    }
  }
}

// Namespaces left behind by runs that were killed outright (their process
// no longer exists) are swept before new ones are made.
function sweepStale() {
  let list = ''
  try {
    list = ip('netns', 'list')
  } catch {
    return
  }
  for (const line of list.split('\n')) {
    const m = /^(pe2e-(\d+)-[a-z0-9]+)/.exec(line)
    if (!m) continue
    try {
      process.kill(Number(m[2]), 0)
    } catch {
      try {
        ip('netns', 'del', m[1])
      } catch {
        // gone meanwhile
      }
    }
  }
}

// Why namespaces cannot be made here, or null when they can be.
export function netnsUnavailable() {
  const why = 'network namespaces cannot be made here: '
  if (process.platform !== 'linux') return why + 'not Linux'
  if (process.getuid?.() !== 0) return why + 'not running as root'
  try {
    ip('netns', 'list')
  } catch (err) {
    return why + `the ip tool does not work: ${err.message}`
  }
  return null
}

// Makes a namespace and a veth pair: hostIp on this side, peerIp inside;
// link.remove() takes them away again. Throws with the failing command's
// message when a step fails.
export function makeLink() {
  sweepStale()
  const tag = randomInt(0, 36 ** 4)
    .toString(36)
    .padStart(4, '0')
  const block = randomInt(1, 63) * 4
  const link = {
    ns: `pe2e-${process.pid}-${tag}`,
    hostIf: `pe2e${tag}h`,
    peerIf: `pe2e${tag}p`,
    hostIp: `10.78.0.${block + 1}`,
    peerIp: `10.78.0.${block + 2}`,
  }
  ip('netns', 'add', link.ns)
  link.remove = atExit(() => removeQuietly(link))
  try {
    ip('link', 'add', link.hostIf, 'type', 'veth', 'peer', 'name', link.peerIf)
    ip('link', 'set', link.peerIf, 'netns', link.ns)
    ip('addr', 'add', `${link.hostIp}/30`, 'dev', link.hostIf)
    ip('link', 'set', link.hostIf, 'multicast', 'on')
    ip('link', 'set', link.hostIf, 'up')
    ip('-n', link.ns, 'addr', 'add', `${link.peerIp}/30`, 'dev', link.peerIf)
    ip('-n', link.ns, 'link', 'set', link.peerIf, 'multicast', 'on')
    ip('-n', link.ns, 'link', 'set', link.peerIf, 'up')
    ip('-n', link.ns, 'link', 'set', 'lo', 'up')
  } catch (err) {
    link.remove()
    throw new Error(`${err.message}${err.stderr ? `: ${err.stderr}` : ''}`)
  }
  return link
}

// Runs a program inside the namespace to its end; resolves with its output.
export function runInside(link, command, args, { timeout = 60000, env = process.env } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn('ip', ['netns', 'exec', link.ns, command, ...args], { env })
    // SIGTERM lets a browser driver inside close its browser first.
    const stop = atExit(() => child.kill('SIGTERM'))
    child.once('exit', stop)
    let stdout = ''
    let stderr = ''
    child.stdout.on('data', (d) => (stdout += d))
    child.stderr.on('data', (d) => (stderr += d))
    const timer = setTimeout(() => child.kill('SIGKILL'), timeout)
    child.once('error', reject)
    child.once('exit', (code) => {
      clearTimeout(timer)
      resolve({ code, stdout, stderr })
    })
  })
}
