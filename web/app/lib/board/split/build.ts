import * as Y from 'yjs'
import { boardMediaPath, parseBoardMediaPath } from '../../media'
import { CONNECTIONS_ROOT, OBJECTS_ROOT, Z_ORDER_ROOT } from '../boardDoc'
import { isNumber } from '../codecs'
import { folderCardId, folderCardValues } from '../folderCard'
import { noteFragmentName } from '../kinds/text'
import { seedObject } from '../record'
import type { MovePlan } from './plan'

// The new case file's board, built here as a fresh document from the records as they are
// stored on the old board, and sent to the host as one update.

export interface CaseFileRef {
  id: string
  name: string
  color: string
}

export interface BuiltBoard {
  doc: Y.Doc
  /** Version-1 update of the whole document. */
  update: Uint8Array
  /** Media paths (no query) of the old case file that the moved cards use, each once. */
  media: string[]
}

/** A media path of the old case file rewritten under the new one (query kept), or null. */
export function movedMediaPath(value: unknown, fromId: string, toId: string): { path: string; old: string } | null {
  const ref = parseBoardMediaPath(value)
  if (!ref || ref.folderId !== fromId) return null
  return { path: boardMediaPath(toId, ref.kind, ref.mediaId) + ref.suffix, old: boardMediaPath(fromId, ref.kind, ref.mediaId) }
}

function copyValue(v: unknown): unknown {
  // records hold plain values; a shared type inside one is copied, not moved
  return v instanceof Y.AbstractType ? (v as unknown as { clone(): unknown }).clone() : v
}

function seed(map: Y.Map<unknown>, input: Parameters<typeof seedObject>[0], now: number): void {
  const record = new Y.Map<unknown>()
  map.set(input.id as string, record)
  for (const w of seedObject(input, 0, now)) record.set(w.key, w.value)
}

/**
 * The new board: its folder card, the back link when planned, the moved cards under their own
 * ids shifted by the plan's offset (media paths of the old case file rewritten, note texts
 * copied), their threads re-tied there, and `zOrder` in plan order. One transaction.
 */
export function buildMovedBoard(source: Y.Doc, plan: MovePlan, from: CaseFileRef, to: CaseFileRef, now = Date.now()): BuiltBoard {
  const srcObjects = source.getMap(OBJECTS_ROOT)
  const srcConnections = source.getMap(CONNECTIONS_ROOT)
  const doc = new Y.Doc()
  const objects = doc.getMap<unknown>(OBJECTS_ROOT)
  const connections = doc.getMap<unknown>(CONNECTIONS_ROOT)
  const zOrder = doc.getArray<string>(Z_ORDER_ROOT)
  const media: string[] = []
  const listed = new Set<string>()
  const { dx, dy } = plan.offsetThere

  doc.transact(() => {
    const folderId = folderCardId(to.id)
    seed(objects, { type: 'folder', id: folderId, ...folderCardValues(to), content: '', zIndex: 0 }, now)
    const back = plan.backLinkThere
    if (back) {
      seed(objects, {
        type: 'folderLink', id: back.id, folderId: from.id, name: from.name, color: from.color,
        x: back.x, y: back.y, width: back.width, height: back.height, content: '', zIndex: 1,
      }, now)
    }

    for (const id of plan.moved) {
      const old = srcObjects.get(id)
      if (!(old instanceof Y.Map)) continue
      const record = new Y.Map<unknown>()
      objects.set(id, record)
      for (const [key, value] of old.entries() as Iterable<[string, unknown]>) {
        if (key === 'x' || key === 'y') continue
        const moved = movedMediaPath(value, from.id, to.id)
        if (moved) {
          record.set(key, moved.path)
          if (!listed.has(moved.old)) {
            listed.add(moved.old)
            media.push(moved.old)
          }
        } else record.set(key, copyValue(value))
      }
      const x = old.get('x')
      const y = old.get('y')
      record.set('x', (isNumber(x) ? x : 0) + dx)
      record.set('y', (isNumber(y) ? y : 0) + dy)
      if (old.get('type') === 'text') {
        const body = source.getXmlFragment(noteFragmentName(id))
        const copy = doc.getXmlFragment(noteFragmentName(id))
        const nodes = body.toArray().map((n) => n.clone())
        if (nodes.length) copy.insert(0, nodes as never)
      }
    }

    const collapsed = new Set(plan.collapseThere)
    const rewire = new Map(plan.rewireThere.map((r) => [r.connectionId, r]))
    for (const cid of [...plan.internal, ...plan.crossing.map((c) => c.id)]) {
      if (collapsed.has(cid)) continue
      const old = srcConnections.get(cid)
      if (!(old instanceof Y.Map)) continue
      const record = new Y.Map<unknown>()
      connections.set(cid, record)
      for (const [key, value] of old.entries() as Iterable<[string, unknown]>) record.set(key, copyValue(value))
      const r = rewire.get(cid)
      if (r) {
        record.set(r.end === 'source' ? 'sourceObjectId' : 'targetObjectId', r.objectId)
        record.set(r.end === 'source' ? 'sourcePinId' : 'targetPinId', r.pinId)
      }
    }

    zOrder.push([folderId, ...(back ? [back.id] : []), ...plan.moved.filter((id) => objects.has(id))])
  })

  return { doc, update: Y.encodeStateAsUpdate(doc), media }
}
