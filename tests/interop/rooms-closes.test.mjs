// The host's close codes as real peers see them: a peer that is still sending
// when the host closes must get the close frame, not a reset (1006). Driven by
// the y-websocket provider the front-end uses, which stops for good on
// 4400-4499 and retries on anything else.
import { test, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir, writeFile } from 'node:fs/promises'
import path from 'node:path'
import WebSocket from 'ws'
import * as Y from 'yjs'
import { WebsocketProvider } from 'y-websocket-3'
import { startBoardServer } from '../../host/tests/rooms/interop_server.mjs'

const server = await startBoardServer()
after(() => server.stop())

const kTries = 40

// One provider until its first close: resolves with the close event it saw,
// whether the provider gave up for good (its `closed` event, and it will not
// dial again) and, when it did not, that it dialled again.
function firstClose (room) {
  const doc = new Y.Doc()
  const p = new WebsocketProvider(server.url, room, doc, { WebSocketPolyfill: WebSocket, disableBc: true, maxBackoffTime: 1 })
  // A local state, so the provider sends awareness as well as sync step 1 on open.
  p.awareness.setLocalState({ user: 'probe' })
  return new Promise((resolve) => {
    let closes = 0
    let terminal = null
    let first = null
    const done = (redialled) => {
      resolve({ code: first.code, reason: first.reason, terminal, redialled, closes })
      p.destroy()
      doc.destroy()
    }
    p.on('closed', (event) => { terminal = event })
    p.on('status', ({ status }) => { if (status === 'connecting' && first) done(true) })
    p.on('connection-close', (event) => {
      closes += 1
      if (closes > 1) return
      first = event ?? {}
      // `closed` follows in the same turn; a provider that gave up stops
      // wanting a connection, so its scheduled redial does nothing.
      queueMicrotask(() => { if (terminal) done(p.shouldConnect) })
    })
  })
}

test('a provider pointed at another office sees 4401 office-closed every time and stops', async () => {
  for (let i = 0; i < kTries; i++) {
    const r = await firstClose('office:other1/index')
    assert.deepEqual(r, {
      code: 4401, reason: 'office-closed', terminal: { code: 4401, reason: 'office-closed' }, redialled: false, closes: 1
    }, `try ${i}`)
  }
})

test('a provider of a board that cannot be opened sees 4500 board-open-failed every time and retries', async () => {
  await mkdir(path.join(server.office, 'boards'), { recursive: true })
  await writeFile(path.join(server.office, 'boards', 'blocked'), 'not a directory')
  for (let i = 0; i < kTries; i++) {
    const r = await firstClose('office:abc123/board:blocked')
    assert.deepEqual(r, { code: 4500, reason: 'board-open-failed', terminal: null, redialled: true, closes: 1 }, `try ${i}`)
  }
})

test('a peer whose message is over the limit sees 1009 and a clean close, also while it keeps sending', async () => {
  for (let i = 0; i < 3; i++) {
    const ws = new WebSocket(`${server.url}/office:abc123/board:big${i}`)
    const outcome = new Promise((resolve) => {
      ws.on('close', (code) => resolve(code))
      ws.on('error', () => {})
    })
    await new Promise((resolve) => ws.on('open', resolve))
    ws.send(new Uint8Array((16 << 20) + 1))
    ws.send(new Uint8Array([0, 0, 1, 0]))
    assert.equal(await outcome, 1009, `try ${i}`)
  }
})
