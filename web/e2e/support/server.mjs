// Starts the real server binary for the end-to-end tests: each server gets
// its own temporary HOME (so its shared folder and configuration file live
// there) and a free port, and is stopped by the test that started it.
import { spawn } from 'node:child_process'
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { atExit } from './cleanup.mjs'

const HERE = path.dirname(fileURLToPath(import.meta.url))
export const SERVER_BIN = path.resolve(HERE, '..', '..', process.env.PELMOR_BIN || '../build/pelmor')

export function freePort(host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const probe = net.createServer()
    probe.once('error', reject)
    probe.listen(0, host, () => {
      const { port } = probe.address()
      probe.close(() => resolve(port))
    })
  })
}

function canConnect(port, host) {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host })
    socket.once('connect', () => {
      socket.destroy()
      resolve(true)
    })
    socket.once('error', () => resolve(false))
  })
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

// config: the YAML text of the configuration file (none: built-in defaults).
// listen: the listen address; loopback unless a test needs the server on
// its private addresses too. seed: fills the shared folder before the start.
// netns: the network namespace to run in; host: where this process reaches it.
export async function startServer({
  config = '',
  listen = '127.0.0.1',
  env = {},
  seed,
  netns,
  host = '127.0.0.1',
} = {}) {
  const home = mkdtempSync(path.join(os.tmpdir(), 'pelmor-e2e-'))
  let child = null
  let exited = null
  // Should the test process end without stop(), nothing may stay behind.
  const forget = atExit(() => {
    if (child && !exited) child.kill('SIGKILL')
    rmSync(home, { recursive: true, force: true })
  })
  const shared = path.join(home, 'Pelmor')
  const configPath = path.join(home, '.config', 'pelmor', 'config.yaml')
  mkdirSync(path.dirname(configPath), { recursive: true })
  writeFileSync(configPath, `server:\n    listen_addr: ${listen}\n${config}`)
  if (seed) {
    mkdirSync(shared)
    seed(shared)
  }

  const port = await freePort()
  const command = netns ? ['ip', 'netns', 'exec', netns, SERVER_BIN] : [SERVER_BIN]
  let output = ''
  let exit = null
  // Starts the binary on the port; restart() runs it again on the same one.
  function launch() {
    exited = null
    child = spawn(command[0], [...command.slice(1), '-port', String(port)], {
      env: { HOME: home, PATH: process.env.PATH, TERM: 'dumb', ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    })
    child.stdout.on('data', (d) => (output += d))
    child.stderr.on('data', (d) => (output += d))
    exit = new Promise((resolve) => child.once('exit', (code, signal) => resolve((exited = { code, signal }))))
  }
  launch()

  async function halt() {
    if (!exited) {
      child.kill('SIGINT')
      const late = setTimeout(() => child.kill('SIGKILL'), 8000)
      await exit
      clearTimeout(late)
    }
  }

  async function waitUntilUp() {
    const deadline = Date.now() + 15000
    while (!(await canConnect(port, host))) {
      if (exited || Date.now() > deadline) {
        await server.stop()
        throw new Error(`server did not start (${JSON.stringify(exited)}):\n${output}`)
      }
      await sleep(50)
    }
  }

  const server = {
    port,
    home,
    shared,
    configPath,
    url: `http://${host}:${port}`,
    output: () => output,
    readConfig: () => readFileSync(configPath, 'utf8'),
    async stop() {
      await halt()
      forget()
    },
    // Stops the process only, keeping its folder, so restart() can bring it back.
    halt,
    async restart() {
      await halt()
      launch()
      await waitUntilUp()
    },
  }

  await waitUntilUp()
  return server
}

// A plain HTTP call to a server, for setting up and checking state beside
// the browser.
export async function api(server, method, urlPath, { password, body, headers = {} } = {}) {
  const h = { ...headers }
  if (password !== undefined) h.Authorization = `Basic ${Buffer.from(`:${password}`).toString('base64')}`
  const res = await fetch(server.url + urlPath, { method, headers: h, body })
  const text = await res.text()
  let json = null
  try {
    json = JSON.parse(text)
  } catch {
    // not JSON
  }
  return { status: res.status, text, json }
}
