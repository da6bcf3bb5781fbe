// One client process of the load benchmark: a share of the clients, each with
// its own Y.Doc and its own WebSocket. Every client writes its updates into the
// map "m" under its own keys, with the wall-clock send time as the value; every
// other client in the room records the delivery latency when the key arrives.
import * as Y from 'yjs'
import WebSocket from 'ws'
import { WebsocketProvider } from 'y-websocket'
import { HocuspocusProvider } from '@hocuspocus/provider'

// The y-websocket client logs each message of a type it does not know; count them instead.
let unknownMessages = 0
const logError = console.error
console.error = (...args) => { if (args[0] === 'Unable to compute message') unknownMessages++; else logError(...args) }

// Each provider adds a process exit listener; twenty of them are expected here.
process.setMaxListeners(0)

const now = () => performance.timeOrigin + performance.now()

let clients = []
let setup

function makeClient ({ id, room }) {
  const doc = new Y.Doc()
  const map = doc.getMap('m')
  const c = { id, room, doc, map, received: 0, latencies: [], lastRecv: 0, provider: null, synced: null }
  map.observe((event) => {
    if (event.transaction.local) return
    const t = now()
    for (const key of event.keysChanged) {
      const sent = map.get(key)
      if (typeof sent !== 'number') continue
      c.latencies.push(t - sent)
      c.received++
    }
    c.lastRecv = t
    if (c.received >= setup.expectedPerClient) checkDone()
  })
  if (setup.kind === 'hocuspocus') {
    c.synced = new Promise((resolve) => {
      c.provider = new HocuspocusProvider({ url: setup.url, name: room, document: doc, WebSocketPolyfill: WebSocket, onSynced: () => resolve() })
    })
  } else {
    c.provider = new WebsocketProvider(setup.url, room, doc, { WebSocketPolyfill: WebSocket, disableBc: true })
    c.synced = new Promise((resolve) => {
      if (c.provider.synced) return resolve()
      c.provider.on('sync', (s) => { if (s) resolve() })
    })
  }
  return c
}

let firstSend = 0
let lastSend = 0
let reported = false

function checkDone () {
  if (reported) return
  if (!clients.every((c) => c.received >= setup.expectedPerClient)) return
  report()
}

function report () {
  reported = true
  const latencies = []
  for (const c of clients) for (const l of c.latencies) latencies.push(l)
  process.send({
    type: 'done',
    firstSend,
    lastSend,
    lastRecv: Math.max(...clients.map((c) => c.lastRecv)),
    received: clients.reduce((n, c) => n + c.received, 0),
    expected: clients.length * setup.expectedPerClient,
    unknownMessages,
    cpuSeconds: (() => { const u = process.cpuUsage(cpuStart); return (u.user + u.system) / 1e6 })(),
    latencies
  })
}

let cpuStart

async function go (intervalMs) {
  cpuStart = process.cpuUsage()
  firstSend = now()
  for (let i = 0; i < setup.updates; i++) {
    for (const c of clients) c.map.set(`${c.id}:${i}`, now())
    if (intervalMs > 0) await new Promise((resolve) => setTimeout(resolve, intervalMs))
    else await new Promise((resolve) => setImmediate(resolve))
  }
  lastSend = now()
  checkDone()
}

process.on('message', async (msg) => {
  if (msg.type === 'setup') {
    setup = msg
    clients = msg.clients.map(makeClient)
    await Promise.all(clients.map((c) => c.synced))
    process.send({ type: 'ready' })
  } else if (msg.type === 'go') {
    go(msg.intervalMs)
  } else if (msg.type === 'report') {
    // The run timed out: report what arrived.
    if (!reported) report()
  } else if (msg.type === 'close') {
    for (const c of clients) {
      try { c.provider.destroy() } catch {}
    }
    setTimeout(() => process.exit(0), 50)
  }
})
