import { kindOf } from './registry'
import type { BoardObject } from './types'

// Stacking order: `zOrder` lists ids back to front; an id may appear more than once when two
// people brought cards forward at once, and its last place counts.

/** The ids of `zOrder` (texts only), each at its last place. */
export function dedupeZOrder(raw: readonly unknown[]): string[] {
  const last = new Map<string, number>()
  raw.forEach((id, i) => {
    if (typeof id === 'string') last.set(id, i)
  })
  return [...last.entries()].sort((a, b) => a[1] - b[1]).map(([id]) => id)
}

/** Objects in drawing order, back to front; flat kinds always first. */
export function orderObjects(objects: readonly BoardObject[], zOrder: readonly string[]): BoardObject[] {
  let ordered: BoardObject[]
  if (zOrder.length === 0) {
    ordered = objects.map((o, i) => [o, i] as const).sort((a, b) => a[0].zIndex - b[0].zIndex || a[1] - b[1]).map(([o]) => o)
  } else {
    const byId = new Map(objects.map((o) => [o.id, o]))
    const listed = new Set<string>()
    ordered = []
    for (const id of zOrder) {
      const o = byId.get(id)
      if (o && !listed.has(id)) {
        ordered.push(o)
        listed.add(id)
      }
    }
    for (const o of objects) if (!listed.has(o.id)) ordered.push(o)
  }
  return [...ordered.filter((o) => kindOf(o.type).flat), ...ordered.filter((o) => !kindOf(o.type).flat)]
}
