// The host's side of the y-sync protocol, byte by byte, over raw sockets:
// answers, echoes, bad input that ends only its own session, and the keepalive.
import { test, after } from 'node:test'
import assert from 'node:assert/strict'
import WebSocket from 'ws'
import * as Y from 'yjs'
import { startBoardServer, eventually } from '../../host/tests/rooms/interop_server.mjs'

const server = await startBoardServer({ pingMs: 100, silenceMs: 400 })
after(() => server.stop())

// A raw peer that records every binary message and how it closed.
async function peer (room) {
  const ws = new WebSocket(`${server.url}/office:abc123/${room}`)
  const got = []
  let closed = null
  ws.on('message', (d, binary) => { if (binary) got.push([...new Uint8Array(d)]) })
  const done = new Promise((resolve) => ws.on('close', (code) => { closed = code; resolve(code) }))
  await new Promise((resolve) => ws.on('open', resolve))
  await eventually(() => got.length >= 1, { what: 'sync step 1' })
  return { ws, got, done, closed: () => closed, send: (bytes) => ws.send(new Uint8Array(bytes)) }
}
const updateOf = (fn) => { const d = new Y.Doc(); fn(d); return [...Y.encodeStateAsUpdate(d)] }
const varbuf = (bytes) => [bytes.length, ...bytes]  // lengths below 128 here

test('answers: step 1 with an empty vector, awareness query, both in one message, in order', async () => {
  const p = await peer('board:sync1')
  assert.deepEqual(p.got[0], [0, 0, 1, 0])  // first and only message: sync step 1
  p.send([0, 0, 1, 0, 3])
  await eventually(() => p.got.length === 3, { what: 'two answers' })
  assert.deepEqual(p.got[1], [0, 1, 2, 0, 0])  // sync step 2 of the empty document
  assert.deepEqual(p.got[2], [1, 1, 0])        // awareness with zero clients
  p.ws.close()
})

test('an update comes back to its sender and reaches the others; a cut tail and empty messages are ignored', async () => {
  const a = await peer('board:sync2')
  const b = await peer('board:sync2')
  const u = updateOf((d) => d.getMap('m').set('k', 'v'))
  const second = updateOf((d) => d.getArray('a').insert(0, [1]))
  a.send([])                                             // nothing
  a.send(['text'.length])                                // (binary, a cut message)
  a.ws.send('a text message is skipped')
  a.send([0, 2, ...varbuf(u), 0, 2, second.length, ...second.slice(0, 3)])
  const echo = [0, 2, ...varbuf(u)]
  await eventually(() => a.got.some((m) => JSON.stringify(m) === JSON.stringify(echo)) &&
                         b.got.some((m) => JSON.stringify(m) === JSON.stringify(echo)), { what: 'echo' })
  // The second, cut update never applied: a fresh state vector has one client.
  a.send([0, 0, 1, 0])
  await eventually(() => a.got.some((m) => m[0] === 0 && m[1] === 1), { what: 'step 2' })
  const step2 = a.got.find((m) => m[0] === 0 && m[1] === 1)
  const doc = new Y.Doc()
  Y.applyUpdate(doc, new Uint8Array(step2.slice(3)))
  assert.deepEqual(doc.getMap('m').toJSON(), { k: 'v' })
  assert.equal(doc.getArray('a').length, 0)
  assert.equal(a.closed(), null)
  a.ws.close()
  b.ws.close()
})

test('bad input ends only its own session; the room and its other peers go on', async () => {
  const bad = [
    [0, 2, 3, 0xff, 0xff, 0xff],  // an update that is not one
    [2, 0, 2, 110, 111],          // auth: permission denied
    [4, 1, 0],                    // custom message type
    [0, 3, 0]                     // sync sub-type 3
  ]
  const witness = await peer('board:sync3')
  for (const bytes of bad) {
    const p = await peer('board:sync3')
    p.send([2, 1])  // auth granted: ignored
    p.send(bytes)
    await p.done
  }
  // The witness still syncs.
  const u = updateOf((d) => d.getMap('m').set('still', 'here'))
  witness.send([0, 2, ...varbuf(u)])
  await eventually(() => witness.got.some((m) => m[0] === 0 && m[1] === 2), { what: 'witness echo' })
  assert.equal(witness.closed(), null)
  witness.ws.close()
})

test('a peer that stops answering pings is dropped as half-open', async () => {
  const p = await peer('board:quiet1')
  p.ws._socket.pause()  // reads nothing more: no pongs
  await server.waitLog('dropping half-open connection')
  p.ws._socket.resume()
  await p.done
  // A peer that answers pings stays.
  const live = await peer('board:quiet2')
  let pings = 0
  live.ws.on('ping', () => { pings++ })
  await eventually(() => pings >= 8, { what: 'pings past the silence limit' })  // 800 ms, twice the limit
  assert.equal(live.closed(), null)
  live.ws.close()
})
