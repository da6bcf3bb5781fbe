import { isPlaceholderName } from '../../names'
import { idRecord } from '../../idRecord'
import { entryMap, entryOf, isNumber, isPlainObject, isText, text, type EntryMap, type FieldCodec, withEntry, withoutEntry } from '../codecs'
import type { BoardObject } from '../types'

// Sign-up sheets ("signup"): jobs ("slot:" entries) with numbered places, and names written into
// them ("claim:" entries). Every name is an entry of its own, so two people signing the last
// place at once both get a claim; the later one (then the larger id) is seated as a reserve.
//
// Model API:
// - `signupFields`, `signupFinish` (the registry's row): `heading`, `slots`, `claims`; claims of
//   a slot that does not exist are dropped after reading.
// - `readSlot`, `readClaim`, `clampPlaces`: the entry read rules.
// - Seating: `seating(sheet)` → per slot in order: seated claims, reserves, open places;
//   `signupFoot(sheet)` ("3 of 5 places taken"); `sheetHeading(sheet)`.
// - The form: `signupFormFrom(sheet, newId)`, `newSignupRow(id)`, `canPostSignup(form)`,
//   `signupPostPatch(opened, form, sheet, now)`, `struckText(n)`, `FORM_TEXTS`.
// - Names: `nameFieldStart(sheet, slotId, userName)`, `claimPatch(sheet, slotId, typed, signer,
//   cards, id, now)` (refused with "on this slot" for a name already there, any case), `strikePatch`.

export const SLOT_PREFIX = 'slot:'
export const CLAIM_PREFIX = 'claim:'
export const SIGNUP_SHOWN_HEADING = 'Sign-up sheet'
export const PLACES_MIN = 1
export const PLACES_MAX = 24
export const LABEL_MAX = 40
export const WHEN_MAX = 24
export const NAME_MAX = 40
export const ON_THIS_SLOT = 'on this slot'
export const RESERVE_MARK = 'res.'
export const FORM_TEXTS = {
  heading: 'Heading',
  job: 'Job',
  jobHint: 'e.g. Tea tent',
  when: 'When',
  whenHint: 'e.g. 10:00 to 12:00',
  places: 'Places',
  addSlot: 'Add a slot',
  post: 'Post it',
  edit: 'edit',
  yourName: 'Your name',
  anotherName: 'Another name',
} as const

export interface Slot {
  id: string
  label: string
  when: string
  places: number
  createdAt: number
}

export interface Claim {
  id: string
  slotId: string
  name: string
  at: number
  by: string
  contactId?: string
}

/** Places are whole numbers from 1 to 24; anything that is not a finite number is 1. */
export const clampPlaces = (v: unknown) => (isNumber(v) ? Math.min(PLACES_MAX, Math.max(PLACES_MIN, Math.round(v))) : PLACES_MIN)

export function readSlot(id: string, v: unknown): Slot | null {
  if (!isPlainObject(v) || !isText(v.label)) return null
  return {
    id,
    label: v.label,
    when: isText(v.when) ? v.when : '',
    places: clampPlaces(v.places),
    createdAt: isNumber(v.createdAt) ? v.createdAt : 0,
  }
}

export function readClaim(id: string, v: unknown): Claim | null {
  if (!isPlainObject(v) || !isText(v.slotId) || v.slotId === '' || !isText(v.name)) return null
  const name = v.name.trim()
  if (!name) return null
  const claim: Claim = { id, slotId: v.slotId, name, at: isNumber(v.at) ? v.at : 0, by: isText(v.by) ? v.by : '' }
  if (isText(v.contactId) && v.contactId !== '') claim.contactId = v.contactId
  return claim
}

export const signupFields: Record<string, FieldCodec> = {
  heading: text(''),
  slots: entryMap(SLOT_PREFIX, readSlot) as FieldCodec,
  claims: entryMap(CLAIM_PREFIX, readClaim) as FieldCodec,
}

export interface SignupSheet extends BoardObject {
  type: 'signup'
  heading: string
  slots: EntryMap<Slot>
  claims: EntryMap<Claim>
}

