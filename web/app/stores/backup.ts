import { defineStore } from 'pinia'
import { backupAllFolders, BACKUP_NEEDS_DESKTOP, type BackupFormat } from '~/lib/desktopCommands'
import { isDesktop } from '~/lib/bridge'
import { errorText } from '~/lib/errors'
import { readScopedJson, writeScoped } from '~/lib/storage'
import {
  backupSummary,
  chipText,
  chipTip,
  isDue,
  readLastBackup,
  readPrefs,
  recordOf,
  type BackupPrefs,
  type Cadence,
  type LastBackup,
} from '~/lib/cabinet/backup'

const BACKUP_FAILED = 'Backup failed'

// The backup chip: its preferences and last backup (per office, in local storage) and one run at a time.
export const useBackupStore = defineStore('backup', {
  state: () => ({
    prefs: { cadence: 'manual', format: 'markdown' } as BackupPrefs,
    last: null as LastBackup | null,
    running: false,
    error: null as string | null,
    now: 0,
  }),
  getters: {
    text(state): string {
      return chipText(state.running, state.last, state.now)
    },
    tip(state): string {
      return chipTip(state.last)
    },
    due(state): boolean {
      return isDue(state.prefs.cadence, state.last, state.now)
    },
    summary(state): string | null {
      return state.last ? backupSummary(state.last) : null
    },
  },
  actions: {
    /** Reads both records of the open office. */
    load(now = Date.now()) {
      this.prefs = readPrefs(readScopedJson('vantry.backup.prefs'))
      this.last = readLastBackup(readScopedJson('vantry.backup.last'))
      this.now = now
    },

    tick(now = Date.now()) {
      this.now = now
    },

    savePrefs() {
      writeScoped('vantry.backup.prefs', JSON.stringify(this.prefs))
    },

    setFormat(format: BackupFormat) {
      this.prefs = { ...this.prefs, format }
      this.savePrefs()
    },

    setCadence(cadence: Cadence) {
      this.prefs = { ...this.prefs, cadence }
      this.savePrefs()
    },

    /** Picks a folder and backs up every case file and the index there; cancelling ends quietly. */
    async run(): Promise<void> {
      if (this.running) return
      this.error = null
      if (!isDesktop()) {
        this.error = BACKUP_NEEDS_DESKTOP
        return
      }
      this.running = true
      const format = this.prefs.format
      try {
        const report = await backupAllFolders(format)
        if (!report) return
        const now = Date.now()
        this.last = recordOf(report, format, now)
        this.now = now
        writeScoped('vantry.backup.last', JSON.stringify(this.last))
      } catch (err) {
        this.error = errorText(err, BACKUP_FAILED)
      } finally {
        this.running = false
      }
    },
  },
})
