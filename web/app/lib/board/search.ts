import Fuse, { type IFuseOptions } from 'fuse.js'
import * as Y from 'yjs'
import { safeDecode } from '../media'
import type { BoardObject } from './types'

// Board search: each card's text, matched fuzzily; the index is rebuilt a moment after changes.

export const SEARCH_OPTIONS: IFuseOptions<{ id: string; text: string }> = {
  keys: ['text'],
  threshold: 0.35,
  ignoreLocation: true,
  minMatchCharLength: 2,
}
export const SEARCH_REBUILD_MS = 120

/** The file name of a media path: its last segment before any "?", percent-decoded. */
export function mediaFileName(path: unknown): string {
  if (typeof path !== 'string') return ''
  const q = path.indexOf('?')
  const bare = q < 0 ? path : path.slice(0, q)
  return safeDecode(bare.slice(bare.lastIndexOf('/') + 1))
}

/** The text of every text node of a note's body, joined by blanks. */
export function noteText(fragment: Y.XmlFragment | null | undefined): string {
  if (!fragment) return ''
  const parts: string[] = []
  const walk = (node: Y.XmlFragment | Y.XmlElement | Y.XmlText | Y.XmlHook) => {
    if (node instanceof Y.XmlText) {
      const delta = node.toDelta() as { insert?: unknown }[]
      parts.push(delta.map((d) => (typeof d.insert === 'string' ? d.insert : '')).join(''))
    } else if (node instanceof Y.XmlElement || node instanceof Y.XmlFragment) {
      for (const child of node.toArray()) walk(child as Y.XmlElement | Y.XmlText)
    }
  }
  walk(fragment)
  return parts.join(' ')
}

const EVENT_TYPE_LABELS: Record<string, string> = {
  gathering: 'Gathering',
  workshop: 'Workshop',
  meeting: 'Meeting',
  deadline: 'Deadline',
}

const str = (v: unknown) => (typeof v === 'string' ? v : '')
const entries = (v: unknown): Record<string, unknown>[] =>
  v && typeof v === 'object' && !Array.isArray(v) ? (Object.values(v) as Record<string, unknown>[]).filter((e) => e && typeof e === 'object') : []

/** The search text of a card: its texts joined by blanks, runs of white space collapsed. */
export function searchText(o: BoardObject, noteBody = ''): string {
  const path = str(o.filePath) || o.content
  let parts: unknown[]
  switch (o.type) {
    case 'text':
      parts = [o.heading, noteBody]
      break
    case 'label':
      parts = [o.content]
      break
    case 'image':
      parts = [mediaFileName(path), o.filePath, o.content, o.caption]
      break
    case 'video':
      parts = [mediaFileName(path), mediaFileName(o.thumbnailPath), o.filePath, o.content, o.thumbnailPath, o.caption]
      break
    case 'folder':
    case 'folderLink':
      parts = [o.name, o.folderId, o.content]
      break
    case 'contactCard':
      parts = [o.name, o.role]
      break
    case 'poll':
      parts = [o.heading, ...(Array.isArray(o.options) ? o.options : [])]
      break
    case 'todo':
      parts = [o.heading, ...entries(o.items).map((i) => i.text)]
      break
    case 'event':
      parts = [o.heading, o.content, o.date, EVENT_TYPE_LABELS[str(o.eventType)]]
      break
    case 'signup':
      parts = [o.heading, ...entries(o.slots).flatMap((s) => [s.label, s.when]), ...entries(o.claims).map((c) => c.name)]
      break
    case 'document':
      parts = [o.heading, o.fileName, o.filePath]
      break
    case 'pinMap':
      parts = [o.heading, mediaFileName(path), o.filePath]
      break
    default:
      parts = []
  }
  return parts
    .map(str)
    .filter((s) => s !== '')
    .join(' ')
    .replace(/\s+/g, ' ')
    .trim()
}

/** The ids of the cards a query matches; an empty query matches nothing. */
export function searchBoard(items: readonly { id: string; text: string }[], query: string): Set<string> {
  const q = query.trim()
  if (!q) return new Set()
  const fuse = new Fuse(items, SEARCH_OPTIONS)
  return new Set(fuse.search(q).map((r) => r.item.id))
}

/** Holds the board's search texts, rebuilt once 120 ms after the first of a run of changes. */
export class SearchIndex {
  private fuse: Fuse<{ id: string; text: string }> | null = null
  private timer: ReturnType<typeof setTimeout> | null = null

  constructor(
    private readonly collect: () => { id: string; text: string }[],
    private readonly onRebuilt: () => void = () => {},
    private readonly timers: { set: typeof setTimeout; clear: typeof clearTimeout } = {
      set: ((fn: () => void, ms: number) => setTimeout(fn, ms)) as typeof setTimeout,
      clear: ((t: ReturnType<typeof setTimeout>) => clearTimeout(t)) as typeof clearTimeout,
    },
  ) {}

  /** A change of the board or of a note's text. */
  changed(): void {
    if (this.timer !== null) return
    this.timer = this.timers.set(() => {
      this.timer = null
      this.rebuild()
    }, SEARCH_REBUILD_MS)
  }

  /** A change while nobody searches: the next search rebuilds first. */
  invalidate(): void {
    this.stop()
    this.fuse = null
  }

  rebuild(): void {
    this.fuse = new Fuse(this.collect(), SEARCH_OPTIONS)
    this.onRebuilt()
  }

  search(query: string): Set<string> {
    const q = query.trim()
    if (!q) return new Set()
    if (!this.fuse) this.rebuild()
    return new Set(this.fuse!.search(q).map((r) => r.item.id))
  }

  stop(): void {
    if (this.timer !== null) this.timers.clear(this.timer)
    this.timer = null
  }
}
