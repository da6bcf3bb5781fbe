// Starts each server under test on free loopback ports and hands back what the
// clients need: the WebSocket base URL, the room names, and the server's pid
// (for its peak resident memory and CPU time from /proc).
import { spawn } from 'node:child_process'
import { mkdtemp, rm, readFile } from 'node:fs/promises'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
export const sourceDir = process.env.VANTRY_SOURCE_DIR ?? path.join(here, '..', '..')
export const buildDir = process.env.VANTRY_BUILD_DIR ?? path.join(sourceDir, 'build')
export const vantryServer = path.join(buildDir, 'host', 'vantry-server')

export function freePort () {
  return new Promise((resolve, reject) => {
    const s = net.createServer()
    s.on('error', reject)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })
}

// Resolves with the first stdout line that `match` accepts (its return value).
function waitLine (child, match, what, timeoutMs = 30000) {
  let out = ''
  let err = ''
  child.stderr.on('data', (d) => { err += d; if (err.length > 65536) err = err.slice(-32768) })
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what}: no ready line; stderr: ${err}`)), timeoutMs)
    child.stdout.on('data', (d) => {
      out += d
      for (;;) {
        const nl = out.indexOf('\n')
        if (nl < 0) break
        const line = out.slice(0, nl)
        out = out.slice(nl + 1)
        const got = match(line)
        if (got !== undefined) { clearTimeout(timer); resolve(got); return }
      }
    })
    child.on('exit', (code, signal) => {
      clearTimeout(timer)
      reject(new Error(`${what} ended (${code ?? signal}); stderr: ${err}`))
    })
  })
}

function exited (child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve()
    child.on('exit', () => resolve())
  })
}

// Peak resident set (kB) and CPU seconds (in all, in user space, in the kernel) of a live process.
export async function procFigures (pid) {
  const status = await readFile(`/proc/${pid}/status`, 'utf8')
  const hwm = Number(/VmHWM:\s+(\d+)/.exec(status)?.[1] ?? NaN)
  const rss = Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? NaN)
  const stat = await readFile(`/proc/${pid}/stat`, 'utf8')
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
  const user = Number(fields[11]) / 100 // utime, stime: clock ticks
  const system = Number(fields[12]) / 100
  return { peakKb: hwm, rssKb: rss, cpuSeconds: user + system, userSeconds: user, systemSeconds: system }
}

async function httpJson (port, method, pathName, body) {
  const res = await fetch(`http://127.0.0.1:${port}${pathName}`, {
    method,
    headers: body ? { 'content-type': 'application/json' } : {},
    body: body ? JSON.stringify(body) : undefined
  })
  const text = await res.text()
  if (!res.ok) throw new Error(`${method} ${pathName}: ${res.status} ${text}`)
  return JSON.parse(text)
}

// Our server (`binary`, for one build against another) over a fresh temporary
// office (or `office`, kept), with `rooms` case files made through the HTTP API.
export async function startVantry ({ rooms = 1, office, keepOffice = false, binary = vantryServer } = {}) {
  const dir = office ?? await mkdtemp(path.join(os.tmpdir(), 'vantry-bench-office-'))
  const httpPort = await freePort()
  const wsPort = await freePort()
  const args = ['serve', '--office', dir, '--create', '--http-port', String(httpPort), '--ws-port', String(wsPort),
    '--no-mdns', '--print-ready', '--web-root', path.join(sourceDir, 'web', '.output', 'public')]
  const child = spawn(binary, args, { stdio: ['ignore', 'pipe', 'pipe'] })
  const ready = await waitLine(child, (line) => {
    const m = /^VANTRY_HOST_SERVICES_READY (.*)$/.exec(line)
    return m ? JSON.parse(m[1]) : undefined
  }, 'vantry-server')
  const officeId = ready.officeId ?? ready.office_id ?? ready.id
  if (!officeId) throw new Error(`no office id in the ready line: ${JSON.stringify(ready)}`)
  const existing = await httpJson(httpPort, 'GET', '/api/folders')
  const folders = existing.map((f) => f.id)
  while (folders.length < rooms) {
    const made = await httpJson(httpPort, 'POST', '/api/folders', { name: `Bench ${folders.length + 1}`, color: '#3366cc' })
    folders.push(made.id ?? made.folder?.id)
  }
  return {
    name: 'vantry',
    pid: child.pid,
    exited: exited(child).then(() => `vantry-server ended (${child.exitCode ?? child.signalCode})`),
    office: dir,
    officeId,
    httpPort,
    url: `ws://127.0.0.1:${wsPort}`,
    room: (i) => `office:${officeId}/board:${folders[i]}`,
    folders,
    kill: async () => { child.kill('SIGKILL'); await exited(child) },
    stop: async () => {
      child.kill('SIGTERM')
      await exited(child)
      if (!keepOffice && !office) await rm(dir, { recursive: true, force: true })
    }
  }
}

