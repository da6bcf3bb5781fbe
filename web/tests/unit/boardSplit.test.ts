import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import * as Y from 'yjs'
import type { Folder } from '~/lib/api'
import { BoardDoc } from '~/lib/board/boardDoc'
import { readConnection, readObject } from '~/lib/board/record'
import { applyMoveHere } from '~/lib/board/split/apply'
import { buildMovedBoard, movedMediaPath } from '~/lib/board/split/build'
import { MOVE_TEXTS, requestFailure } from '~/lib/board/split/messages'
import { planMove, watchedThreads, type MovePlan } from '~/lib/board/split/plan'
import { watchMove } from '~/lib/board/split/watch'
import { HttpError } from '~/lib/errors'
import { setOfficeScope } from '~/lib/officeScope'
import { makeSessionSafe } from '~/lib/session'
import { useBoardSplitStore } from '~/stores/boardSplit'
import { useCanvasStore } from '~/stores/canvas'
import { useCrdtBoardStore } from '~/stores/crdtBoard'
import { useCrdtSessionStore } from '~/stores/crdtSession'
import { useHostSessionStore } from '~/stores/hostSession'
import { makeBoard } from './board/fixtures'
import { installMemoryStorage } from './memoryStorage'

// Moving records to a new case file: the plan, the new board's document, the old board's side
// with its undo, the watch, and the store's run with the host's answers.

const OLD = { id: 'oldcase001', name: 'Tenants', color: '#336699' }
const NEW = { id: 'newcase001', name: 'Repairs', color: '#c5d4be' }

type Card = { id: string; type?: string; x: number; y: number; width?: number; height?: number; extra?: Record<string, unknown> }
type Thread = [id: string, source: string, target: string, style?: string, createdAt?: number, pins?: [string, string]]

/** A board with cards and threads, its clock at 1000 and ids counted. */
function boardWith(cards: Card[], threads: Thread[] = []) {
  const { doc, board, clock } = makeBoard(OLD.id)
  board.upsertFolderCard(OLD)
  for (const c of cards) {
    board.createObject({ type: c.type ?? 'label', id: c.id, x: c.x, y: c.y, width: c.width ?? 200, height: c.height ?? 100, ...c.extra })
  }
  for (const [id, s, t, style = 'red', at = 1000, pins] of threads) {
    clock.set(at)
    board.createConnection(s, pins?.[0] ?? `${s}-pin-top-left`, t, pins?.[1] ?? `${t}-pin-top-left`, style as never, id)
  }
  clock.set(5000)
  return { doc, board, clock }
}

const plan = (board: BoardDoc, selection: string[], at: { x: number; y: number } | null = null): MovePlan | null =>
  planMove({ objects: board.objects, zOrder: board.zOrder, connections: board.connections, selection, at, linkHereId: 'link-here', backLinkId: 'link-back' })

