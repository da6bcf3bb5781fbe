import { getOfficeScope } from './officeScope'

// Local storage can be missing or throw (private modes, full quota): reads give nothing, writes drop.

export const PER_OFFICE_KEYS = [
  'vantry.identity',
  'vantry.participantColors.v1',
  'vantry.backup.prefs',
  'vantry.backup.last',
] as const

export type PerOfficeKey = (typeof PER_OFFICE_KEYS)[number]

function store(): Storage | null {
  try {
    return (globalThis as { localStorage?: Storage }).localStorage ?? null
  } catch {
    return null
  }
}

export function readPlain(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null
  } catch {
    return null
  }
}

export function writePlain(key: string, value: string): void {
  try {
    store()?.setItem(key, value)
  } catch {
    /* dropped */
  }
}

export function removePlain(key: string): void {
  try {
    store()?.removeItem(key)
  } catch {
    /* dropped */
  }
}

export function scopedKey(base: PerOfficeKey, officeId: string | null = getOfficeScope()): string {
  return officeId ? `${base}.${officeId}` : base
}

/** Reads a per-office item; a value left under the bare key moves to the office's key. */
export function readScoped(base: PerOfficeKey): string | null {
  const key = scopedKey(base)
  const value = readPlain(key)
  if (value !== null || key === base) return value
  const legacy = readPlain(base)
  if (legacy === null) return null
  writePlain(key, legacy)
  if (readPlain(key) === legacy) removePlain(base)
  return legacy
}

export function writeScoped(base: PerOfficeKey, value: string): void {
  writePlain(scopedKey(base), value)
}

export function removeScoped(base: PerOfficeKey): void {
  removePlain(scopedKey(base))
}

export function readScopedJson(base: PerOfficeKey): unknown {
  const raw = readScoped(base)
  if (raw === null) return null
  try {
    return JSON.parse(raw)
  } catch {
    return null
  }
}
