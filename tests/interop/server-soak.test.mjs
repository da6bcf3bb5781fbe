// A soak run of the built vantry-server: 20 y-websocket clients edit one
// board while backups run every few seconds; then an orderly stop (status 0,
// nothing lost, every finished backup whole), and the same with kill -9 and a
// restart. VANTRY_SOAK_SECONDS sets how long the clients edit (default 20).
// It runs when VANTRY_SOAK=1 (it takes about a minute).
import { test, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { mkdtemp, mkdir, writeFile, readdir, access, rm } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import WebSocket from 'ws'
import * as Y from 'yjs'
import { WebsocketProvider } from 'y-websocket'

const build = process.env.VANTRY_BUILD_DIR ?? 'build'
const program = path.join(build, 'host', 'vantry-server')
const seconds = Number(process.env.VANTRY_SOAK_SECONDS ?? 20)
const clients = 20
const skip = process.env.VANTRY_SOAK === '1' ? false : 'set VANTRY_SOAK=1 to run the soak'

function startServer (args) {
  const proc = spawn(program, ['serve', ...args, '--http-port', '0', '--ws-port', '0', '--no-mdns', '--print-ready'], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, NOTIFY_SOCKET: '', JOURNAL_STREAM: '' }
  })
  let out = ''
  let err = ''
  proc.stderr.on('data', (d) => { err += d })
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve(code ?? 128 + os.constants.signals[signal])))
  const ready = new Promise((resolve, reject) => {
    proc.stdout.on('data', (d) => {
      out += d
      const nl = out.indexOf('\n')
      if (nl >= 0) resolve(JSON.parse(out.slice(out.indexOf(' ') + 1, nl)))
    })
    exited.then((code) => reject(new Error(`server ended with ${code} before it was ready:\n${err}`)))
  })
  const server = { proc, ready, exited, stderr: () => err }
  everyServer.push(server)
  return server
}

const everyProvider = []
const everyServer = []
after(() => {
  for (const p of everyProvider) p.destroy()
  for (const s of everyServer) s.proc.kill('SIGKILL')
})

function connect (ready, doc = new Y.Doc()) {
  const room = `office:${ready.officeId}/board:default`
  const p = new WebsocketProvider(ready.wsUrl, room, doc, { WebSocketPolyfill: WebSocket, disableBc: true })
  everyProvider.push(p)
  return p
}
const synced = (p) => p.synced ? Promise.resolve() : new Promise((resolve) => p.once('synced', resolve))

// Resolves once `check` holds, looked at on every change of the document.
function until (doc, check, what, ms = 30000) {
  return new Promise((resolve, reject) => {
    if (check()) return resolve()
    const timer = setTimeout(() => { doc.off('update', look); reject(new Error(`timed out waiting for ${what}`)) }, ms)
    function look () { if (check()) { clearTimeout(timer); doc.off('update', look); resolve() } }
    doc.on('update', look)
  })
}

// Every client sets keys of its own on the board's `objects` map for `forMs`.
async function edit (providers, forMs) {
  const written = new Set()
  const end = Date.now() + forMs
  await Promise.all(providers.map(async (p, i) => {
    for (let n = 0; Date.now() < end; n++) {
      const key = `c${i}-${n}`
      p.doc.getMap('objects').set(key, { type: 'note', by: i, n, at: Date.now() })
      written.add(key)
      await new Promise((resolve) => setTimeout(resolve, 50 + (i % 5) * 10))
    }
  }))
  return written
}

async function freshView (ready, keys) {
  const p = connect(ready)
  await synced(p)
  const map = p.doc.getMap('objects')
  await until(p.doc, () => [...keys].every((k) => map.has(k)), 'a fresh client to see every edit', 30000)
  p.destroy()
}

async function workspace () {
  const root = await mkdtemp(path.join(os.tmpdir(), 'vantry-soak-'))
  const web = path.join(root, 'web')
  await mkdir(web)
  await writeFile(path.join(web, 'index.html'), 'soak\n')
  await writeFile(path.join(web, '200.html'), 'not found\n')
  return { root, web, office: path.join(root, 'office'), backups: path.join(root, 'backups') }
}

test('soak: 20 editors with backups, orderly stop loses nothing', { skip, timeout: (seconds + 90) * 1000 }, async () => {
  const w = await workspace()
  const server = startServer(['--office', w.office, '--create', '--web-root', w.web, '--backup-dir', w.backups,
    '--backup-every', '3s', '--backup-keep', '3', '--backup-format', 'json'])
  const ready = await server.ready
  const providers = Array.from({ length: clients }, () => connect(ready))
  await Promise.all(providers.map(synced))
  const written = await edit(providers, seconds * 1000)
  // Everyone converges before the stop.
  await Promise.all(providers.map((p) => until(p.doc, () => p.doc.getMap('objects').size === written.size, 'convergence')))
  for (const p of providers) p.destroy()

  server.proc.kill('SIGTERM')
  assert.equal(await server.exited, 0, server.stderr())
  assert.match(server.stderr(), /Stopped\. The office is closed\./)

  const finished = (await readdir(w.backups)).filter((n) => /^vantry-backup-\d{8}T\d{6}Z$/.test(n))
  assert.ok(finished.length >= 1 && finished.length <= 3, `finished backups: ${finished}`)
  for (const name of finished) await access(path.join(w.backups, name, 'Office', 'index.json'))
  assert.deepEqual((await readdir(w.backups)).filter((n) => n.endsWith('.incomplete')), [])

  const again = startServer(['--office', w.office, '--web-root', w.web])
  await freshView(await again.ready, written)
  again.proc.kill('SIGTERM')
  assert.equal(await again.exited, 0, again.stderr())
  await rm(w.root, { recursive: true, force: true })
})

test('soak: kill -9 mid-run, then a restart keeps every edit the host had taken', { skip, timeout: (seconds + 90) * 1000 }, async () => {
  const w = await workspace()
  const server = startServer(['--office', w.office, '--create', '--web-root', w.web])
  const ready = await server.ready
  const providers = Array.from({ length: clients }, () => connect(ready))
  await Promise.all(providers.map(synced))
  const written = await edit(providers, Math.max(3, seconds / 2) * 1000)
  // A separate observer has seen every edit come back from the host.
  const observer = connect(ready)
  await synced(observer)
  await until(observer.doc, () => observer.doc.getMap('objects').size === written.size, 'the observer to see every edit')
  server.proc.kill('SIGKILL')
  await server.exited
  for (const p of providers) p.destroy()
  observer.destroy()

  const again = startServer(['--office', w.office, '--web-root', w.web])
  await freshView(await again.ready, written)
  again.proc.kill('SIGTERM')
  assert.equal(await again.exited, 0, again.stderr())
  await rm(w.root, { recursive: true, force: true })
})
