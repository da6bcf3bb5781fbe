import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import * as Y from 'yjs'
import type { Folder } from '~/lib/api'
import { setOfficeScope } from '~/lib/officeScope'
import { makeSessionSafe } from '~/lib/session'
import { nextTick } from 'vue'
import { useCanvasStore } from '~/stores/canvas'
import { useCardIndexStore } from '~/stores/cardIndex'
import { BOARD_DID_NOT_OPEN, BOARD_NOT_INITIALIZED, SESSION_NOT_READY, useCrdtBoardStore } from '~/stores/crdtBoard'
import { useCrdtSessionStore } from '~/stores/crdtSession'
import { useHostSessionStore } from '~/stores/hostSession'
import { installMemoryStorage } from '../memoryStorage'

// The board stores in Node: a host session without a board server, so the room stays offline
// and its first sync counts as done at once.

const folder = (id: string, name = 'Tenants', color = '#336699'): Folder => ({ id, name, color, createdAt: 1, archived: false, isTemplate: false })

function page(list: () => Promise<Folder[]>) {
  setActivePinia(createPinia())
  const hostSession = useHostSessionStore()
  hostSession.session = makeSessionSafe({ wsUrl: '', wsPort: 1, httpPort: 1, officeId: 'off1', officeName: 'Office', localIps: [] })
  hostSession.status = 'ready'
  hostSession.folders.list = list
  setOfficeScope('off1')
  return { hostSession, board: useCrdtBoardStore(), session: useCrdtSessionStore(), canvas: useCanvasStore() }
}

const roomUpdates = (doc: Y.Doc | null) => (doc ? Y.encodeStateAsUpdate(doc).length : 0)

beforeEach(() => {
  installMemoryStorage()
  setOfficeScope(null)
})

