// Every stored change survives a stop and a kill -9 of the host, and the
// compaction folds the update records into one snapshot.
import { test, after } from 'node:test'
import assert from 'node:assert/strict'
import WebSocket from 'ws'
import * as Y from 'yjs'
import { WebsocketProvider } from 'y-websocket'
import {
  startBoardServer, tempOffice, dumpStore, boardStore, indexStore, eventually
} from '../../host/tests/rooms/interop_server.mjs'

const opened = []
const connect = (server, room) => {
  const p = new WebsocketProvider(server.url, room, new Y.Doc(), { WebSocketPolyfill: WebSocket, disableBc: true })
  opened.push(p)
  return p
}
// A provider's awareness keeps an interval running until its document is destroyed.
after(() => { for (const p of opened) { p.destroy(); p.doc.destroy() } })
const synced = (p) => p.synced ? Promise.resolve() : new Promise((resolve) => p.once('synced', resolve))
const updateKeys = (keys) => keys.filter((k) => k.includes('|u|'))

function edit (doc, n) {
  for (let i = 0; i < n; i++) {
    doc.getMap('cards').set(`c${i}`, { title: `card ${i}`, createdAt: 1700000000000 + i })
    doc.getArray('order').push([`c${i}`])
  }
  const el = new Y.XmlElement('h1')
  el.insert(0, [new Y.XmlText('title')])
  doc.getXmlFragment('doc').insert(0, [el])
}
// Key order of a Y.Map's toJSON() follows local integration order; compare canonically.
const canonical = (v) => Array.isArray(v) ? v.map(canonical)
  : (v && typeof v === 'object') ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, canonical(v[k])])) : v
const state = (doc) => JSON.stringify([canonical(doc.getMap('cards').toJSON()), doc.getArray('order').toJSON(),
  doc.getXmlFragment('doc').toString()])

async function fresh (server, room) {
  const p = connect(server, room)
  await synced(p)
  const s = state(p.doc)
  p.destroy()
  return s
}

test('a fresh provider receives everything after a stop, and the stop leaves one snapshot', async () => {
  const office = await tempOffice()
  let server = await startBoardServer({ office })
  const room = 'office:abc123/board:keep1'
  const p = connect(server, room)
  await synced(p)
  edit(p.doc, 20)
  const expected = state(p.doc)
  // The other peer's view proves the host applied everything before the stop.
  const q = connect(server, room)
  await eventually(async () => { await synced(q); return state(q.doc) === expected }, { what: 'second peer' })
  p.destroy()
  q.destroy()
  assert.deepEqual(await server.stop(), { code: 0, signal: null })

  const keys = await dumpStore(boardStore(office, 'keep1'))
  assert.deepEqual(keys, ['board:keep1|snapshot'])

  server = await startBoardServer({ office })
  assert.equal(await fresh(server, room), expected)
  await server.stop()
})

test('kill -9 loses no stored update and leaves a store that opens', async () => {
  const office = await tempOffice()
  let server = await startBoardServer({ office })
  const room = 'office:abc123/board:crash1'
  const p = connect(server, room)
  await synced(p)
  edit(p.doc, 15)
  const expected = state(p.doc)
  // Each local transaction reaches the host as one update: 15 map sets and
  // pushes, and the XML insert, are 31 records once all are stored.
  await eventually(async () => updateKeys(await dumpStore(boardStore(office, 'crash1'))).length >= 31,
    { what: 'update records stored' })
  assert.equal((await server.kill()).signal, 'SIGKILL')
  p.destroy()

  server = await startBoardServer({ office })
  assert.equal(await fresh(server, room), expected)
  await server.stop()
})

test('the deferred compaction folds the records into a snapshot while the room is live', async () => {
  const office = await tempOffice()
  const server = await startBoardServer({ office, compactionMs: 300 })
  const room = 'office:abc123/board:fold1'
  const p = connect(server, room)
  await synced(p)
  edit(p.doc, 10)
  const expected = state(p.doc)
  const store = boardStore(office, 'fold1')
  await eventually(async () => updateKeys(await dumpStore(store)).length > 0, { what: 'records' })
  await eventually(async () => {
    const keys = await dumpStore(store)
    return keys.includes('board:fold1|snapshot') && updateKeys(keys).length === 0
  }, { what: 'snapshot without records' })
  // The last peer leaving compacts and evicts the room.
  p.destroy()
  await server.waitLog('Evicted idle room board:fold1')
  assert.equal(await fresh(server, room), expected)
  await server.stop()
})

test('the index room keeps its photographs list with its snapshot', async () => {
  const office = await tempOffice()
  const server = await startBoardServer({ office })
  const p = connect(server, 'office:abc123/index')
  await synced(p)
  p.doc.getMap('cards').set('person1', { name: 'Ada', photoPath: '/media/index/images/a1b2c3d4e5.jpg' })
  await eventually(async () => updateKeys(await dumpStore(indexStore(office))).length > 0, { what: 'index record' })
  p.destroy()
  await server.waitLog('Evicted idle room index')
  await server.stop()
  assert.deepEqual(await dumpStore(indexStore(office)), ['index|portraits', 'index|snapshot'])
})
