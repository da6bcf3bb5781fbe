// Runs the real vantry-server over a temporary office and reads its ready line.
import { spawn } from 'node:child_process'
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { createInterface } from 'node:readline'

const source = process.env.VANTRY_SOURCE_DIR ?? resolve(import.meta.dirname, '../../../..')
const build = process.env.VANTRY_BUILD_DIR ?? join(source, 'build')
export const serverPath = join(build, 'host', 'vantry-server')
export const webRoot = join(source, 'web', '.output', 'public')

const READY = 'VANTRY_HOST_SERVICES_READY '

// Servers still running on an office; its folder goes only after they stopped,
// whatever order a test registered its clean-ups in.
const running = new Map()

export function makeOfficeDir(t) {
  const dir = mkdtempSync(join(tmpdir(), 'vantry-web-'))
  const office = join(dir, 'office')
  t?.after(async () => {
    await Promise.all([...(running.get(office) ?? [])].map((stop) => stop()))
    rmSync(dir, { recursive: true, force: true, maxRetries: 5 })
  })
  return office
}

/**
 * Starts a server for `office` on the given ports (0 = any free one) and
 * resolves with its ready facts once it printed them.
 */
export function startServer({ office, httpPort = 0, wsPort = 0 }) {
  if (!existsSync(serverPath)) throw new Error(`no server at ${serverPath}; build it first`)
  if (!existsSync(join(webRoot, 'index.html'))) throw new Error(`no built site at ${webRoot}; run scripts/web-build`)
  const child = spawn(
    serverPath,
    ['--office', office, '--create', '--http-port', String(httpPort), '--ws-port', String(wsPort), '--no-mdns', '--print-ready', '--web-root', webRoot],
    { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, VANTRY_LOG: process.env.VANTRY_LOG ?? 'warn' } },
  )
  let stderr = ''
  child.stderr.on('data', (d) => {
    stderr += d
  })
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })))
  const ready = new Promise((resolvePromise, reject) => {
    const lines = createInterface({ input: child.stdout })
    lines.on('line', (line) => {
      if (!line.startsWith(READY)) return
      try {
        resolvePromise(JSON.parse(line.slice(READY.length)))
      } catch (err) {
        reject(err)
      }
    })
    exited.then(({ code, signal }) => reject(new Error(`server ended (${code ?? signal}) before it was ready: ${stderr}`)))
  })
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM')
    return exited
  }
  if (!running.has(office)) running.set(office, new Set())
  running.get(office).add(stop)
  exited.then(() => running.get(office)?.delete(stop))
  return ready.then((facts) => ({
    ...facts,
    url: `http://127.0.0.1:${facts.httpPort}`,
    stop,
  }))
}
