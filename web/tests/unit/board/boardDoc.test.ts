import { describe, expect, it } from 'vitest'
import * as Y from 'yjs'
import { BoardDoc } from '~/lib/board/boardDoc'
import { noteFragmentName } from '~/lib/board/kinds/text'
import { makeBoard, putRaw } from './fixtures'

const ids = (b: BoardDoc) => b.orderedObjects().map((o) => o.id)

describe('creating objects', () => {
  it('stores the record under its id, appends to zOrder and makes a note fragment', () => {
    const { doc, board } = makeBoard()
    const id = board.createObject({ type: 'text', x: 40, y: 60 })
    expect(id).toBe('id-1')
    expect(board.objects.get(id)).toMatchObject({ type: 'text', x: 40, y: 60, zIndex: 0 })
    expect(doc.getArray('zOrder').toArray()).toEqual([id])
    expect(doc.share.has(noteFragmentName(id))).toBe(true)
    board.createObject({ type: 'label', id: 'given' })
    expect(board.objects.get('given')?.zIndex).toBe(1)
    expect(board.zOrder).toEqual([id, 'given'])
  })

  it('an id already in zOrder is not appended twice', () => {
    const { doc, board } = makeBoard()
    doc.getArray('zOrder').push(['x'])
    board.createObject({ type: 'label', id: 'x' })
    expect(doc.getArray('zOrder').toArray()).toEqual(['x'])
  })

  it('calls the add listeners once per added key, also for remote adds', () => {
    const { doc, board } = makeBoard()
    const seen: [string, boolean][] = []
    board.onObjectAdd((id, txn) => seen.push([id, txn.local]))
    board.createObject({ type: 'text', id: 'a' })
    const peer = new Y.Doc()
    peer.getMap('objects').set('b', new Y.Map())
    Y.applyUpdate(doc, Y.encodeStateAsUpdate(peer))
    board.updateObject('a', { x: 20 })
    expect(seen).toEqual([['a', true], ['b', false]])
  })
})

describe('patching', () => {
  it('a patch that changes nothing writes nothing and keeps updatedAt', () => {
    const { board, clock, updates } = makeBoard()
    const id = board.createObject({ type: 'text', x: 20 })
    const before = updates()
    clock.set(9000)
    board.updateObject(id, { x: 20, createdAt: 1, type: 'label' })
    board.updateObjects([[id, { x: 20 }], ['missing', { x: 1 }]])
    board.updateObject('missing', { x: 5 })
    expect(updates()).toBe(before)
    expect(board.objects.get(id)?.updatedAt).toEqual(new Date(1000))
    board.updateObject(id, { x: 40 })
    expect(updates()).toBe(before + 1)
    expect(board.objects.get(id)).toMatchObject({ x: 40, updatedAt: new Date(9000), type: 'text' })
  })

  it('updateObjects writes every patch in one transaction', () => {
    const { board, updates } = makeBoard()
    board.createObject({ type: 'text', id: 'a' })
    board.createObject({ type: 'text', id: 'b' })
    const before = updates()
    board.updateObjects([['a', { x: 100 }], ['b', { y: 100 }]])
    expect(updates()).toBe(before + 1)
    expect([board.objects.get('a')?.x, board.objects.get('b')?.y]).toEqual([100, 100])
  })

  it('removing a to-do entry writes its key as null and the entry reads absent', () => {
    const { doc, board } = makeBoard()
    board.createObject({ type: 'todo', id: 't', items: { i1: { text: 'Flyers', done: false, createdAt: 1 } } })
    expect(Object.keys(board.objects.get('t')!.items as object)).toEqual(['i1'])
    board.updateObject('t', { items: {} })
    const record = doc.getMap('objects').get('t') as Y.Map<unknown>
    expect(record.has('item:i1')).toBe(true)
    expect(record.get('item:i1')).toBeNull()
    expect(board.objects.get('t')!.items).toEqual({})
  })
})