type Sheet = Pick<SignupSheet, 'slots' | 'claims'>

/** Claims whose slot is not on the sheet are not shown. */
export function signupFinish(object: BoardObject): BoardObject {
  const slots = (object.slots ?? idRecord()) as EntryMap<Slot>
  const claims = (object.claims ?? idRecord()) as EntryMap<Claim>
  const kept: EntryMap<Claim> = idRecord<Claim>()
  for (const [id, c] of Object.entries(claims)) if (Object.hasOwn(slots, c.slotId)) kept[id] = c
  return { ...object, claims: kept }
}

const byId = (a: { id: string }, b: { id: string }) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0)

export const sortedSlots = (sheet: Pick<SignupSheet, 'slots'>) =>
  Object.values(sheet.slots).sort((a, b) => a.createdAt - b.createdAt || byId(a, b))

export const slotClaims = (sheet: Sheet, slotId: string) =>
  Object.values(sheet.claims)
    .filter((c) => c.slotId === slotId)
    .sort((a, b) => a.at - b.at || byId(a, b))

export interface SeatedSlot {
  slot: Slot
  seated: Claim[]
  reserves: Claim[]
  /** Free places, one open line each. */
  open: number
}

export function seating(sheet: Sheet): SeatedSlot[] {
  return sortedSlots(sheet).map((slot) => {
    const claims = slotClaims(sheet, slot.id)
    const seated = claims.slice(0, slot.places)
    return { slot, seated, reserves: claims.slice(slot.places), open: slot.places - seated.length }
  })
}

/** "{seated} of {places} places taken" ("place" when the sum is 1). */
export function signupFoot(sheet: Sheet): string {
  const rows = seating(sheet)
  const taken = rows.reduce((n, r) => n + r.seated.length, 0)
  const places = rows.reduce((n, r) => n + r.slot.places, 0)
  return `${taken} of ${places} ${places === 1 ? 'place' : 'places'} taken`
}

export const sheetHeading = (sheet: Pick<SignupSheet, 'heading'>) => sheet.heading || SIGNUP_SHOWN_HEADING

// --- the form -------------------------------------------------------------------------------

export interface SignupRow {
  id: string
  label: string
  when: string
  places: number
  /** A row added in this form, not yet a slot. */
  isNew: boolean
  struck: boolean
}

export interface SignupForm {
  heading: string
  rows: SignupRow[]
}

export const newSignupRow = (id: string): SignupRow => ({ id, label: '', when: '', places: 1, isNew: true, struck: false })

/** The form filled from the sheet: its heading and one row per slot, or one empty row. */
export function signupFormFrom(sheet: Pick<SignupSheet, 'heading' | 'slots'>, newId: () => string): SignupForm {
  const slots = sortedSlots(sheet)
  return {
    heading: sheet.heading,
    rows: slots.length
      ? slots.map((s) => ({ id: s.id, label: s.label, when: s.when, places: s.places, isNew: false, struck: false }))
      : [newSignupRow(newId())],
  }
}

/** A step of the places field, held within 1 to 24. */
export const stepPlaces = (places: number, by: number) => clampPlaces(places + by)

export const canPostSignup = (form: SignupForm) =>
  form.rows.some((r) => !r.struck && (!r.isNew || r.label.trim() !== ''))

export const struckText = (names: number) => (names === 0 ? 'struck' : `struck with ${names} name${names === 1 ? '' : 's'}`)

const cleanLabel = (s: string) => s.trim().slice(0, LABEL_MAX)
const cleanWhen = (s: string) => s.trim().slice(0, WHEN_MAX)

export type SignupPatch = {
  heading: string
  slots: EntryMap<Slot>
  claims?: EntryMap<Claim>
}

/**
 * The one patch of a posted form, built on the sheet as stored now: struck slots go with their
 * names, existing slots take only what this participant changed since the form opened, new rows
 * become slots in the form's order; what others added meanwhile stays.
 */
