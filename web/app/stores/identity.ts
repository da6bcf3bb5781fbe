import { defineStore } from 'pinia'
import { getOfficeScope, onOfficeScopeChange } from '~/lib/officeScope'
import { lastUserName, loadOrCreateIdentity, type Identity, type IdentityChange } from '~/lib/identity'
import { isPlaceholderName } from '~/lib/names'
import { useCrdtSessionStore } from './crdtSession'
import { useHostSessionStore } from './hostSession'

let watchingScope = false

// This participant's identity in the open office: made once per browser and office, kept in storage.
export const useIdentityStore = defineStore('identity', {
  state: () => ({
    identity: null as Identity | null,
  }),
  getters: {
    isPlaceholder(state): boolean {
      return !state.identity || isPlaceholderName(state.identity.userName)
    },
  },
  actions: {
    /**
     * The identity, made and stored first when there is none. It waits for the office to be known,
     * so it is never made under the bare key while the page's office is still unknown.
     */
    async ensure(): Promise<Identity> {
      if (typeof window !== 'undefined' && !watchingScope) {
        watchingScope = true
        onOfficeScopeChange(() => {
          if (this.identity) this.identity = loadOrCreateIdentity()
        })
      }
      if (getOfficeScope() === null) await useHostSessionStore().ensure().catch(() => {})
      if (!this.identity) this.identity = loadOrCreateIdentity()
      return this.identity
    },

    /** Stores a new name and contact card; publishes the result on the open board. */
    async save(change: IdentityChange): Promise<Identity> {
      await this.ensure()
      this.identity = loadOrCreateIdentity(change)
      const session = useCrdtSessionStore()
      if (session.boardId) session.setIdentity(this.identity)
      return this.identity
    },

    lastUserName(): string | null {
      return lastUserName()
    },
  },
})
