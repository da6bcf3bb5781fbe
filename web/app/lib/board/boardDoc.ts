import * as Y from 'yjs'
import { newUuid } from '../ids'
import { entryOf, isNumber, isText } from './codecs'
import { creationRotation, nearerTopPin, pinId, snapPlacement } from './geometry'
import { folderCardId, folderCardValues } from './folderCard'
import { contactRefreshPatch, type IndexCardFacts } from './kinds/contactCard'
import { noteFragmentName } from './kinds/text'
import { dedupeZOrder, orderObjects } from './order'
import { connectionPatchWrites, patchWrites, readConnection, readObject, readStyle, seedObject, type ConnectionPatch, type ObjectInput, type ObjectPatch } from './record'
import { threadRefusal, type ThreadRefusal } from './threads'
import type { BoardObject, Connection, ConnectionStyle, RawRecord, Write } from './types'

// One board's document bound to its root types: every edit of the board goes through here, and a
// mirror of the records as read is kept for the page.

export const OBJECTS_ROOT = 'objects'
export const CONNECTIONS_ROOT = 'connections'
export const Z_ORDER_ROOT = 'zOrder'
export const Z_ORDER_ORIGIN = 'z-order'
export const UNDO_CAPTURE_MS = 500

export interface BoardDocOptions {
  now?: () => number
  newId?: () => string
}

/** A thread being drawn whose loose end a new card takes: its source pin and where that pin is. */
export interface PendingThread {
  sourceObjectId: string
  sourcePinId: string
  style: ConnectionStyle
  from: { x: number; y: number }
}

export type AddListener = (id: string, transaction: Y.Transaction) => void

const rawOf = (record: Y.Map<unknown>): RawRecord => new Map(record.entries() as Iterable<[string, unknown]>)

export class BoardDoc {
  readonly objectsMap: Y.Map<unknown>
  readonly connectionsMap: Y.Map<unknown>
  readonly zOrderArray: Y.Array<unknown>
  readonly undoManager: Y.UndoManager
  /** The origin of this page's own edits: the only one undo tracks. */
  readonly origin: object = { board: 'own' }
  /** Writes the page makes by itself (the folder card on opening, contact card refreshes): never undone. */
  readonly upkeepOrigin: object = { board: 'upkeep' }

  /** Records as read, in the document's map order. */
  objects = new Map<string, BoardObject>()
  connections = new Map<string, Connection>()
  /** `zOrder` with each id at its last place. */
  zOrder: string[] = []

  private readonly now: () => number
  private readonly newId: () => string
  private readonly changeListeners = new Set<() => void>()
  private readonly addListeners = new Set<AddListener>()
  private readonly pending: { objects: Set<string>; connections: Set<string>; added: string[]; dirty: boolean } = {
    objects: new Set(),
    connections: new Set(),
    added: [],
    dirty: false,
  }
  private readonly stops: (() => void)[] = []

  constructor(
    readonly doc: Y.Doc,
    readonly boardId: string,
    options: BoardDocOptions = {},
  ) {
    this.now = options.now ?? Date.now
    this.newId = options.newId ?? newUuid
    this.objectsMap = doc.getMap(OBJECTS_ROOT)
    this.connectionsMap = doc.getMap(CONNECTIONS_ROOT)
    this.zOrderArray = doc.getArray(Z_ORDER_ROOT)
    this.undoManager = new Y.UndoManager([this.objectsMap, this.connectionsMap, this.zOrderArray], {
      trackedOrigins: new Set([this.origin]),
      captureTimeout: UNDO_CAPTURE_MS,
    })
    this.readAll()
    this.observe(this.objectsMap, this.pending.objects, true)
    this.observe(this.connectionsMap, this.pending.connections, false)
    const onZ = () => {
      this.pending.dirty = true
    }
    this.zOrderArray.observe(onZ)
    this.stops.push(() => this.zOrderArray.unobserve(onZ))
    const flush = (txn: Y.Transaction) => this.flush(txn)
    doc.on('afterTransaction', flush)
    this.stops.push(() => doc.off('afterTransaction', flush))
  }

  // --- mirror ---------------------------------------------------------------------------------