describe('stacking order', () => {
  it.each([
    ['duplicates count at their last place', [['a', 'text'], ['b', 'text']], ['a', 'b', 'a'], [], ['b', 'a']],
    ['objects missing from zOrder come after the listed ones', [['a', 'text'], ['b', 'text'], ['c', 'text']], ['c', 'a'], [], ['c', 'a', 'b']],
    ['ids without an object are skipped', [['a', 'text']], ['ghost', 'a'], [], ['a']],
    ['an empty zOrder orders by zIndex, ties in map order', [['a', 'text', 2], ['b', 'text', 1], ['c', 'text', 1]], [], [], ['b', 'c', 'a']],
    ['a pin map is drawn first wherever it is listed', [['a', 'text'], ['m', 'pinMap'], ['b', 'text']], ['a', 'b', 'm'], [], ['m', 'a', 'b']],
  ] as const)('%s', (_name, records, zOrder, _unused, expected) => {
    const { doc, board } = makeBoard()
    for (const [id, type, zIndex] of records as readonly (readonly [string, string, number?])[]) putRaw(doc, id, { type, zIndex: zIndex ?? 0 })
    doc.getArray('zOrder').push([...zOrder])
    expect(ids(board)).toEqual(expected)
    expect(board.zOrder).toEqual([...new Set([...zOrder].reverse())].reverse())
  })

  it('bringing the front card to the front writes nothing; undo does not move a card back', () => {
    const { doc, board, updates } = makeBoard()
    board.createObject({ type: 'text', id: 'a' })
    board.createObject({ type: 'text', id: 'b' })
    board.stopCapturing()
    const before = updates()
    board.bringObjectToFront('b')
    board.bringObjectToFront('nobody')
    expect(updates()).toBe(before)
    board.bringObjectToFront('a')
    expect(doc.getArray('zOrder').toArray()).toEqual(['b', 'a'])
    board.undo()
    // the undo step is the creation of both cards, which the z-order move does not join
    expect(board.objects.size).toBe(0)
    board.redo()
    expect(board.objects.size).toBe(2)
    board.createObject({ type: 'text', id: 'c' })
    board.stopCapturing()
    board.bringObjectToFront('a')
    board.undo()
    expect(board.objects.has('c')).toBe(false)
    expect(ids(board)).toEqual(['b', 'a'])
  })

  it('bringing a card listed twice to the front removes every occurrence', () => {
    const { doc, board } = makeBoard()
    putRaw(doc, 'a', { type: 'text' })
    putRaw(doc, 'b', { type: 'text' })
    doc.getArray('zOrder').push(['a', 'b', 'a', 'b'])
    board.bringObjectToFront('a')
    expect(doc.getArray('zOrder').toArray()).toEqual(['b', 'b', 'a'])
  })
})