describe('the move plan', () => {
  const cases: {
    name: string
    cards: Card[]
    threads?: Thread[]
    selection: string[]
    at?: { x: number; y: number }
    expect: Partial<Record<keyof MovePlan, unknown>> | null
  }[] = [
    {
      name: 'one card and the folder card offer no move',
      cards: [{ id: 'a', x: 0, y: 0 }],
      selection: ['a', `folder-${OLD.id}`],
      expect: null,
    },
    {
      name: 'two cards joined by one thread take the thread along and need no back link',
      cards: [{ id: 'a', x: 600, y: 100 }, { id: 'b', x: 900, y: 300 }],
      threads: [['t1', 'a', 'b']],
      selection: ['b', 'a'],
      expect: {
        moved: ['a', 'b'], internal: ['t1'], crossing: [], backLinkThere: null, rewireHere: [], rewireThere: [],
        collapseHere: [], collapseThere: [],
        // group box 600..1100 × 100..400: centred link 730,170 → snapped 740,180; offset (−40, 260)
        linkHere: { id: 'link-here', x: 740, y: 180, width: 240, height: 160 },
        offsetThere: { dx: -40, dy: 260 },
      },
    },
    {
      name: 'three threads of one style from a moved card to a staying card keep one on each board',
      cards: [{ id: 'a', x: 600, y: 100 }, { id: 'b', x: 900, y: 100 }, { id: 's', x: 100, y: 100 }],
      threads: [['t3', 'a', 's', 'red', 3000], ['t1', 's', 'a', 'red', 1000, ['s-pin-top-right', 'a-pin-top-left']], ['t2', 'a', 's', 'red', 2000, ['a-pin-top-right', 's-pin-top-right']]],
      selection: ['a', 'b'],
      at: { x: 333, y: 47 },
      expect: {
        moved: ['a', 'b'], internal: [],
        crossing: [{ id: 't3', movedEnd: 'source' }, { id: 't1', movedEnd: 'target' }, { id: 't2', movedEnd: 'source' }],
        linkHere: { id: 'link-here', x: 340, y: 40, width: 240, height: 160 },
        collapseHere: ['t2', 't3'],
        collapseThere: ['t2', 't3'],
        rewireHere: [{ connectionId: 't1', end: 'target', objectId: 'link-here', pinId: 'link-here-pin-top-left' }],
        rewireThere: [{ connectionId: 't1', end: 'source', objectId: 'link-back', pinId: 'link-back-pin-top-left' }],
        backLinkThere: { id: 'link-back', x: 120, y: 610, width: 240, height: 160 },
      },
    },
    {
      name: 'threads of other styles or to other staying cards are no duplicates; a thread to a missing card is neither',
      cards: [{ id: 'a', x: 0, y: 0 }, { id: 'b', x: 300, y: 0 }, { id: 's', x: 0, y: 400 }, { id: 'u', x: 300, y: 400 }],
      threads: [['t1', 'a', 's', 'red'], ['t2', 'a', 's', 'twine', 1000, ['a-pin-top-right', 's-pin-top-left']], ['t3', 'b', 'u', 'red'], ['t4', 'a', 'gone', 'red']],
      selection: ['a', 'b'],
      expect: {
        crossing: [{ id: 't1', movedEnd: 'source' }, { id: 't2', movedEnd: 'source' }, { id: 't3', movedEnd: 'source' }],
        internal: [], collapseHere: [], collapseThere: [],
      },
    },
    {
      name: 'threads to two pins of a staying pin map are kept here; from one moved card they collapse there',
      cards: [
        { id: 'a', x: 0, y: 0 }, { id: 'b', x: 300, y: 0 },
        { id: 'm', type: 'pinMap', x: 0, y: 400, extra: { pins: { p1: { x: 0.1, y: 0.1, color: '#c5d4be', createdAt: 1 }, p2: { x: 0.9, y: 0.9, color: '#c5d4be', createdAt: 2 } } } },
      ],
      threads: [['t1', 'a', 'm', 'red', 1000, ['a-pin-top-left', 'p1']], ['t2', 'a', 'm', 'red', 2000, ['a-pin-top-right', 'p2']]],
      selection: ['a', 'b'],
      expect: { collapseHere: [], collapseThere: ['t2'], rewireHere: [{ connectionId: 't1' }, { connectionId: 't2' }], rewireThere: [{ connectionId: 't1', end: 'target' }] },
    },
  ]
  it.each(cases)('$name', (c) => {
    const { board } = boardWith(c.cards, c.threads)
    for (const card of c.cards) if (card.type === 'pinMap') expect(Object.keys(board.objects.get(card.id)!.pins as object)).toEqual(['p1', 'p2'])
    const p = plan(board, c.selection, c.at ?? null)
    if (c.expect === null) expect(p).toBeNull()
    else expect(p).toMatchObject(c.expect)
  })

  it('moved cards follow the stacking order, then map order', () => {
    const { board } = boardWith([{ id: 'a', x: 0, y: 0 }, { id: 'b', x: 0, y: 0 }, { id: 'c', x: 0, y: 0 }])
    board.bringObjectToFront('a')
    expect(plan(board, ['a', 'c', 'b'])?.moved).toEqual(['b', 'c', 'a'])
  })
})

