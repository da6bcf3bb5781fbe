// People cards of the index: how records read, how they are written, and how edits merge.

export const LINE_KINDS = ['phone', 'signal', 'email', 'address', 'handle', 'other'] as const
export type LineKind = (typeof LINE_KINDS)[number]
export const LINE_KIND_LABELS: Record<LineKind, string> = {
  phone: 'Phone',
  signal: 'Signal',
  email: 'Email',
  address: 'Address',
  handle: 'Handle',
  other: 'Other',
}
export const LINE_PREFIX = 'line:'
export const NAME_MAX = 60
export const FIELD_MAX = 120
export const LINE_VALUE_MAX = 2000

export interface ContactLine {
  id: string
  kind: LineKind
  value: string
  createdAt: number
}

export interface IndexCard {
  id: string
  name: string
  role: string
  org: string
  dept: string
  note: string
  photoPath: string
  lines: ContactLine[]
  createdAt: number
  updatedAt: number
}

export const TEXT_FIELDS = ['name', 'role', 'org', 'dept', 'note', 'photoPath'] as const
export type TextField = (typeof TEXT_FIELDS)[number]

export type CardFields = Pick<IndexCard, TextField> & { lines: ContactLine[] }

/** Cuts to the first n characters, counting code points so no pair is split. */
export function cutChars(text: string, n: number): string {
  if (text.length <= n) return text
  return Array.from(text).slice(0, n).join('')
}

export function cleanName(name: string): string {
  return cutChars(name.trim(), NAME_MAX)
}

export function cleanField(value: string): string {
  return cutChars(value.trim(), FIELD_MAX)
}

/** The stored form of a text field (name 60 characters, others 120, photoPath as given). */
export function writeRule(field: TextField, value: unknown): string {
  const text = typeof value === 'string' ? value : ''
  if (field === 'name') return cleanName(text)
  if (field === 'photoPath') return text
  return cleanField(text)
}

export function readLineKind(v: unknown): LineKind {
  return (LINE_KINDS as readonly unknown[]).includes(v) ? (v as LineKind) : 'other'
}

/** One "line:" entry as read, or null when it is to be skipped. */
export function readLine(entryId: string, raw: unknown): ContactLine | null {
  if (!entryId || !raw || typeof raw !== 'object' || Array.isArray(raw)) return null
  const r = raw as Record<string, unknown>
  if (typeof r.value !== 'string') return null
  return {
    id: entryId,
    kind: readLineKind(r.kind),
    value: cutChars(r.value, LINE_VALUE_MAX),
    createdAt: typeof r.createdAt === 'number' && Number.isFinite(r.createdAt) ? r.createdAt : 0,
  }
}

export function compareLines(a: ContactLine, b: ContactLine): number {
  return a.createdAt - b.createdAt || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0)
}

/** Reads lines from the entries of a record (key, value pairs). */
export function readLines(entries: Iterable<[string, unknown]>): ContactLine[] {
  const lines: ContactLine[] = []
  for (const [key, value] of entries) {
    if (!key.startsWith(LINE_PREFIX)) continue
    const line = readLine(key.slice(LINE_PREFIX.length), value)
    if (line) lines.push(line)
  }
  return lines.sort(compareLines)
}

const textOr = (v: unknown, fallback = '') => (typeof v === 'string' ? v : fallback)
const timeOr = (v: unknown, now: number) => (typeof v === 'number' && Number.isFinite(v) ? v : now)

/** A card as read from its record's entries; wrong or missing values read as defaults. */
export function readCard(id: string, entries: Iterable<[string, unknown]>, now: number): IndexCard {
  const all = [...entries]
  const get = new Map(all)
  return {
    id,
    name: cutChars(textOr(get.get('name')), 200),
    role: cutChars(textOr(get.get('role')), 500),
    org: cutChars(textOr(get.get('org')), 500),
    dept: cutChars(textOr(get.get('dept')), 500),
    note: cutChars(textOr(get.get('note')), 2000),
    photoPath: cutChars(textOr(get.get('photoPath')), 500),
    lines: readLines(all),
    createdAt: timeOr(get.get('createdAt'), now),
    updatedAt: timeOr(get.get('updatedAt'), now),
  }
}