describe('deleting and undo', () => {
  function boardWithThreads() {
    const f = makeBoard()
    const { board } = f
    for (const id of ['a', 'b', 'c']) board.createObject({ type: 'text', id })
    board.createConnection('a', 'a-pin-top-left', 'b', 'b-pin-top-left', 'red', 't1')
    board.createConnection('c', 'c-pin-top-right', 'a', 'a-pin-top-right', 'twine', 't2')
    board.createConnection('b', 'b-pin-top-left', 'c', 'c-pin-top-left', 'red', 't3')
    board.stopCapturing()
    return f
  }

  it('deleting a card that two threads touch deletes both; undo brings back card, threads and place', () => {
    const { doc, board } = boardWithThreads()
    board.getNoteFragment('a').insert(0, [new Y.XmlText('keep me')])
    board.deleteObject('a')
    expect(board.objects.has('a')).toBe(false)
    expect([...board.connections.keys()]).toEqual(['t3'])
    expect(doc.getArray('zOrder').toArray()).toEqual(['b', 'c'])
    expect(board.getNoteFragment('a').toString()).toContain('keep me')
    board.undo()
    expect(board.objects.get('a')).toMatchObject({ type: 'text' })
    expect([...board.connections.keys()].sort()).toEqual(['t1', 't2', 't3'])
    expect(board.connections.get('t2')).toMatchObject({ style: 'twine', sourceObjectId: 'c' })
    expect(ids(board)).toEqual(['a', 'b', 'c'])
    board.redo()
    expect(board.objects.has('a')).toBe(false)
    expect(board.connections.size).toBe(1)
  })

  it('deleteObjects is one step', () => {
    const { board } = boardWithThreads()
    board.deleteObjects(['a', 'b'])
    expect(board.objects.size).toBe(1)
    expect(board.connections.size).toBe(0)
    board.undo()
    expect(board.objects.size).toBe(3)
    expect(board.connections.size).toBe(3)
  })

  it('edits of other participants and of other origins are not undone', () => {
    const { doc, board } = makeBoard()
    board.createObject({ type: 'text', id: 'a' })
    board.stopCapturing()
    doc.transact(() => (doc.getMap('objects').get('a') as Y.Map<unknown>).set('x', 500), 'remote')
    board.getNoteFragment('a').insert(0, [new Y.XmlText('typed')])
    board.undo()
    expect(board.objects.has('a')).toBe(false)
    board.redo()
    expect(board.objects.get('a')?.x).toBe(500)
    expect(board.getNoteFragment('a').toString()).toContain('typed')
  })

  it('removing a map pin removes the threads tied to it in the same step', () => {
    const { doc, board } = makeBoard()
    board.createObject({ type: 'pinMap', id: 'm' })
    board.createObject({ type: 'text', id: 'n' })
    doc.transact(() => {
      const m = doc.getMap('objects').get('m') as Y.Map<unknown>
      m.set('pin:p1', { id: 'p1', x: 0.5, y: 0.5 })
      m.set('pin:p2', { id: 'p2', x: 0.1, y: 0.1 })
    }, board.origin)
    board.createConnection('m', 'p1', 'n', 'n-pin-top-left')
    board.createConnection('n', 'n-pin-top-right', 'm', 'p1')
    board.createConnection('m', 'p2', 'n', 'n-pin-top-left')
    board.stopCapturing()
    board.deleteMapPin('m', 'p1')
    const m = doc.getMap('objects').get('m') as Y.Map<unknown>
    expect(m.get('pin:p1')).toBeNull()
    expect(board.connections.size).toBe(1)
    board.undo()
    expect(m.get('pin:p1')).toEqual({ id: 'p1', x: 0.5, y: 0.5 })
    expect(board.connections.size).toBe(3)
    board.deleteMapPin('n', 'p2')
    expect(board.connections.size).toBe(3)
  })
})

describe('threads', () => {
  it.each([
    ['a thread from a card to itself is refused', ['a', 'a-pin-top-left', 'a', 'a-pin-top-right'], false],
    ['two pins of one pin map are tied', ['m', 'p1', 'm', 'p2'], true],
    ['one pin of a pin map to itself is refused', ['m', 'p1', 'm', 'p1'], false],
    ['a second identical thread is refused', ['a', 'a-pin-top-left', 'b', 'b-pin-top-left'], false],
    ['the same pins the other way round are tied', ['b', 'b-pin-top-left', 'a', 'a-pin-top-left'], true],
    ['another pin pair between the same cards is tied', ['a', 'a-pin-top-right', 'b', 'b-pin-top-left'], true],
    ['an end without a pin is refused', ['a', '', 'b', 'b-pin-top-left'], false],
  ] as const)('%s', (_name, [so, sp, to, tp], made) => {
    const { board } = makeBoard()
    board.createObject({ type: 'text', id: 'a' })
    board.createObject({ type: 'text', id: 'b' })
    board.createObject({ type: 'pinMap', id: 'm' })
    board.createConnection('a', 'a-pin-top-left', 'b', 'b-pin-top-left')
    const before = board.connections.size
    const id = board.createConnection(so, sp, to, tp, 'chalk')
    expect(id !== null).toBe(made)
    expect(board.connections.size).toBe(before + (made ? 1 : 0))
  })

  it('a new thread has createdAt = updatedAt = now; an update writes the style and updatedAt', () => {
    const { board, clock, updates } = makeBoard()
    const id = board.createConnection('a', 'a-pin-top-left', 'b', 'b-pin-top-left', 'dashed')!
    expect(board.connections.get(id)).toMatchObject({ style: 'dashed', createdAt: new Date(1000), updatedAt: new Date(1000) })
    clock.set(2000)
    const before = updates()
    board.updateConnection(id, { style: 'dashed', createdAt: 5, id: 'x' })
    board.updateConnection(id, { style: 'neon' })
    expect(updates()).toBe(before)
    board.updateConnection(id, { style: 'twine' })
    expect(board.connections.get(id)).toMatchObject({ style: 'twine', createdAt: new Date(1000), updatedAt: new Date(2000) })
    board.deleteConnection(id)
    expect(board.connections.size).toBe(0)
  })

  it('threads to a missing card are kept in the document', () => {
    const { board } = makeBoard()
    board.createObject({ type: 'text', id: 'a' })
    board.createObject({ type: 'text', id: 'b' })
    board.createConnection('a', 'a-pin-top-left', 'b', 'b-pin-top-left')
    board.transact(() => board.objectsMap.delete('b'))
    expect(board.connections.size).toBe(1)
  })
})