describe('the new board', () => {
  it('rewrites a moved image\'s media paths under the new case file and lists the old path once', () => {
    const img = `/media/folders/${OLD.id}/images/abc123`
    const { doc, board } = boardWith([
      { id: 'i', type: 'image', x: 600, y: 400, extra: { content: `${img}?v=2`, filePath: img } },
      { id: 'n', type: 'text', x: 900, y: 400 },
      { id: 'o', type: 'image', x: 100, y: 100, extra: { content: '/media/folders/elsewhere1/images/zzz999' } },
    ])
    const body = board.getNoteFragment('n')
    const p = new Y.XmlElement('paragraph')
    p.insert(0, [new Y.XmlText('rent strike')])
    body.insert(0, [p])
    const pl = plan(board, ['i', 'n', 'o'])!
    const built = buildMovedBoard(doc, pl, OLD, NEW, 7000)
    expect(built.media).toEqual([img])

    const copy = new Y.Doc()
    Y.applyUpdate(copy, built.update)
    const read = (id: string) => readObject(id, new Map((copy.getMap('objects').get(id) as Y.Map<unknown>).entries()), 0)
    const { dx, dy } = pl.offsetThere
    expect(read('i')).toMatchObject({ type: 'image', content: `/media/folders/${NEW.id}/images/abc123?v=2`, filePath: `/media/folders/${NEW.id}/images/abc123`, x: 600 + dx, y: 400 + dy })
    // media of a third case file stays where it is
    expect(read('o').content).toBe('/media/folders/elsewhere1/images/zzz999')
    expect(read(`folder-${NEW.id}`)).toMatchObject({ type: 'folder', folderId: NEW.id, name: NEW.name, color: NEW.color, x: 120, y: 360, zIndex: 0 })
    expect(copy.getXmlFragment('note:n').toString()).toBe('<paragraph>rent strike</paragraph>')
    expect(copy.getArray('zOrder').toArray()).toEqual([`folder-${NEW.id}`, 'i', 'n', 'o'])
    // the old board's note text stays behind
    expect(body.toString()).toBe('<paragraph>rent strike</paragraph>')
  })

  it.each([
    [`/media/folders/${OLD.id}/videos/v1#t=3`, `/media/folders/${NEW.id}/videos/v1#t=3`],
    [`/media/folders/${OLD.id}/files/d1`, `/media/folders/${NEW.id}/files/d1`],
    [`/media/folders/${OLD.id}/other/d1`, null],
    [`/media/index/images/p1`, null],
    [`/media/folders/${OLD.id}/images/../x`, null],
    [42, null],
  ])('media path %s moves to %s', (from, to) => {
    expect(movedMediaPath(from, OLD.id, NEW.id)?.path ?? null).toBe(to)
  })

  it('re-ties the kept crossing thread to the back link and drops the collapsed ones', () => {
    const { doc, board } = boardWith(
      [{ id: 'a', x: 600, y: 100 }, { id: 'b', x: 900, y: 100 }, { id: 's', x: 100, y: 100 }],
      [['t1', 'a', 's', 'red', 1000], ['t2', 'a', 's', 'red', 2000, ['a-pin-top-right', 's-pin-top-left']], ['t3', 'a', 's', 'red', 3000, ['a-pin-top-left', 's-pin-top-right']], ['ti', 'a', 'b']],
    )
    const built = buildMovedBoard(doc, plan(board, ['a', 'b'])!, OLD, NEW)
    const copy = new Y.Doc()
    Y.applyUpdate(copy, built.update)
    const conns = copy.getMap('connections')
    expect([...conns.keys()].sort()).toEqual(['t1', 'ti'])
    const t1 = readConnection('t1', new Map((conns.get('t1') as Y.Map<unknown>).entries()), 0)
    expect(t1).toMatchObject({ sourceObjectId: 'a', targetObjectId: 'link-back', targetPinId: 'link-back-pin-top-left' })
    expect(readObject('link-back', new Map((copy.getMap('objects').get('link-back') as Y.Map<unknown>).entries()), 0)).toMatchObject({
      type: 'folderLink', folderId: OLD.id, name: OLD.name, color: OLD.color, x: 120, y: 610, zIndex: 1,
    })
  })
})

