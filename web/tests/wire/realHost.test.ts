import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { createCardIn, readCardFrom } from '~/lib/indexDoc'
import { SyncRoom } from '~/lib/syncRoom'
import { hostBuilt, startHost, type Ready } from './realHost'
import { WebSocket } from './wireServer'

// The sync room against the real host program.

let host: Awaited<ReturnType<typeof startHost>> | null = null
let ready: Ready
const rooms: SyncRoom[] = []

beforeAll(async () => {
  if (!hostBuilt) return
  ;(globalThis as { WebSocket?: unknown }).WebSocket ??= WebSocket
  host = await startHost()
  ready = host.ready
}, 60_000)

afterAll(async () => {
  for (const room of rooms.splice(0)) room.destroy()
  await host?.stop()
})

function room(name: string, withAwareness = false, WebSocketImpl: unknown = WebSocket) {
  const r = new SyncRoom(name, { withAwareness, WebSocketImpl: WebSocketImpl as typeof globalThis.WebSocket })
  rooms.push(r)
  return r
}

afterEach(() => {
  vi.restoreAllMocks()
})

/** Runs the provider's scheduled reconnects at once; resolves `ran()` once one has run. */
function runReconnectsAtOnce(r: () => SyncRoom) {
  const realSetTimeout = globalThis.setTimeout
  let ran = 0
  let waiting: (() => void) | null = null
  vi.spyOn(globalThis, 'setTimeout').mockImplementation(((fn: (...a: unknown[]) => void, ms?: number, ...args: unknown[]) => {
    const current = r().provider
    if (!current || args[0] !== current) return realSetTimeout(fn, ms, ...args)
    return realSetTimeout(() => {
      fn(...args)
      ran++
      waiting?.()
    }, 0)
  }) as typeof setTimeout)
  return { ran: () => new Promise<void>((ok) => (ran > 0 ? ok() : (waiting = ok))) }
}

describe.skipIf(!hostBuilt)('sync room against vantry-server', () => {
  it('two rooms of the index sync a card through the host', async () => {
    const name = `office:${ready.officeId}/index`
    const a = room(name)
    const b = room(name)
    a.connect(ready.wsUrl)
    b.connect(`${ready.wsUrl}/`)
    await Promise.all([a.whenSynced(), b.whenSynced()])
    const arrived = new Promise<void>((ok) => b.document.on('update', () => readCardFrom(b.document, 'c1') && ok()))
    createCardIn(a.document, 'c1', { name: 'Ana', role: 'Chair' })
    await arrived
    expect(readCardFrom(b.document, 'c1')).toMatchObject({ name: 'Ana', role: 'Chair' })
    expect(a.network).toMatchObject({ status: 'connected', synced: true, url: ready.wsUrl })
  })

  it('a room of another office is closed with 4401 "office-closed", every time, and never dialled again', async () => {
    for (let attempt = 0; attempt < 8; attempt++) {
      let dialled = 0
      class CountingSocket extends WebSocket {
        constructor(...args: ConstructorParameters<typeof WebSocket>) {
          super(...args)
          dialled++
        }
      }
      const r = room('office:0ther0ffice/index', attempt % 2 === 1, CountingSocket)
      const reconnects = runReconnectsAtOnce(() => r)
      const closes: { code?: number; reason?: string }[] = []
      r.connect(ready.wsUrl)
      const provider = r.provider!
      provider.on('connection-close', (e) => closes.push({ code: e?.code, reason: e?.reason }))
      const closed = new Promise<{ code: number; reason: string }>((ok) => provider.on('closed', (e) => ok(e)))
      const synced = r.whenSynced()
      expect(await closed).toEqual({ code: 4401, reason: 'office-closed' })
      await synced
      expect(closes).toEqual([{ code: 4401, reason: 'office-closed' }])
      expect(r.network).toMatchObject({ officeClosed: true, lost: false, boardOpenFailed: false, synced: false })
      // the reconnect the provider had scheduled has run, and it dialled nothing; nor does a redial
      await reconnects.ran()
      r.redial()
      expect(provider.ws).toBeNull()
      expect(dialled).toBe(1)
      vi.restoreAllMocks()
    }
  })
})