  private readAll(): void {
    const now = this.now()
    this.objects = new Map()
    for (const [id, record] of this.objectsMap.entries()) {
      if (record instanceof Y.Map) this.objects.set(id, readObject(id, rawOf(record), now))
    }
    this.connections = new Map()
    for (const [id, record] of this.connectionsMap.entries()) {
      if (record instanceof Y.Map) this.connections.set(id, readConnection(id, rawOf(record), now))
    }
    this.zOrder = dedupeZOrder(this.zOrderArray.toArray())
  }

  private observe(map: Y.Map<unknown>, touched: Set<string>, isObjects: boolean): void {
    const handler = (events: Y.YEvent<any>[]) => {
      for (const event of events) {
        if (event.target === map) {
          for (const [key, change] of event.changes.keys) {
            touched.add(key)
            if (isObjects && change.action === 'add') this.pending.added.push(key)
          }
        } else if (typeof event.path[0] === 'string') {
          touched.add(event.path[0])
        }
      }
    }
    map.observeDeep(handler)
    this.stops.push(() => map.unobserveDeep(handler))
  }

  private flush(txn: Y.Transaction): void {
    const p = this.pending
    if (!p.dirty && p.objects.size === 0 && p.connections.size === 0) return
    const now = this.now()
    const objects = new Map<string, BoardObject>()
    for (const [id, record] of this.objectsMap.entries()) {
      if (!(record instanceof Y.Map)) continue
      const kept = p.objects.has(id) ? undefined : this.objects.get(id)
      objects.set(id, kept ?? readObject(id, rawOf(record), now))
    }
    const connections = new Map<string, Connection>()
    for (const [id, record] of this.connectionsMap.entries()) {
      if (!(record instanceof Y.Map)) continue
      const kept = p.connections.has(id) ? undefined : this.connections.get(id)
      connections.set(id, kept ?? readConnection(id, rawOf(record), now))
    }
    this.objects = objects
    this.connections = connections
    this.zOrder = dedupeZOrder(this.zOrderArray.toArray())
    const added = p.added.filter((id) => objects.has(id))
    p.objects.clear()
    p.connections.clear()
    p.added = []
    p.dirty = false
    for (const l of this.changeListeners) l()
    for (const id of added) for (const l of this.addListeners) l(id, txn)
  }

  /** Called after every change of the records or of the order. */
  onChange(listener: () => void): () => void {
    this.changeListeners.add(listener)
    return () => this.changeListeners.delete(listener)
  }

  /** Called for every object key added, local or remote, once per key and in order. */
  onObjectAdd(listener: AddListener): () => void {
    this.addListeners.add(listener)
    return () => this.addListeners.delete(listener)
  }

  /** Objects back to front. */
  orderedObjects(): BoardObject[] {
    return orderObjects([...this.objects.values()], this.zOrder)
  }

  // --- objects --------------------------------------------------------------------------------

  private record(id: string): Y.Map<unknown> | null {
    const r = this.objectsMap.get(id)
    return r instanceof Y.Map ? r : null
  }

  /** The object as it is stored right now (also inside a transaction). */
  readNow(id: string): BoardObject | null {
    const r = this.record(id)
    return r ? readObject(id, rawOf(r), this.now()) : null
  }

  transact(fn: () => void, origin: unknown = this.origin): void {
    this.doc.transact(fn, origin)
  }

  createObject(input: ObjectInput, origin: unknown = this.origin): string {
    const id = isText(input.id) && input.id !== '' ? input.id : this.newId()
    this.doc.transact(() => {
      const record = new Y.Map<unknown>()
      this.objectsMap.set(id, record)
      for (const w of seedObject(input, this.zOrderArray.length, this.now())) record.set(w.key, w.value)
      if (!this.zOrderArray.toArray().includes(id)) this.zOrderArray.push([id])
      if (record.get('type') === 'text') this.doc.getXmlFragment(noteFragmentName(id))
    }, origin)
    return id
  }

  /**
   * Places a new card the way the toolbar, the menu and dropped files do: at the point snapped
   * to the grid, tilted by its id unless the kind is rigid, and, when it ends a thread being
   * drawn, tied from the thread's source pin to its nearer top pin. One step. Gives the id.
   */
  placeObject(input: ObjectInput & { x: number; y: number }, thread?: PendingThread): string {
    const id = this.newId()
    const at = snapPlacement({ x: isNumber(input.x) ? input.x : 0, y: isNumber(input.y) ? input.y : 0 })
    this.doc.transact(() => {
      this.createObject({ ...input, id, x: at.x, y: at.y, rotation: creationRotation(input.type, id), content: isText(input.content) ? input.content : '' })
      if (!thread) return
      const placed = this.readNow(id)
      const side = placed && nearerTopPin(placed, thread.from)
      if (side) this.createConnection(thread.sourceObjectId, thread.sourcePinId, id, pinId(id, side), thread.style)
    }, this.origin)
    return id
  }

