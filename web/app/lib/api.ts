import { safeColor } from './colors'
import { requestJson, SEEDED_TIMEOUT_MS, type FetchLike } from './http'
import { idRecord } from './idRecord'
import { isId } from './ids'

// Calls of the host's case-file API. Replies are checked: a record that does not read is dropped.

export const DEFAULT_FOLDER_COLOR = '#f5d76e'

export interface Folder {
  id: string
  name: string
  color: string
  createdAt: number
  archived: boolean
  isTemplate: boolean
}

export function parseFolder(raw: unknown): Folder | null {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null
  const r = raw as Record<string, unknown>
  if (!isId(r.id)) return null
  return {
    id: r.id,
    name: typeof r.name === 'string' ? r.name.slice(0, 200) : '',
    color: safeColor(r.color, DEFAULT_FOLDER_COLOR),
    createdAt: typeof r.createdAt === 'number' && Number.isFinite(r.createdAt) ? r.createdAt : 0,
    archived: r.archived === true,
    isTemplate: r.isTemplate === true,
  }
}

/** Newest first. */
export function sortFolders(list: Folder[]): Folder[] {
  return [...list].sort((a, b) => b.createdAt - a.createdAt)
}

/** Puts a folder into the list in place of one with the same id (or adds it), sorted again. */
export function upsertFolder(list: Folder[], folder: Folder): Folder[] {
  return sortFolders([...list.filter((f) => f.id !== folder.id), folder])
}

function expectFolder(raw: unknown, method: string, url: string): Folder {
  const folder = parseFolder(raw)
  if (!folder) throw new Error(`[${method}] ${JSON.stringify(url)}: the reply is not a case file`)
  return folder
}

export interface FolderPatch {
  name?: string
  color?: string
  archived?: boolean
  isTemplate?: boolean
}

export type EventRepeat = 'none' | 'weekly' | 'monthly' | 'yearly'
export type EventType = 'gathering' | 'workshop' | 'meeting' | 'deadline'

export interface FolderStats {
  objectCount: number
  noteCount: number
  mediaCount: number
  pinMapCount: number
  pollCount: number
  todoCount: number
  linkCount: number
  eventCount: number
  contactCount: number
  signupCount: number
  documentCount: number
  connectionCount: number
  lastUpdatedAt: number | null
  events: { date: string; repeat: EventRepeat; eventType: EventType }[]
}

const COUNT_KEYS = [
  'objectCount', 'noteCount', 'mediaCount', 'pinMapCount', 'pollCount', 'todoCount', 'linkCount',
  'eventCount', 'contactCount', 'signupCount', 'documentCount', 'connectionCount',
] as const

const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? Math.floor(v) : 0)

export function readRepeat(v: unknown): EventRepeat {
  return v === 'weekly' || v === 'monthly' || v === 'yearly' ? v : 'none'
}

export function readEventType(v: unknown): EventType {
  if (v === 'work') return 'workshop'
  if (v === 'open') return 'deadline'
  return v === 'workshop' || v === 'meeting' || v === 'deadline' ? v : 'gathering'
}

export function parseStats(raw: unknown): Record<string, FolderStats> {
  const out = idRecord<FolderStats>()
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return out
  for (const [id, value] of Object.entries(raw as Record<string, unknown>)) {
    if (!isId(id) || !value || typeof value !== 'object') continue
    const v = value as Record<string, unknown>
    const stats = {} as FolderStats
    for (const key of COUNT_KEYS) stats[key] = count(v[key])
    stats.lastUpdatedAt = typeof v.lastUpdatedAt === 'number' && Number.isFinite(v.lastUpdatedAt) ? v.lastUpdatedAt : null
    stats.events = Array.isArray(v.events)
      ? v.events.slice(0, 10_000).flatMap((e) => {
          if (!e || typeof e !== 'object') return []
          const ev = e as Record<string, unknown>
          return [{ date: typeof ev.date === 'string' ? ev.date.slice(0, 40) : '', repeat: readRepeat(ev.repeat), eventType: readEventType(ev.eventType) }]
        })
      : []
    out[id] = stats
  }
  return out
}

/** The host API for one HTTP base; the base is asked for again on every call. */
export function folderApi(base: () => Promise<string> | string, fetchImpl?: FetchLike) {
  const url = async (path: string) => `${await base()}${path}`
  return {
    async list(): Promise<Folder[]> {
      const raw = await requestJson('GET', await url('/api/folders'), { fetchImpl })
      return sortFolders((Array.isArray(raw) ? raw : []).map(parseFolder).filter((f): f is Folder => f !== null))
    },
    async get(id: string): Promise<Folder | null> {
      return (await this.list()).find((f) => f.id === id) ?? null
    },
    async stats(): Promise<Record<string, FolderStats>> {
      return parseStats(await requestJson('GET', await url('/api/folders/stats'), { fetchImpl }))
    },
    async create(name: string, color: string): Promise<Folder> {
      const u = await url('/api/folders')
      return expectFolder(await requestJson('POST', u, { body: { name, color }, fetchImpl }), 'POST', u)
    },
    async patch(id: string, patch: FolderPatch): Promise<Folder> {
      const u = await url('/api/folders')
      const body: Record<string, unknown> = { id }
      for (const key of ['name', 'color', 'archived', 'isTemplate'] as const) {
        if (patch[key] !== undefined) body[key] = patch[key]
      }
      return expectFolder(await requestJson('PATCH', u, { body, fetchImpl }), 'PATCH', u)
    },
    async remove(id: string): Promise<void> {
      await requestJson('DELETE', await url('/api/folders'), { body: { id }, ignoreReply: true, fetchImpl })
    },
    /** A new case file whose board starts as the given update (version 1 encoding). */
    async createSeeded(meta: { id: string; name: string; color: string; media: string[] }, update: Uint8Array): Promise<Folder> {
      const u = await url('/api/folders/seeded')
      const form = new FormData()
      form.append('meta', JSON.stringify(meta))
      form.append('update', new Blob([update as BlobPart], { type: 'application/octet-stream' }), 'update')
      return expectFolder(await requestJson('POST', u, { form, timeoutMs: SEEDED_TIMEOUT_MS, fetchImpl }), 'POST', u)
    },
  }
}
