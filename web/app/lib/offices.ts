// The desktop's office register as the front-end reads it from list_offices and friends.

export interface OfficeListEntry {
  id: string
  name: string
  path: string
  lastOpenedAt: number | null
  open: boolean
  missing: boolean
  problem: string | null
  syncWarning: string | null
  shade: string | null
  cabinet: string | null
}

export interface OfficeListing {
  offices: OfficeListEntry[]
  openId: string | null
}

export interface OfficeOpened {
  id: string
  name: string
  path: string
}

export interface LocationReport {
  path: string
  exists: boolean
  isOffice: boolean
  notEmpty: boolean
  nestedIn: string | null
  syncWarning: string | null
}

const text = (v: unknown, max = 4096) => (typeof v === 'string' ? v.slice(0, max) : '')
const optText = (v: unknown, max = 4096) => (typeof v === 'string' ? v.slice(0, max) : null)
/** A reply's object, or null for anything else (arrays included). */
export const obj = (v: unknown): Record<string, unknown> | null =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null

export function parseOfficeListing(raw: unknown): OfficeListing {
  const r = obj(raw)
  const list = r && Array.isArray(r.offices) ? r.offices : []
  const offices: OfficeListEntry[] = []
  for (const item of list) {
    const e = obj(item)
    if (!e || typeof e.id !== 'string' || !e.id) continue
    offices.push({
      id: text(e.id, 64),
      name: text(e.name, 200),
      path: text(e.path),
      lastOpenedAt: typeof e.lastOpenedAt === 'number' && Number.isFinite(e.lastOpenedAt) ? e.lastOpenedAt : null,
      open: e.open === true,
      missing: e.missing === true,
      problem: optText(e.problem, 500),
      syncWarning: optText(e.syncWarning, 500),
      shade: optText(e.shade, 40),
      cabinet: optText(e.cabinet, 40),
    })
  }
  return { offices, openId: r && typeof r.openId === 'string' && r.openId ? r.openId : null }
}

export function parseLocationReport(raw: unknown): LocationReport {
  const r = obj(raw) ?? {}
  return {
    path: text(r.path),
    exists: r.exists === true,
    isOffice: r.isOffice === true,
    notEmpty: r.notEmpty === true,
    nestedIn: optText(r.nestedIn),
    syncWarning: optText(r.syncWarning, 500),
  }
}
