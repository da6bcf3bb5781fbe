// A soak run of the built vantry-server: 20 y-websocket clients edit one
// board, one of them reconnecting every second (each leave compacts the
// room), while backups run every 2 s. Then an orderly stop with every client
// still connected (status 0, nothing lost, every backup whole), and a kill -9
// in the middle of the editing followed by a restart (every edit the host had
// acknowledged is there).
// VANTRY_SOAK_SECONDS is the editing time of both runs together (default 36;
// two thirds go to the first run). Set it to 600 or more for a long run.
import { test, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { mkdtemp, mkdir, writeFile, readdir, readFile, rm } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import WebSocket from 'ws'
import * as Y from 'yjs'
import * as encoding from 'lib0/encoding'
import * as decoding from 'lib0/decoding'
import * as syncProtocol from 'y-protocols/sync'
import { WebsocketProvider } from 'y-websocket'

const build = process.env.VANTRY_BUILD_DIR ?? 'build'
const program = path.join(build, 'host', 'vantry-server')
const seconds = Number(process.env.VANTRY_SOAK_SECONDS ?? 36)
const orderlySeconds = Math.max(6, seconds * 2 / 3)
const killSeconds = Math.max(4, seconds / 3)
const clients = 20
// Every provider listens for the process's exit.
process.setMaxListeners(clients * 4)

const everyProvider = []
const everyServer = []
const everyEditing = []
after(() => {
  for (const e of everyEditing) e.halt()
  // A provider's awareness keeps an interval running until its document is destroyed.
  for (const p of everyProvider) { p.destroy(); p.doc.destroy() }
  for (const s of everyServer) if (s.proc.exitCode === null && s.proc.signalCode === null) s.proc.kill('SIGKILL')
})

function startServer (args) {
  const proc = spawn(program, ['serve', ...args, '--http-port', '0', '--ws-port', '0', '--no-mdns', '--print-ready'], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, NOTIFY_SOCKET: '', JOURNAL_STREAM: '' }
  })
  let out = ''
  let err = ''
  const stderrWaiters = new Set()
  proc.stderr.on('data', (d) => {
    err += d
    for (const w of stderrWaiters) w()
  })
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => {
    // Its pipes must not keep the test process alive.
    setImmediate(() => { proc.stdout.destroy(); proc.stderr.destroy() })
    resolve(code ?? 128 + os.constants.signals[signal])
  }))
  const ready = new Promise((resolve, reject) => {
    proc.stdout.on('data', (d) => {
      out += d
      const nl = out.indexOf('\n')
      if (nl >= 0) resolve(JSON.parse(out.slice(out.indexOf(' ') + 1, nl)))
    })
    exited.then((code) => reject(new Error(`server ended with ${code} before it was ready:\n${err}`)))
  })
  // Resolves once the log holds `count` lines that match `pattern`.
  const logged = (pattern, count, what) => new Promise((resolve, reject) => {
    const look = () => {
      if (err.split('\n').filter((l) => pattern.test(l)).length < count) return
      stderrWaiters.delete(look)
      resolve()
    }
    stderrWaiters.add(look)
    look()
    exited.then((code) => { stderrWaiters.delete(look); reject(new Error(`server ended with ${code} before ${what}:\n${err}`)) })
  })
  // Fails as soon as the server ends on its own.
  const crash = exited.then((code) => { throw new Error(`server ended with ${code} while serving:\n${err}`) })
  crash.catch(() => {})
  const server = { proc, ready, exited, logged, crash, stderr: () => err }
  everyServer.push(server)
  return server
}

function connect (ready) {
  const room = `office:${ready.officeId}/board:default`
  const p = new WebsocketProvider(ready.wsUrl, room, new Y.Doc(), { WebSocketPolyfill: WebSocket, disableBc: true })
  everyProvider.push(p)
  return p
}
// Resolves once the provider has finished a sync with the host.
const synced = (p) => p.synced ? Promise.resolve() : new Promise((resolve) => {
  const look = (state) => { if (state) { p.off('synced', look); resolve() } }
  p.on('synced', look)
})

