import type { FieldCodec } from './codecs'
import { caseFileFields } from './kinds/caseFile'
import { contactCardFields } from './kinds/contactCard'
import { eventFields } from './kinds/event'
import { DOCUMENT_READ_ONLY, documentFields, imageFields, mediaFinish, pinMapFields, videoFields } from './kinds/mediaCards'
import { pollFields, pollGuard } from './kinds/poll'
import { signupFields, signupFinish } from './kinds/signup'
import { labelFields, textFields } from './kinds/text'
import { todoFields } from './kinds/todo'
import { isKindName, type BoardObject, type KindName } from './types'

// The kind registry: every board kind with its box, flags, pins, tally and fields. Its order is
// the order of the add buttons and of the folder card's summary.

/** Where a card's top pins sit, as offsets within the unscaled card. */
export type PinPlacement =
  | { kind: 'two'; side: number; down: number }
  | { kind: 'right'; right: number; down: number }
  | { kind: 'centre'; down: number }
  | { kind: 'map' }

export type PickKind = 'nothing' | 'image' | 'video' | 'document' | 'caseFile' | 'indexCard'

export interface KindFields {
  /** The kind's own keys, in the order they are seeded. */
  fields: Record<string, FieldCodec>
  readOnly?: readonly string[]
  /** Whether a patch may change this key of the record as read. */
  guard?: (object: BoardObject, key: string) => boolean
  /** Applied after reading. */
  finish?: (object: BoardObject) => BoardObject
}

export interface KindDef extends Required<Omit<KindFields, 'guard' | 'finish'>>, Pick<KindFields, 'guard' | 'finish'> {
  type: KindName
  label: string
  box: { width: number; height: number }
  flat: boolean
  rigid: boolean
  fixedSize: boolean
  canAdd: boolean
  pins: PinPlacement
  picks: PickKind
  tally: readonly [string, string] | null
  icon: string
  addTip: string
  takesPins: boolean
}

interface Row {
  type: KindName
  label: string
  box: [number, number]
  flat?: boolean
  rigid?: boolean
  fixedSize?: boolean
  canAdd?: boolean
  pins: PinPlacement
  picks?: PickKind
  tally: readonly [string, string] | null
  addTip?: string
}

const twoPins = (side: number, down: number): PinPlacement => ({ kind: 'two', side, down })

const ROWS: readonly Row[] = [
  { type: 'text', label: 'text note', box: [200, 150], pins: twoPins(12, 12), tally: ['note', 'notes'] },
  { type: 'label', label: 'label', box: [320, 80], pins: twoPins(24, 12), tally: ['label', 'labels'] },
  { type: 'image', label: 'image', box: [300, 200], pins: twoPins(24, 12), picks: 'image', tally: ['photo', 'photos'] },
  { type: 'video', label: 'video', box: [400, 225], rigid: true, pins: twoPins(24, 12), picks: 'video', tally: ['clip', 'clips'] },
  { type: 'folder', label: 'folder', box: [280, 190], rigid: true, canAdd: false, pins: { kind: 'right', right: 30, down: 38 }, tally: null },
  { type: 'pinMap', label: 'pin map', box: [768, 576], flat: true, rigid: true, pins: { kind: 'map' }, picks: 'image', tally: ['map', 'maps'] },
  { type: 'document', label: 'document', box: [224, 164], fixedSize: true, pins: twoPins(24, 34), picks: 'document', tally: ['document', 'documents'] },
  { type: 'poll', label: 'poll', box: [260, 200], pins: twoPins(12, 12), tally: ['poll', 'polls'] },
  { type: 'todo', label: 'to-do list', box: [260, 220], pins: twoPins(12, 12), tally: ['list', 'lists'] },
  { type: 'signup', label: 'sign-up sheet', box: [320, 152], rigid: true, pins: { kind: 'centre', down: 14 }, tally: ['sign-up sheet', 'sign-up sheets'] },
  { type: 'event', label: 'event', box: [300, 280], pins: twoPins(24, 12), tally: ['notice', 'notices'] },
  {
    type: 'folderLink', label: 'link card', box: [240, 160], rigid: true, pins: { kind: 'right', right: 30, down: 38 },
    picks: 'caseFile', tally: ['linked file', 'linked files'], addTip: 'Link another board',
  },
  {
    type: 'contactCard', label: 'contact card', box: [150, 176], rigid: true, fixedSize: true, pins: { kind: 'centre', down: 14 },
    picks: 'indexCard', tally: ['person', 'people'], addTip: 'Place a contact card',
  },
]

/**
 * The fields of each kind. Kinds whose fields are not declared here yet read with the common
 * keys only; adding one is adding its entry (fields, read-only keys, guard, finishing step).
 */
const FIELDS: Partial<Record<KindName, KindFields>> = {
  text: { fields: textFields },
  label: { fields: labelFields },
  todo: { fields: todoFields },
  folder: { fields: caseFileFields },
  folderLink: { fields: caseFileFields },
  contactCard: { fields: contactCardFields },
  poll: { fields: pollFields, guard: pollGuard },
  signup: { fields: signupFields, finish: signupFinish },
  event: { fields: eventFields },
  image: { fields: imageFields, finish: mediaFinish },
  video: { fields: videoFields, finish: mediaFinish },
  pinMap: { fields: pinMapFields, finish: mediaFinish },
  document: { fields: documentFields, readOnly: DOCUMENT_READ_ONLY, finish: mediaFinish },
}

function build(row: Row): KindDef {
  const f = FIELDS[row.type] ?? { fields: {} }
  return {
    type: row.type,
    label: row.label,
    box: { width: row.box[0], height: row.box[1] },
    flat: row.flat ?? false,
    rigid: row.rigid ?? false,
    fixedSize: row.fixedSize ?? false,
    canAdd: row.canAdd ?? true,
    pins: row.pins,
    picks: row.picks ?? 'nothing',
    tally: row.tally,
    icon: row.type === 'text' ? 'note' : row.type,
    addTip: row.addTip ?? `Add ${row.label}`,
    takesPins: row.type === 'pinMap',
    fields: f.fields,
    readOnly: f.readOnly ?? [],
    guard: f.guard,
    finish: f.finish,
  }
}

export const KINDS: readonly KindDef[] = ROWS.map(build)
const BY_TYPE = new Map(KINDS.map((k) => [k.type, k]))

/** The kind of a stored `type`; anything unknown is a text note. */
export function kindOf(type: unknown): KindDef {
  return BY_TYPE.get(isKindName(type) ? type : 'text')!
}

/** The kinds offered by the toolbar and the board's menu, in registry order. */
export const ADDABLE_KINDS: readonly KindDef[] = KINDS.filter((k) => k.canAdd)

/** Kinds a card is resized by its grip. */
export const canResize = (type: KindName) =>
  type !== 'folder' && type !== 'folderLink' && type !== 'contactCard' && type !== 'document'
