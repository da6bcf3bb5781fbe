import { defineStore } from 'pinia'
import { upsertFolder, type Folder, type FolderStats } from '~/lib/api'
import { idRecord } from '~/lib/idRecord'
import { errorText } from '~/lib/errors'
import { useHostSessionStore } from './hostSession'

export const CREATE_FAILED = 'The host did not create the case file.'
export const DELETE_FAILED = 'The host did not delete the case file.'
export const CHANGE_FAILED = 'The host did not change the case file.'
export const LIST_FAILED = 'The case files did not load.'

// The office's case files, newest first, their statistics and the cabinet's actions on them.
export const useFoldersStore = defineStore('folders', {
  state: () => ({
    folders: [] as Folder[],
    stats: idRecord<FolderStats>(),
    loaded: false,
    loading: false,
    loadError: null as string | null,
    creating: false,
    createError: null as string | null,
    actionError: null as string | null,
    /** The colour each drawer shows: the stored one, or the one on its way to the host. */
    pendingColors: idRecord<string>(),
  }),
  getters: {
    statusLine(state): string {
      return state.actionError ?? state.createError ?? state.loadError ?? (state.loading || !state.loaded ? 'Opening the cabinet' : 'Ready')
    },
  },
  actions: {
    api() {
      return useHostSessionStore().folders
    },

    resetPending() {
      const pending = idRecord<string>()
      for (const f of this.folders) pending[f.id] = f.color
      this.pendingColors = pending
    },

    /** Reloads the list, then the statistics (whose failures keep the old ones). */
    async refresh(): Promise<void> {
      this.loading = true
      this.loadError = null
      try {
        this.folders = await this.api().list()
        this.loaded = true
        this.resetPending()
      } catch (err) {
        this.loadError = errorText(err, LIST_FAILED)
        return
      } finally {
        this.loading = false
      }
      try {
        this.stats = await this.api().stats()
      } catch {
        /* the decor stays as it was */
      }
    },

    replace(folder: Folder) {
      this.folders = upsertFolder(this.folders, folder)
    },

    async create(name: string, color: string): Promise<Folder | null> {
      const trimmed = name.trim()
      if (!trimmed || this.creating) return null
      this.creating = true
      this.createError = null
      this.actionError = null
      try {
        const folder = await this.api().create(trimmed, color)
        this.replace(folder)
        this.pendingColors[folder.id] = folder.color
        return folder
      } catch (err) {
        this.createError = errorText(err, CREATE_FAILED)
        return null
      } finally {
        this.creating = false
      }
    },

    async recolour(id: string, color: string): Promise<void> {
      const folder = this.folders.find((f) => f.id === id)
      if (!folder) return
      this.pendingColors[id] = color
      if (folder.color === color) return
      this.actionError = null
      try {
        const changed = await this.api().patch(id, { color })
        this.replace(changed)
        // a later click may have chosen another colour meanwhile
        if (this.pendingColors[id] === color) this.pendingColors[id] = changed.color
      } catch (err) {
        if (this.pendingColors[id] === color) this.pendingColors[id] = this.folders.find((f) => f.id === id)?.color ?? folder.color
        this.actionError = errorText(err, CHANGE_FAILED)
      }
    },

    /** Archives a working case file and returns an archived one to the cabinet. */
    async archive(folder: Folder): Promise<void> {
      this.actionError = null
      try {
        this.replace(await this.api().patch(folder.id, { archived: !folder.archived }))
      } catch (err) {
        this.actionError = errorText(err, CHANGE_FAILED)
      }
    },

    async remove(id: string): Promise<boolean> {
      this.actionError = null
      try {
        await this.api().remove(id)
        this.folders = this.folders.filter((f) => f.id !== id)
        delete this.pendingColors[id]
        return true
      } catch (err) {
        this.actionError = errorText(err, DELETE_FAILED)
        return false
      }
    },
  },
})
