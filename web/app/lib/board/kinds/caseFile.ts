import { safeColor } from '../../colors'
import { color, text, type FieldCodec } from '../codecs'
import type { BoardObject } from '../types'

// The board's own folder card ("folder") and link cards to other case files ("folderLink").

export const CASE_FILE_COLOR = '#c8d4c0'
export const UNTITLED = 'Untitled'
export const MISSING_FROM_CABINET = 'missing from the cabinet'
export const NO_OTHER_CASE_FILE = 'No other case file to link'

export const caseFileFields: Record<string, FieldCodec> = {
  folderId: text(''),
  name: text(''),
  color: color(CASE_FILE_COLOR),
}

export interface CaseFileCard extends BoardObject {
  type: 'folder' | 'folderLink'
  folderId: string
  name: string
  color: string
}

/** What the case-file list says of a folder; only the parts a card shows. */
export interface CaseFileFacts {
  id: string
  name: string
  color: string
  archived?: boolean
}

export interface CaseFileShown {
  name: string
  color: string
  /** The list has loaded and does not hold the folder. */
  missing: boolean
}

/** Name and colour of the list when it holds the folder, else the stored ones. */
export function caseFileShown(card: Pick<CaseFileCard, 'folderId' | 'name' | 'color'>, list: readonly CaseFileFacts[] | null): CaseFileShown {
  const listed = list?.find((f) => f.id === card.folderId)
  if (listed) return { name: listed.name, color: safeColor(listed.color, CASE_FILE_COLOR), missing: false }
  return { name: card.name || UNTITLED, color: card.color || CASE_FILE_COLOR, missing: list !== null }
}

/** A link card opens its board unless the loaded list lacks the folder (archived ones still open). */
export const linkOpens = (card: Pick<CaseFileCard, 'folderId' | 'name' | 'color'>, list: readonly CaseFileFacts[] | null) =>
  !caseFileShown(card, list).missing

/** Case files a new link card may point at: not this one, not archived. */
export function linkChoices<T extends CaseFileFacts>(list: readonly T[], currentFolderId: string): T[] {
  return list.filter((f) => f.id !== currentFolderId && !f.archived)
}

/** The fields a placed link card takes from the chosen case file. */
export const linkCardInput = (f: CaseFileFacts) => ({ folderId: f.id, name: f.name, color: f.color })
