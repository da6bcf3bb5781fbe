// Objects keyed by ids that arrive from the network. Without a prototype, an id such as
// "__proto__" or "constructor" is an ordinary key: it cannot replace the prototype, and a
// missing one never reads as an inherited member.

export type IdRecord<T> = Record<string, T>

export function idRecord<T>(entries?: Iterable<readonly [string, T]>): IdRecord<T> {
  const out = Object.create(null) as IdRecord<T>
  if (entries) for (const [id, value] of entries) out[id] = value
  return out
}

/** A copy that stays without a prototype. */
export function copyIdRecord<T>(record: IdRecord<T>): IdRecord<T> {
  return Object.assign(idRecord<T>(), record)
}