describe('the old board', () => {
  it('takes the cards off in one undo step that brings back cards and threads and removes the link card', () => {
    const { board } = boardWith(
      [{ id: 'a', x: 600, y: 100 }, { id: 'b', x: 900, y: 100 }, { id: 's', x: 100, y: 100 }],
      [['t1', 'a', 's', 'red', 1000], ['t2', 'a', 's', 'red', 2000, ['a-pin-top-right', 's-pin-top-left']], ['ti', 'a', 'b']],
    )
    board.createObject({ type: 'label', id: 'early' })
    const before = { objects: [...board.objects.keys()].sort(), connections: [...board.connections.values()] }
    const p = plan(board, ['a', 'b'])!
    applyMoveHere(board, p, NEW)
    expect([...board.objects.keys()].sort()).toEqual(['early', `folder-${OLD.id}`, 'link-here', 's'])
    expect(board.objects.get('link-here')).toMatchObject({ type: 'folderLink', folderId: NEW.id, name: NEW.name, rotation: 0 })
    expect([...board.connections.values()].map((c) => [c.id, c.sourceObjectId, c.targetObjectId])).toEqual([['t1', 'link-here', 's']])
    board.undo()
    expect([...board.objects.keys()].sort()).toEqual(before.objects)
    expect([...board.connections.values()].map((c) => [c.id, c.sourceObjectId, c.sourcePinId, c.targetObjectId])).toEqual(
      before.connections.map((c) => [c.id, c.sourceObjectId, c.sourcePinId, c.targetObjectId]),
    )
    // the label made before the move was its own step
    expect(board.objects.has('early')).toBe(true)
  })
})

describe('the watch', () => {
  const cases: { name: string; edit: (b: BoardDoc, d: Y.Doc) => void; trips: boolean }[] = [
    { name: 'a moved card moves', edit: (b) => b.updateObject('a', { x: 999 }), trips: true },
    { name: 'a moved card is deleted', edit: (b) => b.deleteObject('b'), trips: true },
    { name: "a moved note's text changes", edit: (b) => b.getNoteFragment('n').insert(0, [new Y.XmlText('x')]), trips: true },
    { name: 'a crossing thread changes style', edit: (b) => b.updateConnection('tc', { style: 'chalk' }), trips: true },
    { name: 'a new thread ends on a moved card', edit: (b) => b.createConnection('s', 's-pin-top-left', 'b', 'b-pin-top-right'), trips: true },
    { name: 'a staying card moves', edit: (b) => b.updateObject('s', { x: 5 }), trips: false },
    { name: 'a thread between staying cards', edit: (b) => b.createConnection('s', 's-pin-top-left', 'u', 'u-pin-top-left'), trips: false },
    { name: "a staying note's text changes", edit: (b) => b.getNoteFragment('u').insert(0, [new Y.XmlText('x')]), trips: false },
  ]
  it.each(cases)('$name: trips $trips', ({ edit, trips }) => {
    const { doc, board } = boardWith(
      [{ id: 'a', x: 0, y: 0 }, { id: 'b', x: 300, y: 0 }, { id: 'n', type: 'text', x: 0, y: 300 }, { id: 's', x: 0, y: 600 }, { id: 'u', type: 'text', x: 300, y: 600 }],
      [['tc', 'a', 's']],
    )
    const p = plan(board, ['a', 'b', 'n'])!
    const seen = vi.fn()
    const stop = watchMove(doc, p, watchedThreads(p, board.connections), seen)
    edit(board, doc)
    stop()
    board.updateObject('a', { x: 1234 })
    expect(seen).toHaveBeenCalledTimes(trips ? 1 : 0)
  })
})