describe('the board store', () => {
  it('fails before the session is ready and before initialize', () => {
    const { board } = page(async () => [])
    expect(() => board.initialize()).toThrow(SESSION_NOT_READY)
    expect(() => board.createObject({ type: 'text' })).toThrow(BOARD_NOT_INITIALIZED)
    expect(() => board.undo()).toThrow(BOARD_NOT_INITIALIZED)
  })

  it('opening a listed board makes its folder card, once, outside undo', async () => {
    const { board, session } = page(async () => [folder('f1'), folder('f2', 'Other')])
    expect(await board.openBoard('f1')).toBe(true)
    expect(board.runtimeStatus).toBe('ready')
    expect(board.objectsById['folder-f1']).toMatchObject({ type: 'folder', folderId: 'f1', name: 'Tenants', color: '#336699', x: 120, y: 360, width: 280, height: 190, rotation: 0 })
    expect(board.caseFiles?.map((f) => f.id)).toEqual(['f1', 'f2'])
    expect(board.canUndo).toBe(false)
    const size = roomUpdates(session.document)
    expect(await board.openBoard('f1')).toBe(true)
    expect(roomUpdates(session.document)).toBe(size)
  })

  it('a board the list does not hold ends the opening with the failure text and writes nothing', async () => {
    const { board, session } = page(async () => [folder('other')])
    expect(await board.openBoard('f1')).toBe(false)
    expect(board.runtimeStatus).toBe('error')
    expect(board.runtimeError).toBe(BOARD_DID_NOT_OPEN)
    expect(session.document!.getMap('objects').size).toBe(0)
    expect(Y.encodeStateVector(session.document!)).toEqual(Y.encodeStateVector(new Y.Doc()))
  })

  it('a failed list read shows its own text', async () => {
    const { board } = page(async () => {
      throw new Error('[GET] "http://h/api/folders": 500')
    })
    expect(await board.openBoard('f1')).toBe(false)
    expect(board.runtimeError).toBe('[GET] "http://h/api/folders": 500')
  })

  it('a renamed case file updates the folder card the next time the board opens', async () => {
    let name = 'Tenants'
    const { board } = page(async () => [folder('f1', name)])
    await board.openBoard('f1')
    board.updateObject('folder-f1', { x: 999 })
    name = 'Tenants union'
    await board.openBoard('f1')
    expect(board.objectsById['folder-f1']).toMatchObject({ name: 'Tenants union', x: 120 })
  })

  it('a deleted folder card is made again on opening', async () => {
    const { board } = page(async () => [folder('f1')])
    await board.openBoard('f1')
    board.deleteObject('folder-f1')
    expect(board.objectsById['folder-f1']).toBeUndefined()
    await board.openBoard('f1')
    expect(board.objectsById['folder-f1']).toBeDefined()
  })

  it('a newer opening wins quietly', async () => {
    const { board } = page(async () => [folder('f1'), folder('f2')])
    const first = board.openBoard('f1')
    const second = board.openBoard('f2')
    expect(await first).toBe(false)
    expect(await second).toBe(true)
    expect(board.boardId).toBe('f2')
    expect(board.objectsById['folder-f1']).toBeUndefined()
    expect(board.runtimeStatus).toBe('ready')
  })

  it('switching boards unbinds the old document; leaving disconnects and ends the opening', async () => {
    const { board, session } = page(async () => [folder('f1'), folder('f2')])
    await board.openBoard('f1')
    const old = session.document!
    board.createObject({ type: 'label', id: 'l1' })
    await board.openBoard('f2')
    expect(board.boardId).toBe('f2')
    expect(board.objects.map((o) => o.id)).toEqual(['folder-f2'])
    expect(board.canUndo).toBe(false)
    old.getMap('objects').delete('l1')
    expect(board.objects).toHaveLength(1)
    board.leaveBoard()
    expect(board.runtimeStatus).toBe('idle')
    expect(board.boardId).toBe('f2')
  })

  it('renaming the case file changes the list first, then the folder card, outside undo', async () => {
    const { board, hostSession } = page(async () => [folder('f1')])
    const calls: string[] = []
    hostSession.folders.patch = async (id, patch) => {
      calls.push(`${id}:${patch.name}`)
      return folder(id, `${patch.name}`)
    }
    await board.openBoard('f1')
    await board.renameCaseFile('Tenants union')
    expect(calls).toEqual(['f1:Tenants union'])
    expect(board.caseFiles?.[0]?.name).toBe('Tenants union')
    expect(board.objectsById['folder-f1']?.name).toBe('Tenants union')
    expect(board.canUndo).toBe(false)
  })

  it('mirrors edits, undoes a deletion with its threads, and ticks by name', async () => {
    const { board, session } = page(async () => [folder('f1')])
    await board.openBoard('f1')
    const a = board.createObject({ type: 'todo', x: 0, y: 0 })
    const b = board.createObject({ type: 'text' })
    expect(board.justPlaced.has(a)).toBe(true)
    expect(board.createConnection(a, `${a}-pin-top-left`, b, `${b}-pin-top-left`)).not.toBeNull()
    expect(board.createConnection(a, `${a}-pin-top-left`, a, `${a}-pin-top-right`)).toBeNull()
    board.stopCapturing()
    board.deleteObject(a)
    expect(board.connections).toHaveLength(0)
    board.undo()
    expect(board.objectsById[a]).toBeDefined()
    expect(board.connections).toHaveLength(1)
    expect(board.orderedObjects.map((o) => o.id)).toEqual(['folder-f1', a, b])
    expect(board.canUndo).toBe(true)

    board.addTodoItem(a, '  Flyers ')
    board.addTodoItem(a, '   ')
    const [itemId] = Object.keys(board.objectsById[a]!.items as object)
    session.setIdentity({ userId: 'u1', userName: 'User_x1y2', color: '#112233' })
    board.tickTodoItem(a, itemId!)
    expect((board.objectsById[a]!.items as Record<string, unknown>)[itemId!]).toEqual({ id: itemId, text: 'Flyers', done: true, createdAt: expect.any(Number) })
    board.tickTodoItem(a, itemId!)
    session.setIdentity({ userId: 'u1', userName: 'Ana', color: '#112233' })
    board.tickTodoItem(a, itemId!)
    expect((board.objectsById[a]!.items as Record<string, { checkedBy?: string }>)[itemId!]!.checkedBy).toBe('Ana')
    board.tickTodoItem(a, itemId!)
    expect((board.objectsById[a]!.items as Record<string, object>)[itemId!]).not.toHaveProperty('checkedBy')
    board.commitTodoHeading(a, '   ')
    expect(board.objectsById[a]!.heading).toBe('To-Do')
    expect(board.summary?.counts).toBe('1 note · 1 list')
    expect(board.summary?.threads).toBe('1 thread')
  })

  it('searches card texts and note bodies', async () => {
    const { board } = page(async () => [folder('f1')])
    await board.openBoard('f1')
    const label = board.createObject({ type: 'label', content: 'Rent strike committee' })
    const note = board.createObject({ type: 'text' })
    const p = new Y.XmlElement('paragraph')
    p.insert(0, [new Y.XmlText('Meeting at the laundromat')])
    board.getNoteFragment(note).insert(0, [p])
    board.setSearchQuery('laundromat')
    expect([...board.searchMatches]).toEqual([note])
    board.setSearchQuery('strike')
    expect([...board.searchMatches]).toEqual([label])
    board.setSearchQuery('')
    expect(board.searchMatches.size).toBe(0)
  })

  it('while a query stands, the matches follow changes 120 ms later', async () => {
    const { board } = page(async () => [folder('f1')])
    await board.openBoard('f1')
    vi.useFakeTimers()
    try {
      board.setSearchQuery('petition')
      expect(board.searchMatches.size).toBe(0)
      const id = board.createObject({ type: 'label', content: 'Petition drive' })
      board.updateObject(id, { x: 20 })
      vi.advanceTimersByTime(119)
      expect(board.searchMatches.size).toBe(0)
      vi.advanceTimersByTime(1)
      expect([...board.searchMatches]).toEqual([id])
    } finally {
      vi.useRealTimers()
    }
  })
})

