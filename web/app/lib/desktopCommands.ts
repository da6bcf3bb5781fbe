import { dialogs, invoke, isDesktop, type DialogFilter } from './bridge'
import { obj } from './offices'

// Desktop commands that have a browser answer of their own, and the replies they give, checked.

export const BACKUP_NEEDS_DESKTOP = 'Only the desktop app can take a backup.'
export const UPDATE_NEEDS_DESKTOP = 'Update checks need the desktop app'
export const BACKUP_DIR_TITLE = 'Choose a folder for the backup'
export const SAVE_COPY_TITLE = 'Save a copy'
export const SAVE_MANUAL_TITLE = 'Save the field manual'
export const MANUAL_FILTERS: DialogFilter[] = [{ name: 'PDF', extensions: ['pdf'] }]

const text = (v: unknown, max = 4096) => (typeof v === 'string' ? v.slice(0, max) : '')
const isPort = (v: unknown): v is number => Number.isInteger(v) && (v as number) >= 1 && (v as number) <= 65535

export interface UpdateInfo {
  current: string
  latest: string
  updateAvailable: boolean
}

export async function checkForUpdate(): Promise<UpdateInfo> {
  if (!isDesktop()) throw new Error(UPDATE_NEEDS_DESKTOP)
  const r = obj(await invoke('check_for_update')) ?? {}
  return { current: text(r.current, 40), latest: text(r.latest, 40), updateAvailable: r.updateAvailable === true }
}

export interface DiscoveredHost {
  name: string
  fullName: string
  ips: string[]
  port: number
  wsPort: number | null
  version: string
}

export function parseDiscoveredHosts(raw: unknown): DiscoveredHost[] {
  if (!Array.isArray(raw)) return []
  return raw.slice(0, 200).flatMap((item) => {
    const h = obj(item)
    if (!h || !isPort(h.port)) return []
    // any advertised address is shown as text; only a dotted quad ever becomes a link (see hostAddress)
    const ips = Array.isArray(h.ips) ? h.ips.filter((ip): ip is string => typeof ip === 'string' && ip !== '' && ip.length <= 64).slice(0, 16) : []
    if (!ips.length) return []
    return [{ name: text(h.name, 200), fullName: text(h.fullName, 300), ips, port: h.port, wsPort: isPort(h.wsPort) ? h.wsPort : null, version: text(h.version, 40) }]
  })
}

/** Hosts found over mDNS; in a browser, or when discovery fails, none. */
export async function discoverHosts(): Promise<DiscoveredHost[]> {
  if (!isDesktop()) return []
  try {
    return parseDiscoveredHosts(await invoke('discover_hosts'))
  } catch (err) {
    console.warn('Host discovery failed:', err)
    return []
  }
}

export const BACKUP_NO_REPORT = 'Backup failed'

export interface BackupReport {
  targetDir: string
  exported: { folderId: string; folderName: string; primaryPath: string }[]
  skipped: unknown[]
  partial: unknown[]
  indexPath: string | null
  indexPartial: boolean
}

export function parseBackupReport(raw: unknown): BackupReport {
  const r = obj(raw)
  // a reply without its folder is no report of a backup: never count it as one
  if (!r || typeof r.targetDir !== 'string' || !r.targetDir) throw new Error(BACKUP_NO_REPORT)
  const list = (v: unknown) => (Array.isArray(v) ? v.slice(0, 10_000) : [])
  return {
    targetDir: text(r.targetDir),
    exported: list(r.exported).flatMap((e) => {
      const x = obj(e)
      return x ? [{ folderId: text(x.folderId, 64), folderName: text(x.folderName, 200), primaryPath: text(x.primaryPath) }] : []
    }),
    skipped: list(r.skipped),
    partial: list(r.partial),
    indexPath: typeof r.indexPath === 'string' && r.indexPath ? r.indexPath : null,
    indexPartial: r.indexPartial === true,
  }
}

export type BackupFormat = 'markdown' | 'json'

/** Asks for a directory, then exports the office there; null when the dialog was cancelled. */
export async function backupAllFolders(format: BackupFormat): Promise<BackupReport | null> {
  if (!isDesktop()) throw new Error(BACKUP_NEEDS_DESKTOP)
  const targetDir = await dialogs.pickDirectory(BACKUP_DIR_TITLE)
  if (!targetDir) return null
  return parseBackupReport(await invoke('backup_all_folders', { format, targetDir }))
}

/** Saves the stored file of a board document; false when the dialog was cancelled. */
export async function saveMediaCopy(mediaPath: string, fileName: string): Promise<boolean> {
  const destination = await dialogs.saveFile(SAVE_COPY_TITLE, fileName)
  if (!destination) return false
  await invoke('save_media_copy', { mediaPath, destination })
  return true
}

/** Saves the printable manual; false when the dialog was cancelled. */
export async function saveManualPdf(fileName: string): Promise<boolean> {
  const destination = await dialogs.saveFile(SAVE_MANUAL_TITLE, fileName, MANUAL_FILTERS)
  if (!destination) return false
  await invoke('save_manual_pdf', { fileName, destination })
  return true
}
