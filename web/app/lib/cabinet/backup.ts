import type { BackupFormat, BackupReport } from '../desktopCommands'
import { obj } from '../offices'

// The backup chip's preferences, last record and texts; storage and the run live in the store.

export type Cadence = 'manual' | 'hourly' | 'fourHourly' | 'daily'

export interface BackupPrefs {
  cadence: Cadence
  format: BackupFormat
}

export interface LastBackup {
  iso: string
  ms: number
  targetDir: string
  format: BackupFormat
  exportedCount: number
  skippedCount: number
  partialCount: number
  indexIncluded: boolean
  indexPartial: boolean
}

const CADENCE_MS: Record<Cadence, number | null> = {
  manual: null,
  hourly: 3_600_000,
  fourHourly: 14_400_000,
  daily: 86_400_000,
}

export const CADENCE_LABELS: Record<Cadence, string> = {
  manual: 'Manual only',
  hourly: 'Hourly',
  fourHourly: 'Every 4 hours',
  daily: 'Daily',
}

export const CADENCES = Object.keys(CADENCE_MS) as Cadence[]

const isCadence = (v: unknown): v is Cadence => typeof v === 'string' && Object.hasOwn(CADENCE_MS, v)
const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? Math.floor(v) : 0)

export function readPrefs(raw: unknown): BackupPrefs {
  const r = obj(raw) ?? {}
  return { cadence: isCadence(r.cadence) ? r.cadence : 'manual', format: r.format === 'json' ? 'json' : 'markdown' }
}

export function readLastBackup(raw: unknown): LastBackup | null {
  const r = obj(raw)
  if (!r || typeof r.ms !== 'number' || !Number.isFinite(r.ms)) return null
  return {
    iso: typeof r.iso === 'string' ? r.iso.slice(0, 40) : new Date(r.ms).toISOString(),
    ms: r.ms,
    targetDir: typeof r.targetDir === 'string' ? r.targetDir.slice(0, 4096) : '',
    format: r.format === 'json' ? 'json' : 'markdown',
    exportedCount: count(r.exportedCount),
    skippedCount: count(r.skippedCount),
    partialCount: count(r.partialCount),
    indexIncluded: r.indexIncluded === true,
    indexPartial: r.indexPartial === true,
  }
}

export function recordOf(report: BackupReport, format: BackupFormat, now: number): LastBackup {
  return {
    iso: new Date(now).toISOString(),
    ms: now,
    targetDir: report.targetDir,
    format,
    exportedCount: report.exported.length,
    skippedCount: report.skipped.length,
    partialCount: report.partial.length,
    indexIncluded: report.indexPath !== null,
    indexPartial: report.indexPartial,
  }
}

/** Whole units, rounded down. */
export function ageText(ms: number): string {
  const age = Math.max(0, ms)
  if (age < 60_000) return 'just now'
  if (age < 3_600_000) return `${Math.floor(age / 60_000)}m ago`
  if (age < 86_400_000) return `${Math.floor(age / 3_600_000)}h ago`
  return `${Math.floor(age / 86_400_000)}d ago`
}

export function isDue(cadence: Cadence, last: LastBackup | null, now: number): boolean {
  const interval = CADENCE_MS[cadence]
  if (interval === null) return false
  return !last || now - last.ms > interval
}

export function chipText(running: boolean, last: LastBackup | null, now: number): string {
  if (running) return 'Backing up…'
  return last ? `Backup ${ageText(now - last.ms)}` : 'No backup yet'
}

export function chipTip(last: LastBackup | null): string {
  return last ? `Last backup: ${last.iso}` : 'No backup recorded. Click to take one.'
}

export function backupSummary(last: LastBackup): string {
  let s = `${last.exportedCount} ${last.exportedCount === 1 ? 'case file' : 'case files'} backed up`
  if (last.partialCount) s += `, ${last.partialCount} of them only in part`
  if (last.skippedCount) s += `, ${last.skippedCount} skipped`
  s += last.indexIncluded ? (last.indexPartial ? ', with part of the index' : ', with the index') : ', without the index'
  return s
}
