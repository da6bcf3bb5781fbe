// A board edited by three clients, as yjs writes it: the snapshot of the
// first client's cards, then two update records of the others (new cards,
// an overwritten card, a deleted one), and one more update for a live room.
// Prints each as base64.
import { createRequire } from 'node:module'
import path from 'node:path'

const source = process.env.VANTRY_SOURCE_DIR || path.resolve(import.meta.dirname, '../../..')
const require = createRequire(path.join(source, 'tests/interop/package.json'))
const Y = require('yjs')

const b64 = (u) => Buffer.from(u).toString('base64')
function card (objects, id, fields) {
  const m = new Y.Map()
  for (const [k, v] of Object.entries(fields)) m.set(k, v)
  objects.set(id, m)
}

const a = new Y.Doc()
a.clientID = 900
a.transact(() => {
  const o = a.getMap('objects')
  card(o, 'e1', { type: 'event', date: '2025-01-01', updatedAt: 10 })
  card(o, 'e2', { type: 'event', date: '2025-02-02', repeat: 'weekly', updatedAt: 20 })
  card(o, 'n1', { type: 'text', updatedAt: 30 })
  card(o, 'e3', { type: 'event', date: '2025-03-03', eventType: 'meeting', updatedAt: 40 })
})
const snapshot = Y.encodeStateAsUpdate(a)

const b = new Y.Doc()
b.clientID = 7
Y.applyUpdate(b, snapshot)
let sv = Y.encodeStateVector(b)
b.transact(() => {
  const o = b.getMap('objects')
  card(o, 'b1', { type: 'event', date: '2026-06-06', eventType: 'workshop', updatedAt: 50 })
  card(o, 'e1', { type: 'event', date: '2025-01-09', eventType: 'deadline', updatedAt: 60 })
  o.delete('e2')
  b.getMap('connections').set('k1', { updatedAt: 70 })
})
const first = Y.encodeStateAsUpdate(b, sv)

const c = new Y.Doc()
c.clientID = 4000000000
Y.applyUpdate(c, snapshot)
Y.applyUpdate(c, first)
sv = Y.encodeStateVector(c)
c.transact(() => {
  const o = c.getMap('objects')
  card(o, 'c1', { type: 'event', date: '2027-07-07', updatedAt: 80 })
  o.set('e3', { type: 'event', date: '2025-03-04', updatedAt: 90 })
  card(o, 'a0', { type: 'event', date: '2024-04-04', updatedAt: 5 })
})
const second = Y.encodeStateAsUpdate(c, sv)

sv = Y.encodeStateVector(c)
c.getMap('objects').set('live', new Y.Map([['type', 'poll'], ['updatedAt', 100]]))
const live = Y.encodeStateAsUpdate(c, sv)

process.stdout.write(JSON.stringify({ snapshot: b64(snapshot), records: [b64(first), b64(second)], live: b64(live) }))
