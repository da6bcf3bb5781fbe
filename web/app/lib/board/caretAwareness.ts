// The board's awareness as the note editors' caret plugin sees it: its "change" and "update" events pass
// only when someone's caret or name changed. Pointers and views change every frame, and each
// change would otherwise redraw the carets of every note on the board.

import { shallowRef, type ShallowRef } from 'vue'
import * as Y from 'yjs'

interface AwarenessLike {
  getStates(): Map<number, Record<string, unknown>>
  on(event: string, fn: (...args: any[]) => void): void
  off(event: string, fn: (...args: any[]) => void): void
}

type Changes = { added: number[]; updated: number[]; removed: number[] }

const shared = new WeakMap<object, AwarenessLike>()

const caretKey = (state: Record<string, unknown> | undefined) => JSON.stringify([state?.cursor ?? null, state?.user ?? null])

export function caretAwareness<T extends AwarenessLike>(awareness: T): T {
  const known = shared.get(awareness)
  if (known) return known as T
  const filtered = (event: 'change' | 'update') => {
    const seen = new Map<number, string>()
    const listeners = new Set<(...args: any[]) => void>()
    awareness.on(event, (changes: Changes, origin: unknown) => {
      let relevant = false
      const states = awareness.getStates()
      for (const id of [...changes.added, ...changes.updated, ...changes.removed]) {
        const key = states.has(id) ? caretKey(states.get(id)) : null
        if (seen.get(id) === key) continue
        relevant = true
        if (key === null) seen.delete(id)
        else seen.set(id, key)
      }
      if (relevant) for (const l of [...listeners]) l(changes, origin)
    })
    return listeners
  }
  const listeners = { change: filtered('change'), update: filtered('update') }
  const pick = (event: string) => (event === 'change' || event === 'update' ? listeners[event] : null)
  const proxy = new Proxy(awareness, {
    get(target, prop) {
      if (prop === 'on') return (event: string, fn: (...args: any[]) => void) => (pick(event) ? pick(event)!.add(fn) : target.on(event, fn))
      if (prop === 'off') return (event: string, fn: (...args: any[]) => void) => (pick(event) ? pick(event)!.delete(fn) : target.off(event, fn))
      const value = Reflect.get(target, prop, target)
      return typeof value === 'function' ? value.bind(target) : value
    },
  })
  shared.set(awareness, proxy)
  return proxy
}

const NOTE_PREFIX = 'note:'
const trackers = new WeakMap<object, { doc: Y.Doc; notes: ShallowRef<ReadonlySet<string>> }>()

/** The note a caret's position lies in; null when it lies in none, undefined while its text has not arrived. */
export function caretNote(doc: Y.Doc, position: unknown): string | null | undefined {
  if (!position || typeof position !== 'object') return null
  let abs: Y.AbsolutePosition | null
  try {
    abs = Y.createAbsolutePositionFromRelativePosition(Y.createRelativePositionFromJSON(position), doc)
  } catch {
    return null
  }
  if (!abs) return undefined
  let type: Y.AbstractType<any> | null = abs.type
  while (type?._item) type = type._item.parent as Y.AbstractType<any> | null
  if (!type) return null
  for (const [name, root] of doc.share) if (root === type) return name.startsWith(NOTE_PREFIX) ? name.slice(NOTE_PREFIX.length) : null
  return null
}

/**
 * The ids of the notes in which another person's caret stands, for one awareness and its
 * document. Worked out again only when a caret or name changes, and after document updates
 * while some caret points at text that has not arrived yet.
 */
export function remoteCaretNotes(awareness: AwarenessLike & { clientID: number }, doc: Y.Doc): ShallowRef<ReadonlySet<string>> {
  const known = trackers.get(awareness)
  if (known && known.doc === doc) return known.notes
  const notes = shallowRef<ReadonlySet<string>>(new Set())
  let waiting = false
  const recompute = () => {
    const next = new Set<string>()
    waiting = false
    for (const [id, state] of awareness.getStates()) {
      if (id === awareness.clientID) continue
      const cursor = state?.cursor as { anchor?: unknown; head?: unknown } | null | undefined
      if (!cursor) continue
      const note = caretNote(doc, cursor.head)
      if (note) next.add(note)
      else if (note === undefined) waiting = true
    }
    const before = notes.value
    if (next.size !== before.size || [...next].some((n) => !before.has(n))) notes.value = next
  }
  caretAwareness(awareness).on('change', recompute)
  doc.on('update', () => {
    if (waiting) recompute()
  })
  recompute()
  trackers.set(awareness, { doc, notes })
  return notes
}
