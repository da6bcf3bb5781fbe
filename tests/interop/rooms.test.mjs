// Live boards over the board WebSocket, driven by the real y-websocket
// WebsocketProvider: convergence, late joiners, awareness, the index room,
// the room path rules and close codes, and the foreign-page refusal.
import { test, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir, writeFile } from 'node:fs/promises'
import path from 'node:path'
import WebSocket from 'ws'
import * as Y from 'yjs'
import { WebsocketProvider } from 'y-websocket'
import { startBoardServer, eventually } from '../../host/tests/rooms/interop_server.mjs'

const server = await startBoardServer()
after(() => server.stop())

const providers = []
// A provider's awareness keeps an interval running until its document is destroyed.
after(() => { for (const p of providers) { p.destroy(); p.doc.destroy() } })

function connect (room, doc = new Y.Doc()) {
  const p = new WebsocketProvider(server.url, room, doc, { WebSocketPolyfill: WebSocket, disableBc: true })
  providers.push(p)
  return p
}
const synced = (p) => p.synced ? Promise.resolve() : new Promise((resolve) => p.once('synced', resolve))
// Key order of a Y.Map's toJSON() follows local integration order; compare canonically.
const canonical = (v) => Array.isArray(v) ? v.map(canonical)
  : (v && typeof v === 'object') ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, canonical(v[k])])) : v
const json = (doc) => JSON.stringify({
  map: canonical(doc.getMap('cards').toJSON()),
  list: doc.getArray('order').toJSON(),
  xml: doc.getXmlFragment('notes').toString()
})
const allEqual = (docs) => docs.every((d) => json(d) === json(docs[0]))

test('concurrent editors of one board converge, and a late joiner gets the whole state', async () => {
  const room = 'office:abc123/board:f1'
  const peers = [0, 1, 2, 3].map(() => connect(room))
  await Promise.all(peers.map(synced))
  // Everyone edits at once, without waiting for the others.
  peers.forEach((p, i) => {
    const doc = p.doc
    doc.transact(() => {
      doc.getMap('cards').set(`card${i}`, { title: `Card ${i}`, createdAt: 1700000000000 + i })
      doc.getArray('order').insert(0, [`card${i}`])
      const el = new Y.XmlElement('p')
      el.insert(0, [new Y.XmlText(`note ${i}`)])
      doc.getXmlFragment('notes').insert(0, [el])
    })
    doc.getMap('cards').set('shared', `last writer ${i}`)
  })
  const docs = peers.map((p) => p.doc)
  await eventually(() => allEqual(docs) && docs[0].getArray('order').length === 4, { what: 'convergence' })
  const state = docs[0].getMap('cards').toJSON()
  for (let i = 0; i < 4; i++) assert.equal(state[`card${i}`].title, `Card ${i}`)
  assert.equal(docs[0].getXmlFragment('notes').length, 4)

  const late = connect(room)
  await synced(late)
  await eventually(() => json(late.doc) === json(docs[0]), { what: 'late joiner state' })
})

test('awareness states appear for other peers and disappear when their peer leaves', async () => {
  const room = 'office:abc123/board:aware1'
  const a = connect(room)
  const b = connect(room)
  await Promise.all([synced(a), synced(b)])
  a.awareness.setLocalState({ user: 'ana' })
  await eventually(() => b.awareness.getStates().get(a.awareness.clientID)?.user === 'ana', { what: 'state seen' })

  // A peer joining later receives the states present.
  const c = connect(room)
  await synced(c)
  await eventually(() => c.awareness.getStates().get(a.awareness.clientID)?.user === 'ana', { what: 'state on join' })

  // The leaving peer's socket closes without a goodbye: the host removes its states.
  a.shouldConnect = false
  a.ws.terminate()
  await eventually(() => !b.awareness.getStates().has(a.awareness.clientID) &&
                         !c.awareness.getStates().has(a.awareness.clientID), { what: 'state removed' })
})

test('the index room syncs like a board', async () => {
  const room = 'office:abc123/index'
  const x = connect(room)
  const y = connect(room)
  await Promise.all([synced(x), synced(y)])
  x.doc.getMap('cards').set('person1', { name: 'Ada', photoPath: '/media/index/images/a1b2c3d4e5.jpg' })
  y.doc.getMap('cards').set('person2', { name: 'Bo' })
  await eventually(() => allEqual([x.doc, y.doc]) && x.doc.getMap('cards').size === 2, { what: 'index convergence' })
})