describe('the mirror', () => {
  it('follows remote records, nested changes and deletions; odd values never break it', () => {
    const { doc, board } = makeBoard()
    let changes = 0
    board.onChange(() => changes++)
    putRaw(doc, 'a', { type: 'label', content: 'Hi' })
    doc.getMap('objects').set('junk', 'not a record')
    doc.getArray('zOrder').push([42, null, 'a'])
    expect([...board.objects.keys()]).toEqual(['a'])
    expect(board.zOrder).toEqual(['a'])
    ;(doc.getMap('objects').get('a') as Y.Map<unknown>).set('content', 'Hello')
    expect(board.objects.get('a')?.content).toBe('Hello')
    doc.getMap('objects').delete('a')
    expect(board.objects.size).toBe(0)
    expect(changes).toBe(5)
  })

  it('unchanged records keep their identity across a change of another', () => {
    const { board } = makeBoard()
    board.createObject({ type: 'text', id: 'a' })
    board.createObject({ type: 'text', id: 'b' })
    const a = board.objects.get('a')
    board.updateObject('b', { x: 20 })
    expect(board.objects.get('a')).toBe(a)
  })
})

describe('note fragments from a sync', () => {
  it('are typed in one transaction that writes nothing, keep their text and stay the same objects', () => {
    const peer = new Y.Doc()
    for (const id of ['a', 'b']) {
      const p = new Y.XmlElement('paragraph')
      p.insert(0, [new Y.XmlText(`text of ${id}`)])
      peer.getXmlFragment(noteFragmentName(id)).insert(0, [p])
    }
    const { doc, board, updates } = makeBoard()
    Y.applyUpdate(doc, Y.encodeStateAsUpdate(peer))
    const before = updates()
    let transactions = 0
    doc.on('afterTransaction', () => transactions++)
    board.prepareNoteFragments(['a', 'b', 'never-written'])
    expect(transactions).toBe(1)
    expect(updates()).toBe(before)
    const a = board.getNoteFragment('a')
    expect(a).toBeInstanceOf(Y.XmlFragment)
    expect(a.toString()).toBe('<paragraph>text of a</paragraph>')
    board.prepareNoteFragments(['a', 'b', 'never-written'])
    expect(transactions).toBe(1)
    expect(board.getNoteFragment('a')).toBe(a)
    expect(board.undoManager.undoStack).toHaveLength(0)
    // a name already typed as something else is left alone, not thrown on
    doc.getText(noteFragmentName('odd'))
    expect(() => board.prepareNoteFragments(['odd', 'c'])).not.toThrow()
    expect(doc.share.get(noteFragmentName('c'))).toBeInstanceOf(Y.XmlFragment)
  })
})

