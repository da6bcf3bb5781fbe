import { isHexColor } from '../colors'
import { copyIdRecord, idRecord } from '../idRecord'
import type { RawRecord, Write } from './types'

// Field codecs: each kind declares its own keys with one of these. A codec reads a key from a
// stored record, seeds it into a new record and turns an old and a new value into writes.
// Stored values come from any peer, so reading never trusts their type.

export interface FieldCodec<T = unknown> {
  /** The value as read; undefined means the field is absent. */
  read(raw: RawRecord, key: string): T | undefined
  /** Writes of a new record, from the creation input. */
  seed(input: Readonly<Record<string, unknown>>, key: string): Write[]
  /** Writes that turn the value as read into the new one; none when nothing changes. */
  patch(key: string, oldValue: T | undefined, newValue: unknown): Write[]
}

/** A number that can be drawn: infinities are refused too, so no peer can blow up a layout. */
export const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v)
export const isText = (v: unknown): v is string => typeof v === 'string'
export const isPlainObject = (v: unknown): v is Record<string, unknown> =>
  !!v && typeof v === 'object' && !Array.isArray(v) && !(v instanceof Date)

const samePatch = (key: string, oldValue: unknown, newValue: unknown): Write[] =>
  oldValue === newValue ? [] : [{ key, value: newValue }]

/** plain(default, check): any value, read through the check. */
export function plain<T>(fallback: T, check: (v: unknown) => T = (v) => (v === undefined ? fallback : (v as T))): FieldCodec<T> {
  return {
    read: (raw, key) => check(raw.get(key)),
    seed: (input, key) => [{ key, value: input[key] !== undefined ? input[key] : fallback }],
    patch: samePatch,
  }
}

/** A typed plain value: a patch with a value of the wrong type writes nothing. */
function typed<T>(fallback: T, valid: (v: unknown) => boolean, check: (v: unknown) => T): FieldCodec<T> {
  return {
    ...plain(fallback, check),
    seed: (input, key) => [{ key, value: valid(input[key]) ? input[key] : fallback }],
    patch: (key, oldValue, newValue) => (valid(newValue) ? samePatch(key, oldValue, newValue) : []),
  }
}

export const text = (fallback: string): FieldCodec<string> => typed(fallback, isText, (v) => (isText(v) ? v : fallback))
export const number = (fallback: number): FieldCodec<number> => typed(fallback, isNumber, (v) => (isNumber(v) ? v : fallback))
export const flag = (fallback: boolean): FieldCodec<boolean> => {
  const isFlag = (v: unknown) => typeof v === 'boolean'
  return typed(fallback, isFlag, (v) => (isFlag(v) ? (v as boolean) : fallback))
}
export function choice<T extends string>(list: readonly T[], fallback: T): FieldCodec<T> {
  const member = (v: unknown) => (list as readonly unknown[]).includes(v)
  return typed(fallback, member, (v) => (member(v) ? (v as T) : fallback))
}
/** Colours are drawn into styles: only # and six hexadecimal digits read as stored. */
export const color = (fallback: string): FieldCodec<string> =>
  typed(fallback, isHexColor, (v) => (isHexColor(v) ? v.toLowerCase() : fallback))

/** Text that may be absent: written at creation only when given. */
export function optionalText(): FieldCodec<string> {
  return {
    read: (raw, key) => (isText(raw.get(key)) ? (raw.get(key) as string) : undefined),
    seed: (input, key) => (input[key] !== undefined ? [{ key, value: input[key] }] : []),
    patch: samePatch,
  }
}

/** A media path kept both in the key and in the common `content`. */
export function filePath(): FieldCodec<string> {
  const pick = (own: unknown, content: unknown) => (isText(own) ? own : isText(content) ? content : '')
  return {
    read: (raw, key) => pick(raw.get(key), raw.get('content')),
    seed: (input, key) => [{ key, value: pick(input[key], input.content) }],
    patch: samePatch,
  }
}

/** An entry as read, always carrying its id. */
export interface Entry {
  id: string
  [key: string]: unknown
}
export type EntryMap<T extends { id: string } = Entry> = Record<string, T>

// Entry ids come from any peer: maps are read and built without a prototype, and an id is
// looked up only as an own key, so "__proto__" or "constructor" is an entry like any other.

/** The entry stored under `id`, never an inherited member. */
export function entryOf<T>(map: Readonly<Record<string, T>> | undefined, id: string): T | undefined {
  return map && Object.hasOwn(map, id) ? map[id] : undefined
}

/** A copy of the map with `id` set to `value`. */
export function withEntry<T>(map: Readonly<Record<string, T>> | undefined, id: string, value: T): Record<string, T> {
  const out = copyIdRecord<T>(map ?? idRecord<T>())
  out[id] = value
  return out
}

/** A copy of the map without `id`. */
export function withoutEntry<T>(map: Readonly<Record<string, T>> | undefined, id: string): Record<string, T> {
  const out = copyIdRecord<T>(map ?? idRecord<T>())
  delete out[id]
  return out
}

// The stored value stays a plain object (the document takes no other), built by defining its
// keys so that one named "__proto__" is a key, not a new prototype.
function entryObject(id: string, entry: Record<string, unknown>): Record<string, unknown> {
  return Object.fromEntries([...Object.entries(entry).filter(([, v]) => v !== undefined), ['id', id]])
}

function shallowEqual(a: Record<string, unknown>, b: Record<string, unknown>): boolean {
  const ka = Object.keys(a).filter((k) => a[k] !== undefined)
  const kb = Object.keys(b).filter((k) => b[k] !== undefined)
  return ka.length === kb.length && ka.every((k) => a[k] === b[k])
}

/**
 * entry map(prefix, parse): one key per entry, the prefix and the entry id, holding a JSON object.
 * A removed entry keeps its key holding null, which reading skips.
 */
export function entryMap<T extends { id: string }>(
  prefix: string,
  parse: (id: string, value: unknown) => T | null,
): FieldCodec<EntryMap<T>> & { prefix: string } {
  const writesFor = (oldMap: EntryMap<T> | undefined, newValue: unknown): Write[] => {
    const writes: Write[] = []
    const next = isPlainObject(newValue) ? newValue : idRecord<unknown>()
    const old = oldMap ?? idRecord<T>()
    for (const [id, entry] of Object.entries(next)) {
      if (!id || !isPlainObject(entry)) continue
      const stored = entryOf(old, id)
      const written = entryObject(id, entry)
      if (stored && shallowEqual(stored as Record<string, unknown>, written)) continue
      writes.push({ key: prefix + id, value: written })
    }
    for (const id of Object.keys(old)) {
      if (!isPlainObject(entryOf(next, id))) writes.push({ key: prefix + id, value: null })
    }
    return writes
  }
  return {
    prefix,
    read(raw) {
      const out: EntryMap<T> = idRecord<T>()
      for (const [key, value] of raw) {
        if (!key.startsWith(prefix) || key.length === prefix.length) continue
        const id = key.slice(prefix.length)
        const entry = parse(id, value)
        if (entry) out[id] = entry
      }
      return out
    },
    seed: (input, key) => writesFor(undefined, input[key]),
    patch: (_key, oldValue, newValue) => writesFor(oldValue, newValue),
  }
}