test('a peer that stops reading while a burst goes by catches up on the same connection', async () => {
  const room = 'office:abc123/board:slow1'
  const writer = connect(room)
  const watcher = connect(room)
  const slow = connect(room)
  await Promise.all([writer, watcher, slow].map(synced))
  const slowSocket = slow.ws
  let slowCloses = 0
  slow.on('connection-close', () => { slowCloses += 1 })
  // The slow peer stops reading: its socket buffers fill, then the room's
  // broadcast channel runs past it. This provider never asks again by itself.
  slowSocket._socket.pause()
  const big = 'x'.repeat(16384)
  const kUpdates = 3000
  for (let i = 0; i < kUpdates; i++) writer.doc.getMap('cards').set(`k${i}`, big)
  await eventually(() => watcher.doc.getMap('cards').size === kUpdates, { what: 'burst delivered', timeoutMs: 60000 })
  slowSocket._socket.resume()
  await server.waitLog('y-sync: peer lagged ', 30000)
  await eventually(() => slow.doc.getMap('cards').size === kUpdates &&
    Buffer.from(Y.encodeStateVector(slow.doc)).equals(Buffer.from(Y.encodeStateVector(writer.doc))),
    { what: 'slow peer converged', timeoutMs: 30000 })
  assert.equal(slowCloses, 0)
  assert.equal(slow.ws, slowSocket)
})

// A raw socket: resolves with the close code and reason, or the HTTP status of a refused upgrade.
function rawOutcome (pathPart, headers = {}) {
  return new Promise((resolve) => {
    const ws = new WebSocket(server.url + pathPart, { headers })
    ws.on('close', (code, reason) => resolve({ code, reason: reason.toString() }))
    ws.on('unexpected-response', (req, res) => { resolve({ status: res.statusCode }); req.destroy() })
    ws.on('error', () => {})
  })
}

test('room paths that name no room of the open office close with 4401 office-closed', async () => {
  const refused = [
    '/office:abc123/board:F00D42', '/office:abc123/board:', '/office:abc123/board:f00d42/x',
    '/office:abc123/board:' + 'a'.repeat(65), '/office:abc123/index/', '/office:abc123/Index',
    '/office:abc123', '/office:other1/index', '/', '/office%3Aabc123/index'
  ]
  for (const p of refused) {
    assert.deepEqual(await rawOutcome(p), { code: 4401, reason: 'office-closed' }, p)
  }
  await server.waitLog('Refused room office:other1/index (office abc123 is open)')
  await server.waitLog('Refused room  (office abc123 is open)')

  // Accepted forms stay open (the first message is the host's sync step 1).
  for (const p of ['/office:abc123/index', '//office:abc123/index', '/office:abc123/index?x=1',
    '/office:abc123/board:f00d42', '/office:abc123/board:' + 'a'.repeat(64)]) {
    const first = await new Promise((resolve, reject) => {
      const ws = new WebSocket(server.url + p)
      ws.on('message', (data) => { resolve(new Uint8Array(data)); ws.close() })
      ws.on('close', (code) => reject(new Error(`${p} closed with ${code}`)))
    })
    assert.deepEqual([...first.slice(0, 2)], [0, 0], p)
  }
})

test('a board whose store cannot be opened closes with 4500 board-open-failed', async () => {
  // A plain file where the board's directory belongs.
  await mkdir(path.join(server.office, 'boards'), { recursive: true })
  await writeFile(path.join(server.office, 'boards', 'blocked'), 'not a directory')
  assert.deepEqual(await rawOutcome('/office:abc123/board:blocked'), { code: 4500, reason: 'board-open-failed' })
  await server.waitLog('Failed to open board board:blocked: ')
})

test('an upgrade from a foreign page is refused with 403', async () => {
  assert.deepEqual(await rawOutcome('/office:abc123/index', { Origin: 'https://evil.example.com' }), { status: 403 })
  assert.deepEqual(await rawOutcome('/office:abc123/index', { Host: 'vantry.example.com' }), { status: 403 })
})
