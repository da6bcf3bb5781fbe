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
const LIST_FAILED = 'The list of offices could not be read.'
const CHANGE_FAILED = 'The office was not changed.'

export type OfficeStoreStatus = 'idle' | 'loading' | 'ready' | 'error'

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
    status: 'idle' as OfficeStoreStatus,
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
    /** Reads the register; a browser has none and gets an empty list. Failures also reject. */
    async refresh(): Promise<void> {
      if (!isDesktop()) {
        this.offices = []
        this.openId = null
        this.loaded = true
        this.status = 'ready'
        return
      }
      this.loading = true
      this.status = 'loading'
      try {
        const listing = parseOfficeListing(await invoke('list_offices'))
        this.offices = listing.offices
        this.openId = listing.openId
        this.loaded = true
        this.status = 'ready'
      } catch (err) {
        this.status = 'error'
        this.error = errorText(err, LIST_FAILED)
        throw err
      } finally {
        this.loading = false
      }
    },

    /** Runs an opening command; on success the window reloads at "/". */
    async openWith(command: 'switch_office' | 'open_office_at' | 'create_office', args: Record<string, unknown>, fallback: string): Promise<boolean> {
      // one switch at a time: a second click while one runs does nothing
      if (this.switching) return false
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
        const text = errorText(err, fallback)
        await this.refresh().catch(() => {})
        this.error = text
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

    async locateAndOpen(): Promise<boolean> {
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

    /** What create_office would find at that place; a failure leaves the error and no report. */
    async inspect(parentDir: string, name: string): Promise<LocationReport | null> {
      try {
        requireDesktop()
        return parseLocationReport(await invoke('inspect_office_location', { parentDir, name }))
      } catch (err) {
        this.error = errorText(err, 'The location could not be checked.')
        return null
      }
    },

    /** Runs a command that changes a registered office, then reads the list again; false on failure. */
    async change(command: 'rename_office' | 'set_office_shade' | 'set_office_cabinet' | 'forget_office', args: Record<string, unknown>): Promise<boolean> {
      this.error = null
      try {
        requireDesktop()
        await invoke(command, args)
      } catch (err) {
        this.error = errorText(err, CHANGE_FAILED)
        return false
      }
      await this.refresh().catch(() => {})
      return true
    },

    rename(id: string, name: string) {
      return this.change('rename_office', { id, name })
    },

    async setShade(id: string, shade: string): Promise<boolean> {
      const done = await this.change('set_office_shade', { id, shade })
      if (done) await this.afterLook(id)
      return done
    },

    async setCabinet(id: string, cabinet: string): Promise<boolean> {
      const done = await this.change('set_office_cabinet', { id, cabinet })
      if (done) await this.afterLook(id)
      return done
    },

    /** The open office's look also reaches the rooms through the host session. */
    async afterLook(id: string): Promise<void> {
      if (id === this.openId) await useHostSessionStore().load().catch(() => {})
    },

    forget(id: string) {
      return this.change('forget_office', { id })
    },

    /** A second launch asked for this directory. */
    noteRequest(path: string): void {
      this.error = null
      this.requestedPath = path
    },

    dismissRequest(): void {
      this.requestedPath = null
    },

    acceptRequest() {
      return this.requestedPath ? this.openAt(this.requestedPath) : Promise.resolve(false)
    },
  },
})
