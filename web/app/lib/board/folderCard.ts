import { KINDS } from './registry'
import type { BoardObject, Connection } from './types'

// The folder card every board carries for its own case file, and its summary of the board.

export const FOLDER_CARD_PREFIX = 'folder-'
export const folderCardId = (folderId: string) => FOLDER_CARD_PREFIX + folderId
export const FOLDER_CARD_PLACE = { x: 120, y: 360, width: 280, height: 190 } as const

/** The values the folder card is given (or patched to) when the board opens. */
export function folderCardValues(folder: { id: string; name: string; color: string }) {
  return { folderId: folder.id, name: folder.name, color: folder.color, ...FOLDER_CARD_PLACE }
}

export const isFolderCard = (o: Pick<BoardObject, 'type'>) => o.type === 'folder'

export interface FolderSummary {
  /** "2 notes · 1 list", or "empty folder". */
  counts: string
  /** "1 thread", "{n} threads", or null without threads. */
  threads: string | null
  /** The latest `updatedAt` among the other cards, in ms, or null. */
  lastTouched: number | null
}

export function folderSummary(objects: readonly BoardObject[], connections: readonly Connection[], folderCardKey: string): FolderSummary {
  const others = objects.filter((o) => o.id !== folderCardKey)
  const parts: string[] = []
  for (const kind of KINDS) {
    if (!kind.tally) continue
    const n = others.filter((o) => o.type === kind.type).length
    if (n > 0) parts.push(`${n} ${n === 1 ? kind.tally[0] : kind.tally[1]}`)
  }
  let lastTouched: number | null = null
  for (const o of others) {
    const t = o.updatedAt.getTime()
    if (Number.isFinite(t) && (lastTouched === null || t > lastTouched)) lastTouched = t
  }
  const n = connections.length
  return {
    counts: parts.length ? parts.join(' · ') : 'empty folder',
    threads: n === 0 ? null : n === 1 ? '1 thread' : `${n} threads`,
    lastTouched,
  }
}