describe('placing a new card', () => {
  it('snaps, tilts unless rigid, picks only the declared fields, and is one undo step with its thread', () => {
    const { board } = makeBoard()
    board.createObject({ type: 'text', id: 'src', x: 0, y: 0 })
    board.stopCapturing()
    const id = board.placeObject({ type: 'text', x: 409, y: -30, name: 'ignored' })
    expect(board.objects.get(id)).toMatchObject({ x: 400, y: 0, content: '' })
    expect(board.objects.get(id)).not.toHaveProperty('name')
    expect(Math.abs(board.objects.get(id)!.rotation)).toBeLessThanOrEqual(1.5)
    const link = board.placeObject({ type: 'folderLink', x: 0, y: 400, folderId: 'f2', name: 'Allies', color: '#123456' })
    expect(board.objects.get(link)).toMatchObject({ rotation: 0, folderId: 'f2', name: 'Allies', color: '#123456' })
    board.stopCapturing()
    const tied = board.placeObject({ type: 'label', x: 800, y: 0 }, { sourceObjectId: 'src', sourcePinId: 'src-pin-top-right', style: 'chalk', from: { x: 188, y: 12 } })
    const thread = [...board.connections.values()].find((c) => c.targetObjectId === tied)!
    expect(thread).toMatchObject({ sourcePinId: 'src-pin-top-right', targetPinId: `${tied}-pin-top-left`, style: 'chalk' })
    board.undo()
    expect(board.objects.has(tied)).toBe(false)
    expect(board.connections.size).toBe(0)
  })

  it('a pin map at the end of a thread gets no thread', () => {
    const { board } = makeBoard()
    board.createObject({ type: 'text', id: 'src' })
    const m = board.placeObject({ type: 'pinMap', x: 0, y: 400 }, { sourceObjectId: 'src', sourcePinId: 'src-pin-top-left', style: 'red', from: { x: 12, y: 12 } })
    expect(board.objects.get(m)?.rotation).toBe(0)
    expect(board.connections.size).toBe(0)
  })
})

describe('two participants at once', () => {
  function pair() {
    const a = makeBoard()
    const b = makeBoard()
    const sync = () => {
      Y.applyUpdate(b.doc, Y.encodeStateAsUpdate(a.doc, Y.encodeStateVector(b.doc)))
      Y.applyUpdate(a.doc, Y.encodeStateAsUpdate(b.doc, Y.encodeStateVector(a.doc)))
    }
    return { a: a.board, b: b.board, sync }
  }

  it('ticking different items of one list both succeed', () => {
    const { a, b, sync } = pair()
    a.createObject({ type: 'todo', id: 't', items: { i1: { text: 'One', done: false, createdAt: 1 }, i2: { text: 'Two', done: false, createdAt: 2 } } })
    sync()
    const items = (board: BoardDoc) => board.objects.get('t')!.items as Record<string, { done: boolean }>
    a.updateObject('t', { items: { ...items(a), i1: { ...items(a).i1!, done: true } } })
    b.updateObject('t', { items: { ...items(b), i2: { ...items(b).i2!, done: true } } })
    sync()
    for (const board of [a, b]) expect(Object.values(items(board)).map((i) => i.done)).toEqual([true, true])
  })

  it('two cards brought to the front at once both move forward; the readers agree', () => {
    const { a, b, sync } = pair()
    for (const id of ['x', 'y', 'z']) a.createObject({ type: 'text', id })
    sync()
    a.bringObjectToFront('x')
    b.bringObjectToFront('y')
    sync()
    expect(ids(a)).toEqual(ids(b))
    expect(ids(a)[0]).toBe('z')
  })

  it('undo takes back only this participant\'s own step', () => {
    const { a, b, sync } = pair()
    a.createObject({ type: 'text', id: 'mine' })
    b.createObject({ type: 'text', id: 'theirs' })
    sync()
    a.undo()
    sync()
    expect([...b.objects.keys()]).toEqual(['theirs'])
  })
})