  private applyPatch(id: string, patch: ObjectPatch): void {
    const r = this.record(id)
    if (!r) return
    const writes: Write[] = patchWrites(readObject(id, rawOf(r), this.now()), patch, this.now())
    for (const w of writes) r.set(w.key, w.value)
  }

  /** Writes what the patch changes, then `updatedAt`; nothing when nothing changes. */
  updateObject(id: string, patch: ObjectPatch, origin: unknown = this.origin): void {
    const r = this.record(id)
    if (!r || patchWrites(readObject(id, rawOf(r), this.now()), patch, this.now()).length === 0) return
    this.doc.transact(() => this.applyPatch(id, patch), origin)
  }

  updateObjects(list: readonly (readonly [string, ObjectPatch])[], origin: unknown = this.origin): void {
    const any = list.some(([id, patch]) => {
      const r = this.record(id)
      return r && patchWrites(readObject(id, rawOf(r), this.now()), patch, this.now()).length > 0
    })
    if (!any) return
    this.doc.transact(() => {
      for (const [id, patch] of list) this.applyPatch(id, patch)
    }, origin)
  }

  /** Moves the id to the end of `zOrder`; outside undo, and nothing when it is already last. */
  bringObjectToFront(id: string): void {
    const arr = this.zOrderArray.toArray()
    if (!arr.includes(id) || arr[arr.length - 1] === id) return
    this.doc.transact(() => {
      this.removeFromZOrder(id)
      this.zOrderArray.push([id])
    }, Z_ORDER_ORIGIN)
  }

  private removeFromZOrder(id: string): void {
    const arr = this.zOrderArray.toArray()
    for (let i = arr.length - 1; i >= 0; i--) if (arr[i] === id) this.zOrderArray.delete(i, 1)
  }

  private deleteOne(id: string): void {
    for (const [cid, c] of [...this.connectionsMap.entries()]) {
      if (!(c instanceof Y.Map)) continue
      if (c.get('sourceObjectId') === id || c.get('targetObjectId') === id) this.connectionsMap.delete(cid)
    }
    this.objectsMap.delete(id)
    this.removeFromZOrder(id)
  }

  /** Deletes the object, every thread on it and its places in `zOrder`; its note text stays. */
  deleteObject(id: string): void {
    this.deleteObjects([id])
  }

  deleteObjects(ids: readonly string[]): void {
    if (ids.length === 0) return
    this.doc.transact(() => {
      for (const id of ids) this.deleteOne(id)
    }, this.origin)
  }

  /** Removes one map pin of a pin map with the threads tied to it. */
  deleteMapPin(mapId: string, pinEntryId: string): void {
    const r = this.record(mapId)
    if (!r || r.get('type') !== 'pinMap') return
    this.doc.transact(() => {
      for (const [cid, c] of [...this.connectionsMap.entries()]) {
        if (!(c instanceof Y.Map)) continue
        if (c.get('sourcePinId') === pinEntryId || c.get('targetPinId') === pinEntryId) this.connectionsMap.delete(cid)
      }
      const key = `pin:${pinEntryId}`
      if (r.has(key) && r.get(key) !== null) {
        r.set(key, null)
        r.set('updatedAt', this.now())
      }
    }, this.origin)
  }

  getNoteFragment(objectId: string): Y.XmlFragment {
    return this.doc.getXmlFragment(noteFragmentName(objectId))
  }

  /**
   * Gives these notes their fragments in one transaction, before their cards are drawn: a note's
   * fragment that arrived with a sync is untyped, and typing it alone takes a transaction of its
   * own, one per card coming into view. Writes nothing.
   */
  prepareNoteFragments(objectIds: readonly string[]): void {
    // only fragments not there yet or still untyped; one typed otherwise is left to its card
    const names = objectIds.map(noteFragmentName).filter((name) => {
      const type = this.doc.share.get(name)
      return !type || type.constructor === Y.AbstractType
    })
    if (names.length === 0) return
    this.doc.transact(() => {
      for (const name of names) this.doc.getXmlFragment(name)
    }, this.upkeepOrigin)
  }

