import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { SyncRoom, boardRoomName, indexRoomName } from '~/lib/syncRoom'
import { WebSocket, awarenessStates, closedPort, messageType, startWireServer } from './wireServer'

// The provider's resync timer looks up the global WebSocket, which Node 20 lacks.
beforeAll(() => {
  ;(globalThis as { WebSocket?: unknown }).WebSocket ??= WebSocket
})

/**
 * Records the delay of every reconnect the provider schedules and runs it at once, so the back-off
 * is read exactly without waiting it out. Resolves `next(n)` once n reconnects have run.
 */
function recordReconnects(room: () => SyncRoom) {
  const realSetTimeout = globalThis.setTimeout
  const delays: number[] = []
  const waiters: { n: number; resolve: () => void }[] = []
  let ran = 0
  vi.spyOn(globalThis, 'setTimeout').mockImplementation(((fn: (...a: unknown[]) => void, ms?: number, ...args: unknown[]) => {
    const current = room().provider
    if (current && args[0] === current) {
      delays.push(ms ?? 0)
      return realSetTimeout(() => {
        fn(...args)
        ran++
        for (const w of waiters.splice(0)) if (ran >= w.n) w.resolve(); else waiters.push(w)
      }, 0)
    }
    return realSetTimeout(fn, ms, ...args)
  }) as typeof setTimeout)
  return {
    delays,
    ran: (n: number) => new Promise<void>((resolve) => (ran >= n ? resolve() : waiters.push({ n, resolve }))),
  }
}

function until(room: SyncRoom, test: () => boolean, event: 'sync' | 'connection-close' | 'closed' | 'status') {
  return new Promise<void>((resolve) => {
    if (test()) return resolve()
    const check = () => {
      if (test()) {
        room.provider?.off(event, check)
        resolve()
      }
    }
    room.provider!.on(event, check)
  })
}

const rooms: SyncRoom[] = []
const servers: { close: () => Promise<void> }[] = []

function makeRoom(name = 'office:abc/board:f00', withAwareness = true) {
  const room = new SyncRoom(name, { withAwareness, WebSocketImpl: WebSocket as unknown as typeof globalThis.WebSocket })
  rooms.push(room)
  return room
}

afterEach(async () => {
  vi.restoreAllMocks()
  for (const room of rooms.splice(0)) room.destroy()
  for (const server of servers.splice(0)) await server.close()
})

describe('room names', () => {
  it('carry the office scope, and go bare while it is none', () => {
    expect(indexRoomName('abc')).toBe('office:abc/index')
    expect(boardRoomName('f00', 'abc')).toBe('office:abc/board:f00')
    expect(indexRoomName(null)).toBe('index')
    expect(boardRoomName('f00', null)).toBe('board:f00')
    expect(() => boardRoomName('../x', 'abc')).toThrow()
    expect(() => boardRoomName('f00?x=1', 'abc')).toThrow()
  })
})

