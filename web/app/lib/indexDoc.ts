import * as Y from 'yjs'
import {
  type CardPatch,
  type ContactLine,
  type IndexCard,
  TEXT_FIELDS,
  cleanName,
  linesPatch,
  readCard,
  writeRule,
} from './cards'

// The index document: root map "cards", card id -> nested map of the person's record.

export const CARDS_ROOT = 'cards'

export function cardsMap(doc: Y.Doc): Y.Map<unknown> {
  return doc.getMap(CARDS_ROOT)
}

function entriesOf(record: Y.Map<unknown>): Iterable<[string, unknown]> {
  return record.entries() as Iterable<[string, unknown]>
}

/** The card under an id, or null when it is missing or not a record. */
export function readCardFrom(doc: Y.Doc, id: string, now = Date.now()): IndexCard | null {
  const record = cardsMap(doc).get(id)
  return record instanceof Y.Map ? readCard(id, entriesOf(record), now) : null
}

export function readAllCards(doc: Y.Doc, now = Date.now()): Map<string, IndexCard> {
  const out = new Map<string, IndexCard>()
  for (const [id, record] of cardsMap(doc).entries()) {
    if (record instanceof Y.Map) out.set(id, readCard(id, entriesOf(record), now))
  }
  return out
}

export interface NewCard {
  name: string
  role?: string
  org?: string
  dept?: string
  note?: string
  photoPath?: string
  lines?: ContactLine[]
}

/** Writes a whole new record in one transaction; null when the trimmed name is empty. */
export function createCardIn(doc: Y.Doc, id: string, input: NewCard, now = Date.now(), origin?: unknown): string | null {
  const name = cleanName(typeof input.name === 'string' ? input.name : '')
  if (!name) return null
  doc.transact(() => {
    const record = new Y.Map<unknown>()
    cardsMap(doc).set(id, record)
    record.set('name', name)
    for (const field of TEXT_FIELDS) {
      if (field !== 'name') record.set(field, writeRule(field, input[field]))
    }
    for (const w of linesPatch([], (input.lines ?? []).filter((l) => l.value.trim() !== ''))) {
      if (w.value) record.set(w.key, w.value)
    }
    record.set('createdAt', now)
    record.set('updatedAt', now)
  }, origin)
  return id
}

/** Writes the patch with the write rules, then updatedAt, in one transaction; false when missing. */
export function updateCardIn(doc: Y.Doc, id: string, patch: CardPatch, now = Date.now(), origin?: unknown): boolean {
  const record = cardsMap(doc).get(id)
  if (!(record instanceof Y.Map)) return false
  doc.transact(() => {
    for (const field of TEXT_FIELDS) {
      const value = patch[field]
      if (value === undefined) continue
      const next = writeRule(field, value)
      if (record.get(field) !== next) record.set(field, next)
    }
    if (patch.lines) {
      const current = readCard(id, entriesOf(record), now).lines
      for (const w of linesPatch(current, patch.lines)) record.set(w.key, w.value)
    }
    record.set('updatedAt', now)
  }, origin)
  return true
}

export function deleteCardIn(doc: Y.Doc, id: string, origin?: unknown): void {
  doc.transact(() => cardsMap(doc).delete(id), origin)
}

/**
 * Keeps a mirror of the cards: calls back with the ids whose records changed (read again) and the
 * ids that went away, once per transaction. Gives the stop function.
 */
export function observeCards(
  doc: Y.Doc,
  onChange: (changed: Map<string, IndexCard>, removed: string[]) => void,
): () => void {
  const map = cardsMap(doc)
  const handler = (events: Y.YEvent<any>[]) => {
    const touched = new Set<string>()
    for (const event of events) {
      if (event.target === map) {
        for (const key of event.changes.keys.keys()) touched.add(key)
      } else {
        // a change inside one card: the first step of its path names the card
        const path = event.path
        if (typeof path[0] === 'string') touched.add(path[0])
        else {
          // the card map itself is the target
          for (const [id, record] of map.entries()) if (record === event.target) touched.add(id)
        }
      }
    }
    const changed = new Map<string, IndexCard>()
    const removed: string[] = []
    const now = Date.now()
    for (const id of touched) {
      const record = map.get(id)
      if (record instanceof Y.Map) changed.set(id, readCard(id, entriesOf(record), now))
      else removed.push(id)
    }
    if (changed.size || removed.length) onChange(changed, removed)
  }
  map.observeDeep(handler)
  return () => map.unobserveDeep(handler)
}
