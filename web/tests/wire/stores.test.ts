import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { watch } from 'vue'
import * as Y from 'yjs'
import { createCardIn } from '~/lib/indexDoc'
import { setOfficeScope } from '~/lib/officeScope'
import { makeSessionSafe } from '~/lib/session'
import { useCardIndexStore } from '~/stores/cardIndex'
import { useCrdtSessionStore } from '~/stores/crdtSession'
import { useHostSessionStore } from '~/stores/hostSession'
import { useIdentityStore } from '~/stores/identity'
import { installMemoryStorage, type MemoryStorage } from '../unit/memoryStorage'
import { hostBuilt, startHost } from './realHost'
import { WebSocket, startWireServer } from './wireServer'

// The stores the pages use, driven in Node against a small board server and the real host.

beforeAll(() => {
  ;(globalThis as { WebSocket?: unknown }).WebSocket ??= WebSocket
})

let storage: MemoryStorage
const pinias: Pinia[] = []
const cleanups: (() => unknown)[] = []

/** One person's page: its own stores, with the session facts of the given host. */
function page(officeId: string, wsUrl: string) {
  const pinia = createPinia()
  pinias.push(pinia)
  setActivePinia(pinia)
  const hostSession = useHostSessionStore()
  hostSession.session = makeSessionSafe({ wsUrl, wsPort: 1, httpPort: 1, officeId, officeName: 'Tenants', localIps: [] })
  hostSession.status = 'ready'
  setOfficeScope(officeId)
  return { pinia, hostSession, index: useCardIndexStore(), board: useCrdtSessionStore(), identity: useIdentityStore() }
}

/** Waits until a reactive test holds (the test's own time limit bounds it). */
function until(test: () => boolean, _what: string) {
  return new Promise<void>((resolve) => {
    let stop: (() => void) | null = null
    let done = false
    stop = watch(test, (ok) => {
      if (!ok || done) return
      done = true
      stop?.()
      resolve()
    }, { immediate: true, flush: 'sync' })
    if (done) stop()
  })
}

beforeEach(() => {
  storage = installMemoryStorage()
  setOfficeScope(null)
})

afterEach(async () => {
  for (const pinia of pinias.splice(0)) {
    setActivePinia(pinia)
    const index = useCardIndexStore()
    while (index.refCount > 0) index.release()
    useCrdtSessionStore().destroy()
  }
  for (const c of cleanups.splice(0)) await c()
})