describe('sync room on the wire', () => {
  it('opens on the room path, sends sync step 1 then its awareness, and syncs', async () => {
    const server = await startWireServer(['sync'])
    servers.push(server)
    server.doc.getMap('objects').set('a', 1)
    const room = makeRoom()
    room.awareness!.setLocalStateField('user', { id: 'u1', name: 'Ana', color: '#112233' })
    const awareness = server.nextMessage((m) => messageType(m)[0] === 1)
    room.connect(`${server.url}/`)
    expect(room.network).toMatchObject({ status: 'connecting', url: server.url })
    await room.whenSynced()
    expect(room.network).toMatchObject({ status: 'connected', synced: true, lost: false })
    expect(room.document.getMap('objects').get('a')).toBe(1)
    expect(server.seen[0]!.path).toBe('/office:abc/board:f00')
    expect(messageType(server.seen[0]!.messages[0]!)).toEqual([0, 0])
    const states = awarenessStates(await awareness)
    expect(states.get(room.document.clientID)).toEqual({ user: { id: 'u1', name: 'Ana', color: '#112233' } })
  })

  it('a local change travels as a sync update; disconnecting first says this client left', async () => {
    const server = await startWireServer(['sync'])
    servers.push(server)
    const room = makeRoom()
    room.awareness!.setLocalState({ user: { id: 'u1', name: 'Ana', color: '#112233' } })
    room.connect(server.url)
    await room.whenSynced()
    const update = server.nextMessage((m) => messageType(m).join() === '0,2')
    room.document.getMap('objects').set('b', 2)
    await update
    expect(server.doc.getMap('objects').get('b')).toBe(2)
    const left = server.nextMessage((m) => messageType(m)[0] === 1 && awarenessStates(m).get(room.document.clientID) === null)
    room.disconnect()
    await left
    expect(room.network).toEqual({ status: 'disconnected', synced: false, lost: false, url: null, boardOpenFailed: false, officeClosed: false })
  })

  it('close code 4401 "office-closed" stops reconnecting for good and releases the waiters', async () => {
    const server = await startWireServer(['office-closed', 'sync'])
    servers.push(server)
    const room = makeRoom()
    const reconnects = recordReconnects(() => room)
    const closed = vi.fn()
    room.connect(server.url)
    room.provider!.on('closed', closed)
    const synced = room.whenSynced()
    await until(room, () => room.network.officeClosed, 'closed')
    await synced
    expect(closed).toHaveBeenCalledWith({ code: 4401, reason: 'office-closed' }, room.provider)
    expect(room.network).toMatchObject({ officeClosed: true, lost: false, boardOpenFailed: false, synced: false })
    // the reconnect the provider had scheduled has run, and it dialled nothing
    await reconnects.ran(1)
    expect(server.seen).toHaveLength(1)
    expect(room.provider!.ws).toBeNull()
    room.redial()
    expect(room.provider!.ws).toBeNull()
    expect(server.seen).toHaveLength(1)
    await room.whenSynced()
  })

  it('close code 4500 "board-open-failed" keeps retrying on the back-off, and a sync clears it', async () => {
    const server = await startWireServer(['board-open-failed', 'board-open-failed', 'sync'])
    servers.push(server)
    const room = makeRoom()
    const reconnects = recordReconnects(() => room)
    const states: [boolean, boolean][] = []
    room.connect(server.url)
    room.provider!.on('connection-close', () => states.push([room.network.boardOpenFailed, room.network.lost]))
    await room.whenSynced()
    expect(states).toEqual([[true, false], [true, false]])
    expect(reconnects.delays).toEqual([200, 400])
    expect(room.network).toMatchObject({ boardOpenFailed: false, lost: false, synced: true, status: 'connected' })
  })

  it('a drop without a close frame is lost until the next sync, and a sync resets the back-off', async () => {
    const server = await startWireServer(['drop', 'drop', 'sync', 'sync'])
    servers.push(server)
    const room = makeRoom()
    const reconnects = recordReconnects(() => room)
    const lostOnClose: boolean[] = []
    room.connect(server.url)
    room.provider!.on('connection-close', () => lostOnClose.push(room.network.lost))
    await room.whenSynced()
    expect(reconnects.delays).toEqual([200, 400])
    expect(room.network.lost).toBe(false)
    server.dropAll()
    await until(room, () => room.network.lost, 'connection-close')
    expect(room.network).toMatchObject({ lost: true, synced: false, status: 'disconnected' })
    await room.whenSynced()
    expect(reconnects.delays).toEqual([200, 400, 200])
    expect(lostOnClose).toEqual([true, true, true])
    expect(room.network.lost).toBe(false)
  })

  it('against a closed port the delays are 200, 400, 800, 1600, then 2500 ms', async () => {
    const port = await closedPort()
    const room = makeRoom(indexRoomName('abc'), false)
    const reconnects = recordReconnects(() => room)
    room.connect(`ws://127.0.0.1:${port}`)
    await reconnects.ran(7)
    expect(reconnects.delays.slice(0, 7)).toEqual([200, 400, 800, 1600, 2500, 2500, 2500])
    expect(room.network).toMatchObject({ status: 'connecting', lost: true, synced: false, officeClosed: false })
  })

  it('a socket that hears nothing for more than 30 s is closed as a drop and dialled again', async () => {
    const server = await startWireServer(['silent', 'sync'])
    servers.push(server)
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    try {
      const room = makeRoom()
      room.connect(server.url)
      await until(room, () => room.network.status === 'connected', 'status')
      // the provider reads the clock through a reference taken at load, so age the last message
      const provider = room.provider!
      provider.wsLastMessageReceived = Date.now() - 29_000
      vi.advanceTimersByTime(3_000)
      expect(room.network.lost).toBe(false)
      provider.wsLastMessageReceived = Date.now() - 30_500
      vi.advanceTimersByTime(3_000)
      expect(room.network).toMatchObject({ lost: true, status: 'disconnected' })
      await room.whenSynced()
      expect(server.seen).toHaveLength(2)
    } finally {
      vi.useRealTimers()
    }
  })

  it('sends sync step 1 again every 30 s while open', async () => {
    const server = await startWireServer(['sync'])
    servers.push(server)
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] })
    try {
      const room = makeRoom()
      room.connect(server.url)
      await room.whenSynced()
      const isStep1 = (m: Uint8Array) => messageType(m).join() === '0,0'
      expect(server.seen[0]!.messages.filter(isStep1)).toHaveLength(1)
      const resync = server.nextMessage(isStep1)
      vi.advanceTimersByTime(29_999)
      expect(server.seen[0]!.messages.filter(isStep1)).toHaveLength(1)
      vi.advanceTimersByTime(1)
      await resync
      expect(server.seen[0]!.messages.filter(isStep1)).toHaveLength(2)
    } finally {
      vi.useRealTimers()
    }
  })

  it('redial drops the socket and dials again at once', async () => {
    const server = await startWireServer(['sync'])
    servers.push(server)
    const room = makeRoom(indexRoomName('abc'), false)
    room.connect(server.url)
    await room.whenSynced()
    room.redial()
    expect(room.network.status).toBe('connecting')
    await room.whenSynced()
    await server.connections(2)
    expect(server.seen.map((s) => s.path)).toEqual(['/office:abc/index', '/office:abc/index'])
  })

  it('a room without a provider is synced at once, and destroy releases waiters', async () => {
    const room = makeRoom()
    await room.whenSynced()
    const port = await closedPort()
    room.connect(`ws://127.0.0.1:${port}`)
    const waiting = room.whenSynced()
    room.destroy()
    await waiting
    expect(room.document.isDestroyed ?? true).toBeTruthy()
  })
})

