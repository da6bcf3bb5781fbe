import * as Y from 'yjs'
import { BoardDoc } from '~/lib/board/boardDoc'

/** A fresh board on its own document, with a fixed clock and counted ids. */
export function makeBoard(boardId = 'f1', start = 1000) {
  const doc = new Y.Doc()
  let t = start
  let n = 0
  const clock = { now: () => t, set: (v: number) => (t = v) }
  const board = new BoardDoc(doc, boardId, { now: () => t, newId: () => `id-${++n}` })
  let updates = 0
  doc.on('update', () => updates++)
  return { doc, board, clock, updates: () => updates }
}

/** Stores a record under `objects` as a peer would, with whatever values it likes. */
export function putRaw(doc: Y.Doc, id: string, values: Record<string, unknown>) {
  doc.transact(() => {
    const m = new Y.Map<unknown>()
    doc.getMap('objects').set(id, m)
    for (const [k, v] of Object.entries(values)) m.set(k, v)
  }, 'peer')
}

export const rawMap = (values: Record<string, unknown>) => new Map(Object.entries(values))
