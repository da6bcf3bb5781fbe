import { defineStore } from 'pinia'
import { computed, reactive, toRefs } from 'vue'
import { folderApi } from '~/lib/api'
import { invoke, isDesktop } from '~/lib/bridge'
import {
  HostSessionCore,
  browserSessionFetcher,
  dropMediaCache,
  initialHostSessionState,
  realSleep,
} from '~/lib/hostSession'
import { httpBaseFor, wsServerUrl, type OfficeHeldElsewhere } from '~/lib/session'

// The host's session facts for this page: status, the checked session, and whether the office closed.
export const useHostSessionStore = defineStore('hostSession', () => {
  const state = reactive(initialHostSessionState())
  let core: HostSessionCore | null = null
  const getCore = () =>
    (core ??= new HostSessionCore(state, {
      desktop: isDesktop(),
      invoke: (command) => invoke(command),
      fetchSession: browserSessionFetcher(),
      sleep: realSleep,
      dropMediaCache,
    }))

  const isReady = computed(() => state.status === 'ready' && state.session !== null)
  const officeId = computed(() => state.session?.officeId ?? null)
  const officeName = computed(() => state.session?.officeName ?? null)
  const officeShade = computed(() => state.session?.officeShade ?? null)
  const officeCabinet = computed(() => state.session?.officeCabinet ?? null)

  function load() {
    return getCore().load()
  }

  /** Reads the session unless it is ready; failures are left to the caller. */
  async function ensure() {
    if (state.status === 'ready' && state.session) return state.session
    return load()
  }

  function refreshHealth() {
    return getCore().refreshHealth()
  }

  function checkHealth() {
    return getCore().checkHealth()
  }

  /** The host's HTTP base, computed again for every request. */
  async function httpBase(): Promise<string> {
    const session = await ensure()
    return httpBaseFor(session, isDesktop(), typeof location === 'undefined' ? undefined : location)
  }

  /** The board server's address, or "" (also when the session cannot be read). */
  async function wsUrl(): Promise<string> {
    try {
      return wsServerUrl(await ensure())
    } catch {
      return ''
    }
  }

  function setServedHere(record: OfficeHeldElsewhere | null) {
    state.servedHere = record
  }

  const folders = folderApi(httpBase)

  return {
    ...toRefs(state),
    isReady,
    officeId,
    officeName,
    officeShade,
    officeCabinet,
    load,
    ensure,
    refreshHealth,
    checkHealth,
    httpBase,
    wsUrl,
    setServedHere,
    folders,
  }
})
