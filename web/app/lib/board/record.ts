import { idRecord } from '../idRecord'
import { isNumber, isText } from './codecs'
import { kindOf } from './registry'
import { CONNECTION_STYLES, type BoardObject, type Connection, type ConnectionStyle, type RawRecord, type Write } from './types'

// Object and connection records: reading with defaults, seeding a new record, and the patch list.

/** The keys every kind has that patch as plain values. */
export const GEOMETRY_KEYS = ['x', 'y', 'width', 'height', 'content', 'rotation', 'scaleX', 'scaleY', 'zIndex'] as const

const numOr = (v: unknown, fallback: number) => (isNumber(v) ? v : fallback)
const textOr = (v: unknown, fallback: string) => (isText(v) ? v : fallback)
/** Dates hold at most 8.64e15 ms either side of the epoch; a time beyond reads as the reader's. */
const MAX_TIME = 8.64e15
const dateOr = (v: unknown, now: number) => new Date(isNumber(v) && Math.abs(v) <= MAX_TIME ? v : now)
const timeOf = (v: unknown): number | undefined => (v instanceof Date ? v.getTime() : isNumber(v) ? v : undefined)

/** Reads an object record; wrong or missing values read as defaults, an unknown kind as a text note. */
export function readObject(id: string, raw: RawRecord, now = Date.now()): BoardObject {
  const kind = kindOf(raw.get('type'))
  let object: BoardObject = {
    id,
    type: kind.type,
    x: numOr(raw.get('x'), 0),
    y: numOr(raw.get('y'), 0),
    width: kind.fixedSize ? kind.box.width : numOr(raw.get('width'), kind.box.width),
    height: kind.fixedSize ? kind.box.height : numOr(raw.get('height'), kind.box.height),
    content: textOr(raw.get('content'), ''),
    rotation: numOr(raw.get('rotation'), 0),
    scaleX: numOr(raw.get('scaleX'), 1),
    scaleY: numOr(raw.get('scaleY'), 1),
    zIndex: numOr(raw.get('zIndex'), 0),
    createdAt: dateOr(raw.get('createdAt'), now),
    updatedAt: dateOr(raw.get('updatedAt'), now),
  }
  for (const [key, codec] of Object.entries(kind.fields)) {
    const value = codec.read(raw, key)
    if (value !== undefined) object[key] = value
  }
  if (kind.finish) object = kind.finish(object)
  return object
}

/** Creation input: a partial record whose `type` names the kind; dates may be date values. */
export type ObjectInput = { type: string; id?: string } & Record<string, unknown>

/** The writes of a new record: `type`, the common keys, then the kind's fields in order. */
export function seedObject(input: ObjectInput, zOrderLength: number, now = Date.now()): Write[] {
  const kind = kindOf(input.type)
  const given = (key: string, fallback: number) => numOr(input[key], fallback)
  const writes: Write[] = [
    { key: 'type', value: kind.type },
    { key: 'x', value: given('x', 0) },
    { key: 'y', value: given('y', 0) },
    { key: 'width', value: given('width', kind.box.width) },
    { key: 'height', value: given('height', kind.box.height) },
    { key: 'content', value: textOr(input.content, '') },
    { key: 'rotation', value: given('rotation', 0) },
    { key: 'scaleX', value: given('scaleX', 1) },
    { key: 'scaleY', value: given('scaleY', 1) },
    { key: 'zIndex', value: given('zIndex', zOrderLength) },
    { key: 'createdAt', value: timeOf(input.createdAt) ?? now },
    { key: 'updatedAt', value: timeOf(input.updatedAt) ?? now },
  ]
  const fieldInput = idRecord<unknown>()
  for (const [k, v] of Object.entries(input)) fieldInput[k] = v instanceof Date ? v.getTime() : v
  for (const [key, codec] of Object.entries(kind.fields)) writes.push(...codec.seed(fieldInput, key))
  return writes
}

/** A patch of an object: keys and their new values; undefined values are left out. */
export type ObjectPatch = Record<string, unknown>

/**
 * The writes of a patch against the record as read: only keys the kind lets change, only values
 * that differ, then `updatedAt`. An empty list writes nothing.
 */
export function patchWrites(current: BoardObject, patch: ObjectPatch, now = Date.now()): Write[] {
  const kind = kindOf(current.type)
  const writes: Write[] = []
  for (const [key, value] of Object.entries(patch)) {
    if (value === undefined) continue
    const geometry = (GEOMETRY_KEYS as readonly string[]).includes(key)
    const codec = geometry ? null : kind.fields[key]
    if (!geometry) {
      if (!codec || kind.readOnly.includes(key)) continue
      if (kind.guard && !kind.guard(current, key)) continue
    }
    if (value instanceof Date) {
      writes.push({ key, value: value.getTime() })
      continue
    }
    if (codec) writes.push(...codec.patch(key, current[key], value))
    else if ((key === 'content' ? isText(value) : isNumber(value)) && current[key] !== value) writes.push({ key, value })
  }
  if (writes.length) writes.push({ key: 'updatedAt', value: now })
  return writes
}

export const CONNECTION_KEYS = ['sourceObjectId', 'sourcePinId', 'targetObjectId', 'targetPinId', 'style'] as const

export function readStyle(v: unknown): ConnectionStyle {
  return (CONNECTION_STYLES as readonly unknown[]).includes(v) ? (v as ConnectionStyle) : 'red'
}

export function readConnection(id: string, raw: RawRecord, now = Date.now()): Connection {
  return {
    id,
    sourceObjectId: textOr(raw.get('sourceObjectId'), ''),
    sourcePinId: textOr(raw.get('sourcePinId'), ''),
    targetObjectId: textOr(raw.get('targetObjectId'), ''),
    targetPinId: textOr(raw.get('targetPinId'), ''),
    style: readStyle(raw.get('style')),
    createdAt: dateOr(raw.get('createdAt'), now),
    updatedAt: dateOr(raw.get('updatedAt'), now),
  }
}

export type ConnectionPatch = Partial<Record<(typeof CONNECTION_KEYS)[number], unknown>> & Record<string, unknown>

/** The writes of a thread patch: its own keys with values of the right type, changed ones only. */
export function connectionPatchWrites(current: Connection, patch: ConnectionPatch, now = Date.now()): Write[] {
  const writes: Write[] = []
  for (const key of CONNECTION_KEYS) {
    const value = patch[key]
    if (value === undefined) continue
    if (key === 'style') {
      if (!(CONNECTION_STYLES as readonly unknown[]).includes(value)) continue
    } else if (!isText(value)) continue
    if (current[key] !== value) writes.push({ key, value })
  }
  if (writes.length) writes.push({ key: 'updatedAt', value: now })
  return writes
}
