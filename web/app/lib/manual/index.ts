// The field manual: its record, its sections rendered from their sources, and
// the lookups of the pages. Everything here is one chunk of the build.
import { fnv1a } from '../hash'
import { renderSection, type ManualHeading } from './markup'
import { MANUAL_OUTLINE, type ManualGroup } from './outline'
import { MANUAL_REVISIONS, type ManualRevision } from './revisions'
import { SOURCES } from './sources'
import measured from './sheets.json'

export type { ManualGroup } from './outline'
export type { ManualHeading } from './markup'

export type { ManualRevision } from './revisions'

export interface ManualPage {
  slug: string
  group: ManualGroup
  part: number | null
  title: string
  shortTitle: string
  summary: string
  html: string
  headings: ManualHeading[]
  figures: string[]
  lines: number
  folio: string
}

export interface Manual {
  formCode: string
  title: string
  subtitle: string
  authority: string
  version: string
  edition: string
  issued: string
  revisions: ManualRevision[]
  pdf: string
  pages: ManualPage[]
}

export const MANUAL_PDF = 'Vantry-Field-Manual-1.7.1.pdf'
export const MANUAL_PDF_PATH = `/manual/${MANUAL_PDF}`

/** Printed lines on one sheet of the print copy, for a section the print copy has not measured. */
export const LINES_PER_SHEET = 46

/** Sheets of the print copy as scripts/manual-pdf measured them: the contents and each section. */
export interface SheetCounts {
  contents: number
  sections: Record<string, number>
}

export function romanLower(n: number): string {
  const table: [number, string][] = [[1000, 'm'], [900, 'cm'], [500, 'd'], [400, 'cd'], [100, 'c'], [90, 'xc'], [50, 'l'], [40, 'xl'], [10, 'x'], [9, 'ix'], [5, 'v'], [4, 'iv'], [1, 'i']]
  let out = ''
  for (const [value, letters] of table) {
    while (n >= value) {
      out += letters
      n -= value
    }
  }
  return out
}

function build(counts: SheetCounts): ManualPage[] {
  const taken = new Set<string>()
  // the cover is sheet i, the contents follow it
  let frontSheet = 1 + Math.max(1, counts.contents) + 1
  let sheet = 1
  return MANUAL_OUTLINE.map((entry) => {
    const src = SOURCES[entry.slug]
    if (src === undefined) throw new Error(`the manual has no text for ${entry.slug}`)
    const rendered = renderSection(src, { slug: entry.slug, part: entry.part, taken })
    const known = counts.sections[entry.slug]
    const sheets = known && known > 0 ? known : Math.max(1, Math.ceil((rendered.lines + 6) / LINES_PER_SHEET))
    let folio: string
    if (entry.group === 'front') {
      folio = romanLower(frontSheet)
      frontSheet += sheets
    } else {
      folio = String(sheet)
      sheet += sheets
    }
    return { ...entry, ...rendered, folio }
  })
}

export const MANUAL: Manual = {
  formCode: 'VFM-17',
  title: "Operator's Field Manual",
  subtitle: 'For the operation of local organizing boards',
  authority: 'Vantry',
  version: '1.7.1',
  edition: '1.7',
  issued: '2026-12',
  revisions: [...MANUAL_REVISIONS],
  pdf: MANUAL_PDF,
  pages: build(measured as SheetCounts),
}

const BY_SLUG = new Map(MANUAL.pages.map((p, i) => [p.slug, i]))

export function manualPage(slug: unknown): ManualPage | undefined {
  if (typeof slug !== 'string') return undefined
  const i = BY_SLUG.get(slug)
  return i === undefined ? undefined : MANUAL.pages[i]
}

export function neighbours(slug: string): { previous: ManualPage | null; next: ManualPage | null } {
  const i = BY_SLUG.get(slug)
  if (i === undefined) return { previous: null, next: null }
  return { previous: MANUAL.pages[i - 1] ?? null, next: MANUAL.pages[i + 1] ?? null }
}

export function pagesOfGroup(group: ManualGroup): ManualPage[] {
  return MANUAL.pages.filter((p) => p.group === group)
}

/** "§ 3" for a part, nothing for the front and back matter. */
export function sectionMark(page: Pick<ManualPage, 'part'>): string {
  return page.part ? `§ ${page.part}` : ''
}

/** A section lists its level-2 headings when it has at least this many headings. */
export const HEADING_LIST_MIN = 6

export function headingList(page: ManualPage): ManualHeading[] {
  return page.headings.length >= HEADING_LIST_MIN ? page.headings.filter((h) => h.level === 2) : []
}

export const MANUAL_GROUPS: { group: ManualGroup; label: string }[] = [
  { group: 'front', label: 'FRONT MATTER' },
  { group: 'parts', label: 'CONTENTS' },
  { group: 'back', label: 'BACK MATTER' },
]

/**
 * A fingerprint of everything the print copy shows. The PDF script stamps it
 * beside the PDF, so a check can tell a PDF older than the text.
 */
export function manualDigest(manual: Manual = MANUAL): string {
  const { pages, ...record } = manual
  const text = JSON.stringify([record, pages.map((p) => [p.slug, p.title, p.shortTitle, p.summary, p.folio, p.html])])
  return fnv1a(text).toString(16).padStart(8, '0')
}
