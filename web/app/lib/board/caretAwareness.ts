// The board's awareness as the note editors' caret plugin sees it: its "change" and "update" events pass
// only when someone's caret or name changed. Pointers and views change every frame, and each
// change would otherwise redraw the carets of every note on the board.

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