// The classic y-websocket server (bin/server.js, in-memory documents).
export async function startYWebsocket () {
  const port = await freePort()
  const script = path.join(here, 'node_modules', 'y-websocket', 'bin', 'server.js')
  const env = { ...process.env, HOST: '127.0.0.1', PORT: String(port) }
  delete env.YPERSISTENCE
  delete env.CALLBACK_URL
  const child = spawn(process.execPath, [script], { stdio: ['ignore', 'pipe', 'pipe'], env })
  await waitLine(child, (line) => (line.startsWith('running at') ? true : undefined), 'y-websocket server')
  return {
    name: 'y-websocket',
    pid: child.pid,
    exited: exited(child).then(() => `y-websocket server ended (${child.exitCode ?? child.signalCode})`),
    url: `ws://127.0.0.1:${port}`,
    room: (i) => `bench-room-${i}`,
    stop: async () => { child.kill('SIGTERM'); await exited(child) }
  }
}

// @hocuspocus/server with no extensions (in-memory documents); `unbatched`
// sends one message per update, as our server and y-websocket do.
export async function startHocuspocus ({ unbatched = false } = {}) {
  const port = await freePort()
  const args = [path.join(here, 'hocuspocus_server.mjs'), String(port)]
  if (unbatched) args.push('unbatched')
  const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'pipe'] })
  await waitLine(child, (line) => (line === 'ready' ? true : undefined), 'hocuspocus server')
  return {
    name: unbatched ? 'hocuspocus-unbatched' : 'hocuspocus',
    pid: child.pid,
    exited: exited(child).then(() => `hocuspocus server ended (${child.exitCode ?? child.signalCode})`),
    url: `ws://127.0.0.1:${port}`,
    room: (i) => `bench-room-${i}`,
    stop: async () => { child.kill('SIGTERM'); await exited(child) }
  }
}

// The floor: a relay that only frames each message once and sends it to every
// client of its path, one send per receiver per message (bench/load_floor.cpp).
export async function startFloor () {
  const child = spawn(path.join(buildDir, 'bench', 'bench_load_floor'), ['0'], { stdio: ['ignore', 'pipe', 'pipe'] })
  const port = await waitLine(child, (line) => {
    const m = /^ready (\d+)$/.exec(line)
    return m ? Number(m[1]) : undefined
  }, 'floor relay')
  return {
    name: 'floor',
    pid: child.pid,
    exited: exited(child).then(() => `floor relay ended (${child.exitCode ?? child.signalCode})`),
    url: `ws://127.0.0.1:${port}`,
    room: (i) => `bench-room-${i}`,
    stop: async () => { child.kill('SIGTERM'); await exited(child) }
  }
}

export const starters = {
  vantry: startVantry,
  'y-websocket': startYWebsocket,
  hocuspocus: () => startHocuspocus(),
  'hocuspocus-unbatched': () => startHocuspocus({ unbatched: true }),
  floor: startFloor
}