describe('the index store', () => {
  it('holds one room for all its users, syncs, and writes only after the identity exists', async () => {
    const server = await startWireServer(['sync'])
    cleanups.push(() => server.close())
    const { index } = page('abc', server.url)
    expect(index.status).toBe('idle')
    const first = index.connect()
    const second = index.connect()
    await Promise.all([first, second])
    expect(index.refCount).toBe(2)
    await index.whenSynced()
    await until(() => index.canWrite, 'a writable index')
    expect(server.seen.map((s) => s.path)).toEqual(['/office:abc/index'])
    expect(index.status).toBe('connected')

    expect(storage.getItem('vantry.identity.abc')).toBeNull()
    const id = await index.createCard({ name: '  Bea ', role: ' Chair ' })
    expect(id).toMatch(/^[0-9a-f-]{36}$/)
    expect(JSON.parse(storage.getItem('vantry.identity.abc')!).userId).toBeTruthy()
    expect(await index.createCard({ name: '   ' })).toBeNull()
    await index.createCard({ name: 'ana' })
    await until(() => index.cardCount === 2, 'two cards in the mirror')
    expect(index.orderedCards.map((c) => c.name)).toEqual(['ana', 'Bea'])
    expect(index.cards[id!]).toMatchObject({ name: 'Bea', role: 'Chair' })
    expect(index.findByName(' BEA ')?.id).toBe(id)

    await index.setLine(id!, { id: 'l1', kind: 'email', value: 'bea@example.org', createdAt: 1 })
    await until(() => index.cards[id!]!.lines.length === 1, 'the new line')
    await index.deleteLine(id!, 'l1')
    await until(() => index.cards[id!]!.lines.length === 0, 'the line removed')

    // a change made elsewhere reaches the mirror
    if (server.doc.getMap('cards').size !== 2) {
      await new Promise<void>((ok) => server.doc.on('update', () => server.doc.getMap('cards').size === 2 && ok()))
    }
    server.doc.getMap('cards').delete(id!)
    index.redial()
    await until(() => index.cards[id!] === undefined, 'the remote deletion')

    index.release()
    expect(index.status).not.toBe('idle')
    index.release()
    expect(index.status).toBe('idle')
    expect(index.cardCount).toBe(0)
    expect(await index.createCard({ name: 'Nobody' })).toBeNull()
  })

  it('card ids such as __proto__ and constructor are ordinary cards of the mirror', async () => {
    const server = await startWireServer(['sync'])
    cleanups.push(() => server.close())
    const remote = new Y.Doc()
    const hostile = ['__proto__', 'constructor', 'toString', 'hasOwnProperty']
    for (const id of [...hostile, 'plain']) createCardIn(remote, id, { name: `Card ${id}` }, 1)
    Y.applyUpdate(server.doc, Y.encodeStateAsUpdate(remote))
    const { index } = page('abc', server.url)
    await index.connect()
    await until(() => index.synced && index.cardCount === 5, 'five cards')
    expect(index.orderedCards.map((c) => c.id).sort()).toEqual([...hostile, 'plain'].sort())
    for (const id of hostile) expect(index.cards[id]).toMatchObject({ id, name: `Card ${id}` })
    expect(index.cards['valueOf']).toBeUndefined()
    expect(index.cards['name']).toBeUndefined()

    // changes and deletions arriving later go through the same mirror
    server.doc.getMap('cards').delete('constructor')
    server.doc.getMap('cards').delete('__proto__')
    ;(server.doc.getMap('cards').get('toString') as Y.Map<unknown>).set('role', 'Treasurer')
    index.redial()
    await until(() => index.cardCount === 3 && index.cards['toString']?.role === 'Treasurer', 'the remote changes')
    expect(index.cards['constructor']).toBeUndefined()
    expect(index.cards['__proto__']).toBeUndefined()
    expect(index.orderedCards.map((c) => c.name)).toEqual(['Card hasOwnProperty', 'Card plain', 'Card toString'])
    expect(index.findByName('card __proto__')).toBeNull()
  })

  it('without a board server address it is disconnected and unreachable', async () => {
    const { index } = page('abc', '')
    await index.connect()
    expect(index.status).toBe('disconnected')
    expect(index.isUnreachable).toBe(true)
    expect(index.canWrite).toBe(false)
  })

  it('started while the host was away, it opens the office\'s room once the health check finds the host', async () => {
    const server = await startWireServer(['sync'])
    cleanups.push(() => server.close())
    let up = false
    vi.stubGlobal('fetch', async (url: string) => {
      if (!up || url !== '/api/session') throw new TypeError('fetch failed')
      const body = { wsUrl: server.url, wsPort: 1, httpPort: 1, officeId: 'abc', officeName: 'Tenants', localIps: [] }
      return new Response(JSON.stringify(body), { status: 200 })
    })
    cleanups.push(() => vi.unstubAllGlobals())
    const pinia = createPinia()
    pinias.push(pinia)
    setActivePinia(pinia)
    const hostSession = useHostSessionStore()
    const index = useCardIndexStore()
    // the session reads give up on their own schedule; no need to wait it out
    vi.useFakeTimers()
    try {
      const connecting = index.connect()
      await vi.runAllTimersAsync()
      await connecting
    } finally {
      vi.useRealTimers()
    }
    expect(hostSession.status).toBe('error')
    expect(index.status).toBe('disconnected')
    expect(await hostSession.checkHealth()).toEqual({ healthy: false, sessionArrived: false })

    up = true
    expect(await hostSession.checkHealth()).toEqual({ healthy: true, sessionArrived: true })
    index.redial()
    await until(() => index.canWrite, 'a writable index')
    expect(server.seen.map((c) => c.path)).toEqual(['/office:abc/index'])
    expect(await index.createCard({ name: 'Bea' })).toBeTruthy()
    expect(storage.getItem('vantry.identity.abc')).not.toBeNull()
  })

  it('an index of another office reads as closed and unreachable', async () => {
    const server = await startWireServer(['office-closed'])
    cleanups.push(() => server.close())
    const { index } = page('abc', server.url)
    await index.connect()
    await index.whenSynced()
    await until(() => index.status === 'closed', 'the closed status')
    expect(index.isUnreachable).toBe(true)
  })
})

