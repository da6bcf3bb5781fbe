import { createServer } from 'node:net'
import * as decoding from 'lib0/decoding'
import * as encoding from 'lib0/encoding'
import { WebSocket, WebSocketServer } from 'ws'
import * as awarenessProtocol from 'y-protocols/awareness'
import * as syncProtocol from 'y-protocols/sync'
import * as Y from 'yjs'

export type Behaviour = 'sync' | 'office-closed' | 'board-open-failed' | 'drop' | 'silent'

export interface Seen {
  path: string
  messages: Uint8Array[]
  socket: WebSocket
}

/**
 * A small board server on port 0: each new connection gets the next behaviour of the script
 * (the last one repeats). "sync" answers like the host: step 2 for step 1, plus its own step 1.
 */
export async function startWireServer(script: Behaviour[]) {
  const wss = new WebSocketServer({ port: 0, host: '127.0.0.1' })
  await new Promise<void>((r) => wss.once('listening', () => r()))
  const doc = new Y.Doc()
  const seen: Seen[] = []
  const waiters: { count: number; resolve: () => void }[] = []
  const messageWaiters: { test: (m: Uint8Array) => boolean; resolve: (m: Uint8Array) => void }[] = []
  wss.on('connection', (socket, req) => {
    const entry: Seen = { path: req.url ?? '', messages: [], socket }
    seen.push(entry)
    for (const w of waiters.splice(0)) if (seen.length >= w.count) w.resolve(); else waiters.push(w)
    const behaviour = script[Math.min(seen.length - 1, script.length - 1)]!
    if (behaviour === 'office-closed') return socket.close(4401, 'office-closed')
    if (behaviour === 'board-open-failed') return socket.close(4500, 'board-open-failed')
    if (behaviour === 'drop') return socket.terminate()
    if (behaviour === 'silent') return void socket.on('message', (data: Buffer) => entry.messages.push(new Uint8Array(data)))
    socket.on('message', (data: Buffer) => {
      const message = new Uint8Array(data)
      entry.messages.push(message)
      for (const w of [...messageWaiters]) {
        if (w.test(message)) {
          messageWaiters.splice(messageWaiters.indexOf(w), 1)
          w.resolve(message)
        }
      }
      const decoder = decoding.createDecoder(message)
      if (decoding.readVarUint(decoder) !== 0) return
      const encoder = encoding.createEncoder()
      encoding.writeVarUint(encoder, 0)
      syncProtocol.readSyncMessage(decoder, encoder, doc, null)
      if (encoding.length(encoder) > 1) socket.send(encoding.toUint8Array(encoder))
    })
    const hello = encoding.createEncoder()
    encoding.writeVarUint(hello, 0)
    syncProtocol.writeSyncStep1(hello, doc)
    socket.send(encoding.toUint8Array(hello))
  })
  const port = (wss.address() as { port: number }).port
  return {
    url: `ws://127.0.0.1:${port}`,
    doc,
    seen,
    /** Resolves once this many connections have arrived. */
    connections(count: number) {
      return new Promise<void>((resolve) => (seen.length >= count ? resolve() : waiters.push({ count, resolve })))
    },
    /** Resolves with the next message (from any peer) that passes the test. */
    nextMessage(test: (m: Uint8Array) => boolean) {
      return new Promise<Uint8Array>((resolve) => messageWaiters.push({ test, resolve }))
    },
    dropAll() {
      for (const c of wss.clients) c.terminate()
    },
    close() {
      for (const c of wss.clients) c.terminate()
      return new Promise<void>((r) => wss.close(() => r()))
    },
  }
}

/** A port that nothing listens on: bound on port 0, then let go. */
export async function closedPort(): Promise<number> {
  const server = createServer()
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()))
  const { port } = server.address() as { port: number }
  await new Promise<void>((r) => server.close(() => r()))
  return port
}

export function messageType(m: Uint8Array): [number, number | null] {
  const d = decoding.createDecoder(m)
  const type = decoding.readVarUint(d)
  return [type, type === 0 ? decoding.readVarUint(d) : null]
}

/** The states an awareness message carries, by client id (null for a removed client). */
export function awarenessStates(m: Uint8Array): Map<number, unknown> {
  const d = decoding.createDecoder(m)
  decoding.readVarUint(d)
  const update = decoding.readVarUint8Array(d)
  const u = decoding.createDecoder(update)
  const out = new Map<number, unknown>()
  const n = decoding.readVarUint(u)
  for (let i = 0; i < n; i++) {
    const client = decoding.readVarUint(u)
    decoding.readVarUint(u)
    out.set(client, JSON.parse(decoding.readVarString(u)))
  }
  return out
}

export { WebSocket, awarenessProtocol }