describe('the messages of a failed request', () => {
  it.each([
    [new HttpError('POST', 'u', null, '', 'timed out after 120000 ms'), MOVE_TEXTS.noAnswer('Repairs')],
    [new HttpError('POST', 'u', 507, 'Insufficient Storage'), "The host's disk is nearly full. Nothing moved."],
    [new HttpError('POST', 'u', 409, 'Conflict'), 'The host refused the case file. Nothing moved.'],
    [new HttpError('POST', 'u', 400, 'Bad Request'), 'The host refused the case file. Nothing moved.'],
    // an unreadable reply to a request that succeeded: the case file may be there
    [new HttpError('POST', 'u', 201, 'Created', 'not JSON'), MOVE_TEXTS.noAnswer('Repairs')],
  ])('%s', (err, text) => {
    expect(requestFailure(err, 'Repairs')).toBe(text)
  })
  it('the first one names the case file to look for', () => {
    expect(MOVE_TEXTS.noAnswer('Repairs')).toBe('The host did not answer in time. Nothing moved here. Look in the cabinet for Repairs.')
  })
})

describe('the store', () => {
  const folder = (id: string, name: string, color = '#336699'): Folder => ({ id, name, color, createdAt: 1, archived: false, isTemplate: false })

  beforeEach(() => {
    installMemoryStorage()
    setOfficeScope(null)
  })

  async function page() {
    setActivePinia(createPinia())
    const hostSession = useHostSessionStore()
    hostSession.session = makeSessionSafe({ wsUrl: '', wsPort: 1, httpPort: 1, officeId: 'off1', officeName: 'Office', localIps: [] })
    hostSession.status = 'ready'
    hostSession.folders.list = async () => [folder(OLD.id, OLD.name)]
    const removed: string[] = []
    hostSession.folders.remove = async (id: string) => {
      removed.push(id)
    }
    setOfficeScope('off1')
    const board = useCrdtBoardStore()
    const session = useCrdtSessionStore()
    const canvas = useCanvasStore()
    expect(await board.openBoard(OLD.id)).toBe(true)
    Object.assign(session.network, { status: 'connected', synced: true, lost: false })
    board.createObject({ type: 'label', id: 'a', x: 600, y: 100 })
    board.createObject({ type: 'text', id: 'n', x: 900, y: 100 })
    board.createObject({ type: 'label', id: 's', x: 100, y: 100 })
    board.createConnection('a', 'a-pin-top-left', 's', 's-pin-top-left', 'red', 'tc')
    board.stopCapturing()
    canvas.setSelection(['a', 'n'])
    return { hostSession, board, session, canvas, split: useBoardSplitStore(), removed }
  }

  it('offers the move for two movable cards and blocks it while the board is not synced', async () => {
    const { split, session, canvas } = await page()
    expect(split.offered(true)).toBe(true)
    expect(split.offered(false)).toBe(false)
    expect(split.blocked).toBe(false)
    session.network.synced = false
    expect(split.blocked).toBe(true)
    expect(await split.start({ name: 'Repairs', color: NEW.color, idle: true })).toBeNull()
    canvas.setSelection(['a'])
    expect(split.offered(true)).toBe(false)
  })

  it('moves on success: the seeded request, then the link card selected and the list updated', async () => {
    const { hostSession, board, split, canvas } = await page()
    let sent: { meta: unknown; update: Uint8Array } | null = null
    hostSession.folders.createSeeded = async (meta, update) => {
      sent = { meta, update }
      expect(split.filing).toEqual({ count: 2, name: 'Repairs' })
      return folder(meta.id, meta.name, meta.color)
    }
    expect(await split.start({ name: '  ', color: NEW.color, idle: true })).toBeNull()
    const id = await split.start({ name: ' Repairs ', color: NEW.color, idle: true })
    expect(id).toMatch(/^[0-9a-z]{10}$/)
    expect(sent!.meta).toEqual({ id, name: 'Repairs', color: NEW.color, media: [] })
    expect(board.objectsById.a).toBeUndefined()
    const link = canvas.selectedObjects[0]!
    expect(board.objectsById[link]).toMatchObject({ type: 'folderLink', folderId: id })
    expect(board.connectionsById.tc).toMatchObject({ sourceObjectId: link, targetObjectId: 's' })
    expect(board.caseFiles?.some((f) => f.id === id)).toBe(true)
    expect(split.filing).toBeNull()
    expect(split.message).toBeNull()

    // the page opens the new board; back on the old one, undo brings the records back
    hostSession.folders.list = async () => [folder(OLD.id, OLD.name), folder(id!, 'Repairs', NEW.color)]
    expect(await board.openBoard(id!)).toBe(true)
    expect(board.canUndo).toBe(false)
    expect(await board.openBoard(OLD.id)).toBe(true)
    expect(board.canUndo).toBe(true)
    board.undo()
    expect(board.objectsById.a).toBeDefined()
    expect(board.objectsById[link]).toBeUndefined()
    expect(board.connectionsById.tc).toMatchObject({ sourceObjectId: 'a', targetObjectId: 's' })
    // any further switch drops the kept binding as before
    await board.openBoard(id!)
    await board.openBoard(OLD.id)
    expect(board.canUndo).toBe(false)
  })

  it.each([
    ['the host answers 507', 'fail507', "The host's disk is nearly full. Nothing moved.", false],
    ['no answer comes', 'failNull', 'The host did not answer in time. Nothing moved here. Look in the cabinet for Repairs.', false],
    ['a moved note changes meanwhile', 'edit', 'A record changed during the move. Nothing moved.', true],
    ['the connection drops meanwhile', 'drop', 'The host did not answer in time. Nothing moved here. Look in the cabinet for Repairs.', false],
  ] as const)('nothing moves when %s', async (_name, how, text, removes) => {
    const { hostSession, board, session, split, removed } = await page()
    const before = JSON.stringify([board.objects.map((o) => o.id), board.connections])
    hostSession.folders.createSeeded = async (meta) => {
      if (how === 'fail507') throw new HttpError('POST', 'u', 507, 'Insufficient Storage')
      if (how === 'failNull') throw new HttpError('POST', 'u', null)
      if (how === 'edit') board.getNoteFragment('n').insert(0, [new Y.XmlText('late')])
      if (how === 'drop') Object.assign(session.network, { status: 'connecting', synced: false, lost: true })
      return folder(meta.id, meta.name, meta.color)
    }
    expect(await split.start({ name: 'Repairs', color: NEW.color, idle: true })).toBeNull()
    expect(split.message).toBe(text)
    expect(JSON.stringify([board.objects.map((o) => o.id), board.connections])).toBe(before)
    expect(removed.length).toBe(removes ? 1 : 0)
    split.clearMessage()
    expect(split.message).toBeNull()
  })

  it('a page that moved on to another board takes the new case file away and moves nothing', async () => {
    const { hostSession, board, split, removed } = await page()
    hostSession.folders.list = async () => [folder(OLD.id, OLD.name), folder('otherboard', 'Other')]
    let made = ''
    hostSession.folders.createSeeded = async (meta) => {
      made = meta.id
      await board.openBoard('otherboard')
      return folder(meta.id, meta.name, meta.color)
    }
    expect(await split.start({ name: 'Repairs', color: NEW.color, idle: true })).toBeNull()
    expect(removed).toEqual([made])
    expect(split.message).toBeNull()
    expect(board.boardId).toBe('otherboard')
    expect(board.objects.map((o) => o.type)).toEqual(['folder'])
  })
})