// A sync round trip on the provider's connection: the host answers frames of
// one connection in order, so once its sync step 2 comes back it has taken
// every update this client sent before the step 1.
function roundTrip (p) {
  return new Promise((resolve, reject) => {
    const ws = p.ws
    if (ws === null || !p.wsconnected) return reject(new Error('not connected'))
    const onMessage = (event) => {
      const d = decoding.createDecoder(new Uint8Array(event.data))
      if (decoding.readVarUint(d) === 0 && decoding.readVarUint(d) === syncProtocol.messageYjsSyncStep2) {
        done()
        resolve()
      }
    }
    const onClose = () => { done(); reject(new Error('closed before the round trip')) }
    function done () { ws.removeEventListener('message', onMessage); ws.removeEventListener('close', onClose) }
    ws.addEventListener('message', onMessage)
    ws.addEventListener('close', onClose)
    const e = encoding.createEncoder()
    encoding.writeVarUint(e, 0)
    syncProtocol.writeSyncStep1(e, p.doc)
    ws.send(encoding.toUint8Array(e))
  })
}

// Resolves once `check` holds, looked at on every change of the document.
function until (doc, check, what, ms = 60000) {
  return new Promise((resolve, reject) => {
    if (check()) return resolve()
    const timer = setTimeout(() => { doc.off('update', look); reject(new Error(`timed out waiting for ${what}`)) }, ms)
    timer.unref()
    function look () { if (check()) { clearTimeout(timer); doc.off('update', look); resolve() } }
    doc.on('update', look)
  })
}

// Whether `doc` holds every key of `written`. A client's changes integrate in
// the order it made them, so its last key stands for all of its keys.
function hasAll (doc, written) {
  const map = doc.getMap('objects')
  return written.every((keys) => keys.length === 0 || map.has(keys[keys.length - 1]))
}

// Every client sets keys of its own on the board's `objects` map until
// `stop()` is called; one client at a time leaves and comes back. `written[i]`
// holds client i's keys in order.
function startEditing (providers) {
  let running = true
  let churning = true
  const written = providers.map(() => [])
  const edited = new Set()
  const editors = providers.map(async (p, i) => {
    for (let n = 0; running; n++) {
      const key = `c${i}-${n}`
      p.doc.getMap('objects').set(key, { type: 'note', by: i, n, at: Date.now() })
      written[i].push(key)
      for (const resolve of edited) resolve()
      edited.clear()
      await new Promise((resolve) => setTimeout(resolve, 50 + (i % 5) * 10))
    }
  })
  const churn = (async () => {
    for (let next = 0; running && churning; next = (next + 1) % providers.length) {
      await new Promise((resolve) => setTimeout(resolve, 1000))
      if (!running || !churning) break
      const p = providers[next]
      if (p.ws === null) continue
      const closed = new Promise((resolve) => p.once('connection-close', resolve))
      p.disconnect()
      p.connect()
      // The provider connects again once the old socket has closed.
      await closed
      await synced(p)
    }
  })()
  const editing = {
    written,
    // Resolves at the next edit of any client.
    nextEdit: () => new Promise((resolve) => edited.add(resolve)),
    // Stops the reconnecting; every client is connected and synced after it.
    async settle () { churning = false; await churn; await Promise.all(providers.map(synced)) },
    async stop () { running = false; churning = false; await Promise.all([churn, ...editors]) },
    // For a test that failed half-way: the loops end on their own.
    halt () { running = false; churning = false }
  }
  everyEditing.push(editing)
  return editing
}

async function freshView (ready, keys) {
  const p = connect(ready)
  await synced(p)
  const map = p.doc.getMap('objects')
  const want = [...keys]
  await until(p.doc, () => want.every((k) => map.has(k)), 'a fresh client to see every edit')
  p.destroy()
  p.doc.destroy()
}

async function workspace () {
  const root = await mkdtemp(path.join(os.tmpdir(), 'vantry-soak-'))
  const web = path.join(root, 'web')
  await mkdir(web)
  await writeFile(path.join(web, 'index.html'), 'soak\n')
  await writeFile(path.join(web, '200.html'), 'not found\n')
  return { root, web, office: path.join(root, 'office'), backups: path.join(root, 'backups') }
}

const finishedBackup = /^vantry-backup-\d{8}T\d{6}Z$/
const backedUp = /INFO {2}Backed up 1 case files and the index to /