describe('contact cards on the board', () => {
  it('follow a rename in the index while it is synced, outside undo; a deleted index card keeps the stored values', async () => {
    const { board } = page(async () => [folder('f1')])
    await board.openBoard('f1')
    const index = useCardIndexStore()
    const card = { id: 'c1', name: 'Ana', role: 'Chair', photoPath: '', org: '', dept: '', note: '', lines: [], createdAt: 1, updatedAt: 1 }
    index.cards = { c1: card }
    const id = board.createObject({ type: 'contactCard', contactId: 'c1', name: 'Ana', role: 'Chair', photoPath: '' })
    board.stopCapturing()
    index.cards = { c1: { ...card, name: 'Ana Lima' } }
    await nextTick()
    expect(board.objectsById[id]!.name).toBe('Ana')
    index.network.synced = true
    await nextTick()
    expect(board.objectsById[id]).toMatchObject({ name: 'Ana Lima', role: 'Chair' })
    board.undo()
    expect(board.objectsById[id]).toBeUndefined()
    board.redo()
    index.cards = {}
    await nextTick()
    expect(board.objectsById[id]!.name).toBe('Ana Lima')
  })
})

describe('the canvas store', () => {
  it('keeps the camera above the top and the folder card out of the selection', () => {
    const { canvas } = page(async () => [])
    canvas.setViewport({ x: -50, y: -20, zoom: 2 })
    expect(canvas.viewport).toEqual({ x: -50, y: 0, zoom: 2 })
    canvas.setViewport({ x: Number.NaN, y: 10, zoom: 0 })
    expect(canvas.viewport).toEqual({ x: -50, y: 10, zoom: 2 })
    canvas.setSelection(['a', 'folder-f1', 'b', 'a'])
    expect(canvas.selectedObjects).toEqual(['a', 'b'])
    canvas.toggleSelection('a')
    expect(canvas.selectedObjects).toEqual(['b'])
    canvas.holdCamera('pan')
    canvas.holdCamera('pan')
    canvas.holdCamera('wheel')
    expect(canvas.gestureActive).toBe(true)
    canvas.releaseCamera('pan')
    canvas.releaseCamera('wheel')
    expect(canvas.gestureActive).toBe(false)
  })
})
