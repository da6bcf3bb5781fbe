import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { createCardIn, readCardFrom } from '~/lib/indexDoc'
import { SyncRoom } from '~/lib/syncRoom'
import { hostBuilt, startHost, type Ready } from './realHost'
import { WebSocket } from './wireServer'

// The sync room against the real host program. (Its 4401 close is tested against the small server
// in syncRoom.test.ts: today the host may reset a socket that already sent its first message, which
// a client sees as 1006 before the 4401 arrives.)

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

function room(name: string, withAwareness = false) {
  const r = new SyncRoom(name, { withAwareness, WebSocketImpl: WebSocket as unknown as typeof globalThis.WebSocket })
  rooms.push(r)
  return r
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
})