test('soak: 20 editors with backups, orderly stop loses nothing', { timeout: (orderlySeconds + 120) * 1000 }, async () => {
  const w = await workspace()
  const server = startServer(['--office', w.office, '--create', '--web-root', w.web, '--backup-dir', w.backups,
    '--backup-every', '2s', '--backup-keep', '3', '--backup-format', 'json'])
  const ready = await server.ready
  const providers = Array.from({ length: clients }, () => connect(ready))
  await Promise.race([Promise.all(providers.map(synced)), server.crash])

  const editing = startEditing(providers)
  // Edit for the set time, and at least through three backups.
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms).unref())
  await Promise.race([Promise.all([pause(orderlySeconds * 1000), server.logged(backedUp, 3, 'three backups')]), server.crash])
  await editing.stop()
  const written = editing.written.flat()
  // Everyone converges before the stop; every key went through the host. A
  // client that fell behind the broadcast catches up with a sync round trip.
  await Promise.race([Promise.all(providers.map(async (p) => {
    await roundTrip(p)
    await until(p.doc, () => hasAll(p.doc, editing.written), 'convergence')
  })), server.crash])

  // The stop with every client still connected.
  server.proc.kill('SIGTERM')
  assert.equal(await server.exited, 0, server.stderr())
  for (const p of providers) { p.destroy(); p.doc.destroy() }
  const log = server.stderr()
  assert.match(log, /Stopped\. The office is closed\./)
  assert.deepEqual(log.split('\n').filter((l) => / ERROR /.test(l)), [], 'no errors in the log')

  // Every backup left behind is finished and whole: at most the three kept.
  const entries = await readdir(w.backups)
  const finished = entries.filter((n) => finishedBackup.test(n))
  assert.deepEqual(entries.filter((n) => !finishedBackup.test(n)), [], 'only finished backups remain')
  assert.ok(finished.length >= 1 && finished.length <= 3, `finished backups: ${finished}`)
  let previous = -1
  for (const name of finished.sort()) {
    const dir = path.join(w.backups, name, 'Office')
    JSON.parse(await readFile(path.join(dir, 'index.json'), 'utf8'))
    const board = JSON.parse(await readFile(path.join(dir, 'Default', 'Default.json'), 'utf8'))
    // Later backups hold at least what earlier ones did.
    const notes = board.objects.filter((o) => /^c\d+-\d+$/.test(o.id)).length
    assert.ok(notes > 0 && notes >= previous, `${name} holds ${notes} notes after ${previous}`)
    previous = notes
  }

  const again = startServer(['--office', w.office, '--web-root', w.web])
  await freshView(await again.ready, written)
  again.proc.kill('SIGTERM')
  assert.equal(await again.exited, 0, again.stderr())
  await rm(w.root, { recursive: true, force: true })
})

test('soak: kill -9 mid-run, then a restart keeps every edit the host had acknowledged', { timeout: (killSeconds + 120) * 1000 }, async () => {
  const w = await workspace()
  const server = startServer(['--office', w.office, '--create', '--web-root', w.web])
  const ready = await server.ready
  const providers = Array.from({ length: clients }, () => connect(ready))
  await Promise.race([Promise.all(providers.map(synced)), server.crash])

  const editing = startEditing(providers)
  await Promise.race([new Promise((resolve) => setTimeout(resolve, killSeconds * 1000).unref()), server.crash])
  // The editing goes on; each client takes what it has written so far and
  // has the host acknowledge it with a round trip.
  await editing.settle()
  const acknowledged = (await Promise.race([Promise.all(providers.map(async (p, i) => {
    const upTo = editing.written[i].slice()
    await roundTrip(p)
    return upTo
  })), server.crash])).flat()
  await editing.nextEdit()
  server.proc.kill('SIGKILL')
  assert.equal(await server.exited, 128 + os.constants.signals.SIGKILL)
  await editing.stop()
  for (const p of providers) { p.destroy(); p.doc.destroy() }
  assert.ok(acknowledged.length < editing.written.flat().length, 'the kill came while the clients were editing')

  const again = startServer(['--office', w.office, '--web-root', w.web])
  await freshView(await again.ready, acknowledged)
  again.proc.kill('SIGTERM')
  assert.equal(await again.exited, 0, again.stderr())
  await rm(w.root, { recursive: true, force: true })
})