export function signupPostPatch(opened: SignupForm, form: SignupForm, sheet: Pick<SignupSheet, 'heading' | 'slots' | 'claims'>, now: number): SignupPatch {
  const struck = new Set(form.rows.filter((r) => r.struck && !r.isNew).map((r) => r.id))
  const slots: EntryMap<Slot> = idRecord<Slot>()
  for (const [id, s] of Object.entries(sheet.slots)) if (!struck.has(id)) slots[id] = s
  const claims: EntryMap<Claim> = idRecord<Claim>()
  let dropsClaims = false
  for (const [id, c] of Object.entries(sheet.claims)) {
    if (struck.has(c.slotId)) dropsClaims = true
    else claims[id] = c
  }
  const openedRows = new Map(opened.rows.map((r) => [r.id, r]))
  let newIndex = 0
  for (const row of form.rows) {
    if (row.struck) continue
    const label = cleanLabel(row.label)
    const when = cleanWhen(row.when)
    const places = clampPlaces(row.places)
    if (!row.isNew) {
      const stored = entryOf(slots, row.id)
      const was = openedRows.get(row.id)
      if (!stored) continue
      const next: Slot = { ...stored }
      if (!was || row.label !== was.label) {
        if (label) next.label = label
      }
      if (!was || row.when !== was.when) next.when = when
      if (!was || row.places !== was.places) next.places = places
      slots[row.id] = next
    } else if (label) {
      slots[row.id] = { id: row.id, label, when, places, createdAt: now + newIndex }
      newIndex += 1
    }
  }
  const patch: SignupPatch = { heading: form.heading === opened.heading ? sheet.heading : form.heading.trim(), slots }
  if (dropsClaims) patch.claims = claims
  return patch
}

// --- names ----------------------------------------------------------------------------------

const sameName = (a: string, b: string) => a.trim().toLowerCase() === b.trim().toLowerCase()

const nameOnSlot = (sheet: Sheet, slotId: string, name: string) =>
  name.trim() !== '' && slotClaims(sheet, slotId).some((c) => sameName(c.name, name))

/** The name field an open line starts: the participant's own name unless it is a placeholder or already there. */
export function nameFieldStart(sheet: Sheet, slotId: string, userName: string | null | undefined): { initial: string; hint: string } {
  const name = isText(userName) ? userName.trim() : ''
  const already = nameOnSlot(sheet, slotId, name)
  const usable = name !== '' && !isPlaceholderName(name) && !already
  return { initial: usable ? name.slice(0, NAME_MAX) : '', hint: already ? FORM_TEXTS.anotherName : FORM_TEXTS.yourName }
}

export interface Signer {
  userId?: string | null
  userName?: string | null
  contactId?: string | null
}

/** Writes one new claim; refuses a name that is already on the slot, whatever its case. */
export function claimPatch(
  sheet: Sheet,
  slotId: string,
  typed: string,
  signer: Signer,
  cards: Iterable<{ id: string; name: string }>,
  id: string,
  now: number,
): { patch: { claims: EntryMap<Claim> } } | { refused: string } | null {
  if (!Object.hasOwn(sheet.slots, slotId)) return null
  const name = (isText(typed) ? typed : '').trim().slice(0, NAME_MAX).trim()
  if (!name) return null
  if (nameOnSlot(sheet, slotId, name)) return { refused: ON_THIS_SLOT }
  const claim: Claim = { id, slotId, name, at: now, by: isText(signer.userId) ? signer.userId : '' }
  const own = isText(signer.userName) && signer.userName.trim() === name && isText(signer.contactId) && signer.contactId !== ''
  if (own) claim.contactId = signer.contactId!
  else {
    for (const card of cards) {
      if (isText(card.name) && sameName(card.name, name) && isText(card.id) && card.id) {
        claim.contactId = card.id
        break
      }
    }
  }
  return { patch: { claims: withEntry(sheet.claims, id, claim) } }
}

/** Strikes one name: its key then holds null. */
export function strikePatch(sheet: Sheet, claimId: string): { claims: EntryMap<Claim> } | null {
  if (!Object.hasOwn(sheet.claims, claimId)) return null
  return { claims: withoutEntry(sheet.claims, claimId) }
}
