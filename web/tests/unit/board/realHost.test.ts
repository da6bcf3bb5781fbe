import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { watch } from 'vue'
import { setOfficeScope } from '~/lib/officeScope'
import { makeSessionSafe } from '~/lib/session'
import { BOARD_DID_NOT_OPEN, useCrdtBoardStore } from '~/stores/crdtBoard'
import { useCrdtSessionStore } from '~/stores/crdtSession'
import { useHostSessionStore } from '~/stores/hostSession'
import { installMemoryStorage } from '../memoryStorage'
import { hostBuilt, startHost, type Ready } from '../../wire/realHost'
import { WebSocket } from '../../wire/wireServer'

// Two people's board stores on one board of the real host program: the case-file list is read
// over its HTTP API and the board syncs through its board server.

let host: Awaited<ReturnType<typeof startHost>> | null = null
let ready: Ready
const pinias: Pinia[] = []

beforeAll(async () => {
  if (!hostBuilt) return
  ;(globalThis as { WebSocket?: unknown }).WebSocket ??= WebSocket
  installMemoryStorage()
  host = await startHost()
  ready = host.ready
}, 60_000)

afterAll(async () => {
  for (const pinia of pinias.splice(0)) {
    setActivePinia(pinia)
    useCrdtSessionStore().destroy()
  }
  await host?.stop()
})

function page() {
  const pinia = createPinia()
  pinias.push(pinia)
  setActivePinia(pinia)
  const hostSession = useHostSessionStore()
  hostSession.session = makeSessionSafe({ ...ready, localIps: [] })
  hostSession.status = 'ready'
  setOfficeScope(ready.officeId)
  return { pinia, board: useCrdtBoardStore() }
}

function until(test: () => boolean) {
  return new Promise<void>((resolve) => {
    const stop = watch(test, (ok) => {
      if (ok) {
        queueMicrotask(() => stop())
        resolve()
      }
    }, { immediate: true, flush: 'sync' })
  })
}

describe.skipIf(!hostBuilt)('board stores against vantry-server', () => {
  it('two people see each other\'s cards and threads; undo restores a deletion for both and spares the other\'s edits', async () => {
    const a = page()
    const b = page()
    setActivePinia(a.pinia)
    expect(await a.board.openBoard('default')).toBe(true)
    setActivePinia(b.pinia)
    expect(await b.board.openBoard('default')).toBe(true)
    expect(a.board.objectsById['folder-default']).toMatchObject({ name: 'Default', color: '#f5d76e' })
    await until(() => b.board.objects.length === 1)

    setActivePinia(a.pinia)
    const note = a.board.placeObject({ type: 'text', x: 209, y: 89 })
    const list = a.board.placeObject({ type: 'todo', x: 600, y: 90 })
    const thread = a.board.createConnection(note, `${note}-pin-top-right`, list, `${list}-pin-top-left`, 'twine')!
    a.board.stopCapturing()
    await until(() => !!b.board.connectionsById[thread] && !!b.board.objectsById[list])
    expect(b.board.objectsById[note]).toMatchObject({ x: 200, y: 80 })

    setActivePinia(b.pinia)
    b.board.updateObject(list, { heading: 'Jobs' })
    await until(() => a.board.objectsById[list]?.heading === 'Jobs')

    setActivePinia(a.pinia)
    a.board.deleteObject(note)
    await until(() => !b.board.objectsById[note] && !b.board.connectionsById[thread])
    a.board.undo()
    await until(() => !!b.board.objectsById[note] && !!b.board.connectionsById[thread])
    expect(b.board.orderedObjects.map((o) => o.id)).toEqual(['folder-default', note, list])
    expect(a.board.objectsById[list]?.heading).toBe('Jobs')
  })

  it('a board the case-file list does not hold ends with the failure text and writes nothing', async () => {
    const c = page()
    expect(await c.board.openBoard('nosuchfolder')).toBe(false)
    expect(c.board.runtimeError).toBe(BOARD_DID_NOT_OPEN)
    expect(useCrdtSessionStore().document!.store.clients.size).toBe(0)
  })
})