export const isBlank = (s: string) => s.trim() === ''

export function sameLine(a: ContactLine, b: ContactLine): boolean {
  return a.id === b.id && a.kind === b.kind && a.value === b.value && a.createdAt === b.createdAt
}

export interface LinesPatchWrite {
  key: string
  value: Record<string, unknown> | null
}

/** Writes that turn the old lines into the new ones: changed or new lines, removed ones as null. */
export function linesPatch(oldLines: ContactLine[], newLines: ContactLine[]): LinesPatchWrite[] {
  const writes: LinesPatchWrite[] = []
  const old = new Map(oldLines.map((l) => [l.id, l]))
  const seen = new Set<string>()
  for (const line of newLines) {
    if (!line.id || seen.has(line.id)) continue
    seen.add(line.id)
    const before = old.get(line.id)
    if (before && sameLine(before, line)) continue
    writes.push({ key: LINE_PREFIX + line.id, value: { id: line.id, kind: readLineKind(line.kind), value: line.value, createdAt: line.createdAt } })
  }
  for (const id of old.keys()) if (!seen.has(id)) writes.push({ key: LINE_PREFIX + id, value: null })
  return writes
}

export type CardPatch = Partial<Pick<IndexCard, TextField>> & { lines?: ContactLine[] }

/**
 * The patch that saves an edited card without undoing what others changed meanwhile: only the
 * fields this person changed, and the stored lines with this person's line changes applied.
 */
export function mergeCardEdit(opened: CardFields, edited: CardFields, stored: CardFields): CardPatch {
  const patch: CardPatch = {}
  for (const field of TEXT_FIELDS) {
    if (writeRule(field, edited[field]) !== writeRule(field, opened[field])) patch[field] = writeRule(field, edited[field])
  }
  const openedById = new Map(opened.lines.map((l) => [l.id, l]))
  const form = edited.lines.filter((l) => !isBlank(l.value))
  const formIds = new Set(form.map((l) => l.id))
  const result = new Map<string, ContactLine>()
  for (const line of stored.lines) {
    const before = openedById.get(line.id)
    const removedHere = before !== undefined && !formIds.has(line.id)
    const filledMeanwhile = before !== undefined && isBlank(before.value) && !isBlank(line.value)
    if (removedHere && !filledMeanwhile) continue
    result.set(line.id, line)
  }
  for (const line of form) {
    const before = openedById.get(line.id)
    if (before && sameLine(before, line)) continue
    result.set(line.id, { ...line, value: line.value.trim() })
  }
  patch.lines = [...result.values()].sort(compareLines)
  return patch
}

const collator = typeof Intl !== 'undefined' ? new Intl.Collator(undefined, { sensitivity: 'base' }) : null

/** Index order: name ignoring case and accents, then creation time. */
export function compareCards(a: IndexCard, b: IndexCard): number {
  const byName = collator ? collator.compare(a.name, b.name) : a.name.localeCompare(b.name)
  return byName || a.createdAt - b.createdAt
}

/** The index page's search: a case-insensitive substring of name, role, org, dept or a line. */
export function cardMatches(card: IndexCard, query: string): boolean {
  const q = query.trim().toLowerCase()
  if (!q) return true
  const texts = [card.name, card.role, card.org, card.dept, ...card.lines.map((l) => l.value)]
  return texts.some((t) => t.toLowerCase().includes(q))
}

/** The first card whose name equals the trimmed text ignoring case; an empty text finds nothing. */
export function findByName(cards: Iterable<IndexCard>, text: string): IndexCard | null {
  const q = text.trim().toLowerCase()
  if (!q) return null
  for (const card of cards) if (card.name.trim().toLowerCase() === q) return card
  return null
}

/** A new editor line: kind phone, empty value, made now. */
export function newLine(id: string, now: number): ContactLine {
  return { id, kind: 'phone', value: '', createdAt: now }
}