  // --- connections ----------------------------------------------------------------------------

  /** Why a thread between these pins would be refused, or null. */
  connectionRefusal(sourceObjectId: string, sourcePinId: string, targetObjectId: string, targetPinId: string): ThreadRefusal | null {
    return threadRefusal(
      { sourceObjectId, sourcePinId, targetObjectId, targetPinId },
      (id) => {
        const r = this.record(id)
        return r ? readObject(id, rawOf(r), 0).type : undefined
      },
      [...this.connectionsMap.values()].filter((c): c is Y.Map<unknown> => c instanceof Y.Map).map((c) => readConnection('', rawOf(c), 0)),
    )
  }

  /** Ties a thread; null (and nothing written) when the thread is refused. */
  createConnection(
    sourceObjectId: string,
    sourcePinId: string,
    targetObjectId: string,
    targetPinId: string,
    style: ConnectionStyle = 'red',
    id?: string,
  ): string | null {
    if (this.connectionRefusal(sourceObjectId, sourcePinId, targetObjectId, targetPinId)) return null
    const cid = id && isText(id) ? id : this.newId()
    const now = this.now()
    this.doc.transact(() => {
      const record = new Y.Map<unknown>()
      this.connectionsMap.set(cid, record)
      record.set('sourceObjectId', sourceObjectId)
      record.set('sourcePinId', sourcePinId)
      record.set('targetObjectId', targetObjectId)
      record.set('targetPinId', targetPinId)
      record.set('style', readStyle(style))
      record.set('createdAt', now)
      record.set('updatedAt', now)
    }, this.origin)
    return cid
  }

  updateConnection(id: string, patch: ConnectionPatch): void {
    const r = this.connectionsMap.get(id)
    if (!(r instanceof Y.Map)) return
    const writes = connectionPatchWrites(readConnection(id, rawOf(r), this.now()), patch, this.now())
    if (writes.length === 0) return
    this.doc.transact(() => {
      for (const w of writes) r.set(w.key, w.value)
    }, this.origin)
  }

  deleteConnection(id: string): void {
    if (!this.connectionsMap.has(id)) return
    this.doc.transact(() => this.connectionsMap.delete(id), this.origin)
  }

  // --- undo -----------------------------------------------------------------------------------

  undo(): void {
    this.undoManager.undo()
  }

  redo(): void {
    this.undoManager.redo()
  }

  /** Ends the current undo step, so the next edit starts a new one. */
  stopCapturing(): void {
    this.undoManager.stopCapturing()
  }

  // --- upkeep ---------------------------------------------------------------------------------

  /**
   * The folder card for the board's case file as the list gives it: patched to its values (only
   * changed ones written), or made when the document lacks it. Never part of undo.
   */
  upsertFolderCard(folder: { id: string; name: string; color: string }): void {
    const id = folderCardId(folder.id)
    const values = folderCardValues(folder)
    const current = this.readNow(id)
    if (current && current.type === 'folder') this.updateObject(id, values, this.upkeepOrigin)
    else this.createObject({ type: 'folder', id, ...values, content: '' }, this.upkeepOrigin)
  }

  /** Contact cards take their index card's name, role and photograph when these changed. */
  refreshContactCards(cards: ReadonlyMap<string, IndexCardFacts> | Readonly<Record<string, IndexCardFacts>>): void {
    const lookup = (id: string) => (cards instanceof Map ? cards.get(id) : entryOf(cards as Record<string, IndexCardFacts>, id))
    const patches: [string, ObjectPatch][] = []
    for (const o of this.objects.values()) {
      if (o.type !== 'contactCard' || typeof o.contactId !== 'string' || !o.contactId) continue
      const patch = contactRefreshPatch(o as never, lookup(o.contactId))
      if (patch) patches.push([o.id, patch])
    }
    if (patches.length) this.updateObjects(patches, this.upkeepOrigin)
  }

  destroy(): void {
    for (const stop of this.stops.splice(0)) stop()
    this.changeListeners.clear()
    this.addListeners.clear()
    this.undoManager.destroy()
  }
}
