import { defineStore } from 'pinia'
import { dialogs, invoke, isDesktop } from '~/lib/bridge'
import { errorText } from '~/lib/errors'
import {
  parseLocationReport,
  parseOfficeListing,
  type LocationReport,
  type OfficeListEntry,
  type OfficeOpened,
} from '~/lib/offices'
import { useHostSessionStore } from './hostSession'

export const BROWSER_OFFICES = 'Choose offices in the desktop app on the host.'
export const LOCATE_TITLE = 'Locate an office'

function requireDesktop(): void {
  if (!isDesktop()) throw new Error(BROWSER_OFFICES)
}

function reloadAtRoot(): void {
  if (typeof location !== 'undefined') location.assign('/')
}

// The desktop's offices: the register, the one open, a second launch's request and a switch in flight.
export const useOfficeStore = defineStore('office', {
  state: () => ({
    offices: [] as OfficeListEntry[],
    openId: null as string | null,
    loaded: false,
    loading: false,
    switching: false,
    error: null as string | null,
    requestedPath: null as string | null,
  }),
  getters: {
    openOffice(state): OfficeListEntry | null {
      return state.offices.find((o) => o.id === state.openId) ?? null
    },
  },
  actions: {
    async refresh(): Promise<void> {
      requireDesktop()
      this.loading = true
      try {
        const listing = parseOfficeListing(await invoke('list_offices'))
        this.offices = listing.offices
        this.openId = listing.openId
        this.loaded = true
      } finally {
        this.loading = false
      }
    },

    /** Runs an opening command; on success the window reloads at "/". */
    async openWith(command: 'switch_office' | 'open_office_at' | 'create_office', args: Record<string, unknown>, fallback: string): Promise<boolean> {
      this.error = null
      try {
        requireDesktop()
      } catch (err) {
        this.error = errorText(err, fallback)
        return false
      }
      this.switching = true
      try {
        await invoke<OfficeOpened>(command, args)
        this.requestedPath = null
        reloadAtRoot()
        return true
      } catch (err) {
        this.error = errorText(err, fallback)
        this.switching = false
        return false
      }
    },

    switchTo(id: string) {
      return this.openWith('switch_office', { id }, 'The office did not open.')
    },

    openAt(path: string) {
      return this.openWith('open_office_at', { path }, 'The office did not open.')
    },

    async locate(): Promise<boolean> {
      this.error = null
      try {
        requireDesktop()
        const path = await dialogs.pickDirectory(LOCATE_TITLE)
        if (!path) return false
        return await this.openAt(path)
      } catch (err) {
        this.error = errorText(err, 'The office did not open.')
        return false
      }
    },

    create(parentDir: string, name: string) {
      return this.openWith('create_office', { parentDir, name }, 'The office was not created.')
    },

    async inspectLocation(parentDir: string, name: string): Promise<LocationReport> {
      requireDesktop()
      return parseLocationReport(await invoke('inspect_office_location', { parentDir, name }))
    },

    async rename(id: string, name: string): Promise<void> {
      requireDesktop()
      await invoke('rename_office', { id, name })
      await this.refresh()
    },

    async setShade(id: string, shade: string): Promise<void> {
      requireDesktop()
      await invoke('set_office_shade', { id, shade })
      await this.afterLook(id)
    },

    async setCabinet(id: string, cabinet: string): Promise<void> {
      requireDesktop()
      await invoke('set_office_cabinet', { id, cabinet })
      await this.afterLook(id)
    },

    async afterLook(id: string): Promise<void> {
      await this.refresh()
      if (id === this.openId) await useHostSessionStore().load().catch(() => {})
    },

    async forget(id: string): Promise<void> {
      requireDesktop()
      await invoke('forget_office', { id })
      await this.refresh()
    },

    /** A second launch asked for this directory. */
    request(path: string): void {
      this.error = null
      this.requestedPath = path
    },

    clearRequest(): void {
      this.requestedPath = null
      this.error = null
    },

    openRequested() {
      return this.requestedPath ? this.openAt(this.requestedPath) : Promise.resolve(false)
    },
  },
})