describe('the board session store', () => {
  it('an opening whose office closed stops before the board is ready', async () => {
    const server = await startWireServer(['office-closed'])
    cleanups.push(() => server.close())
    const { board } = page('abc', server.url)
    expect(await board.open('f00')).toBe(false)
    expect(board.network.officeClosed).toBe(true)
    expect(server.seen.map((s) => s.path)).toEqual(['/office:abc/board:f00'])
  })

  it('opening the same board again keeps its room; another board replaces it; a newer opening wins', async () => {
    const server = await startWireServer(['sync'])
    cleanups.push(() => server.close())
    const { board } = page('abc', server.url)
    expect(await board.open('f00')).toBe(true)
    const doc = board.document
    expect(await board.open('f00')).toBe(true)
    expect(board.document).toBe(doc)
    expect(server.seen).toHaveLength(1)
    const older = board.open('f01')
    const newer = board.open('f02')
    expect(await older).toBe(false)
    expect(await newer).toBe(true)
    expect(board.boardId).toBe('f02')
    expect(board.document).not.toBe(doc)
    expect(doc!.isDestroyed).toBe(true)
  })

  it('without a board server address the opening ends at once, unconnected', async () => {
    const { board } = page('abc', '')
    expect(await board.open('f00')).toBe(true)
    expect(board.network.status).toBe('disconnected')
  })
})

describe.skipIf(!hostBuilt)('the board session store against vantry-server', () => {
  let host: Awaited<ReturnType<typeof startHost>>
  beforeAll(async () => {
    host = await startHost()
  }, 60_000)
  afterAll(() => host.stop())

  it('two people on one board see each other, their pointers and views, and not themselves', async () => {
    const { officeId, wsUrl } = host.ready
    const ana = page(officeId, wsUrl)
    await ana.identity.save({ name: 'Ana' })
    expect(await ana.board.open('default')).toBe(true)
    expect(ana.board.name).toBe(`office:${officeId}/board:default`)
    expect(ana.board.network).toMatchObject({ status: 'connected', synced: true })

    // the second person is another browser: storage of its own
    const anaStorage = storage
    storage = installMemoryStorage()
    const bea = page(officeId, wsUrl)
    await bea.identity.save({ name: 'Bea' })
    expect(await bea.board.open('default')).toBe(true)

    setActivePinia(ana.pinia)
    ana.board.setLocalPointer({ x: 10, y: 20 })
    ana.board.setLocalView({ x: 1, y: 2, zoom: 0.5 })
    await until(() => bea.board.remoteUsers.some((u) => u.pointer?.x === 10 && u.view?.zoom === 0.5), 'Ana seen by Bea')
    const seen = bea.board.remoteUsers.find((u) => u.name === 'Ana')!
    expect(seen).toMatchObject({ id: ana.identity.identity!.userId, color: ana.identity.identity!.color, pointer: { x: 10, y: 20 }, view: { x: 1, y: 2, zoom: 0.5 }, drag: null })
    await until(() => ana.board.remoteUsers.some((u) => u.name === 'Bea'), 'Bea seen by Ana')
    expect(ana.board.remoteUsers.every((u) => u.id !== ana.identity.identity!.userId)).toBe(true)

    // a renamed identity is published again
    setActivePinia(bea.pinia)
    await bea.identity.save({ name: 'Bea Lima' })
    await until(() => ana.board.remoteUsers.some((u) => u.name === 'Bea Lima'), 'the new name')

    // leaving the board takes the person off the others' list
    bea.board.disconnect()
    await until(() => !ana.board.remoteUsers.some((u) => u.name === 'Bea Lima'), 'Bea gone')
    void anaStorage
  })

  it('a board id that is not a case-file id fails to start', async () => {
    const { officeId, wsUrl } = host.ready
    const p = page(officeId, wsUrl)
    expect(await p.board.open('../index')).toBe(false)
    expect(p.board.status).toBe('error')
    expect(p.board.error).toBe('This board did not connect to the host.')
  })
})
