import { defineStore } from 'pinia'
import { computed, markRaw, reactive, ref, shallowRef } from 'vue'
import { compareCards, findByName as findCardByName, type CardPatch, type ContactLine, type IndexCard } from '~/lib/cards'
import { copyIdRecord, idRecord, type IdRecord } from '~/lib/idRecord'
import { newUuid } from '~/lib/ids'
import {
  createCardIn,
  deleteCardIn,
  observeCards,
  readAllCards,
  readCardFrom,
  updateCardIn,
  type NewCard,
} from '~/lib/indexDoc'
import { SyncRoom, indexRoomName, restingNetwork } from '~/lib/syncRoom'
import { useHostSessionStore } from './hostSession'
import { useIdentityStore } from './identity'

export const INDEX_UNREACHABLE = 'The index is on the host. This device cannot reach it.'

export type CardIndexStatus = 'idle' | 'connecting' | 'connected' | 'disconnected' | 'closed'

// The shared index of people: a mirror of the index room's cards, held while any page part uses it.
export const useCardIndexStore = defineStore('cardIndex', () => {
  // replaced whole on every change, so the records need no deep proxies
  const cards = shallowRef<IdRecord<IndexCard>>(idRecord())
  const explicitStatus = ref<'idle' | 'connecting' | 'disconnected' | null>('idle')
  const refCount = ref(0)
  const network = reactive(restingNetwork())
  const room = shallowRef<SyncRoom | null>(null)
  let stopMirror: (() => void) | null = null
  let generation = 0

  const status = computed<CardIndexStatus>(() => {
    if (explicitStatus.value !== null || !room.value) return explicitStatus.value ?? 'idle'
    if (network.officeClosed) return 'closed'
    if (network.lost) return 'disconnected'
    return network.status
  })
  const synced = computed(() => network.synced)
  const lost = computed(() => network.lost)
  const isUnreachable = computed(() => status.value === 'disconnected' || status.value === 'closed')
  const canWrite = computed(() => status.value === 'connected' && network.synced)
  const orderedCards = computed(() => Object.values(cards.value).sort(compareCards))
  const cardCount = computed(() => Object.keys(cards.value).length)

  async function connect(): Promise<void> {
    refCount.value += 1
    if (room.value) return
    await open()
  }

  async function open(): Promise<void> {
    const mine = ++generation
    const hostSession = useHostSessionStore()
    // the room name carries the office, so the session (and with it the office) is read first
    await hostSession.ensure().catch(() => {})
    if (mine !== generation || room.value || refCount.value === 0) return
    const r = markRaw(new SyncRoom(indexRoomName(), { withAwareness: false, network }))
    room.value = r
    explicitStatus.value = 'connecting'
    // card ids come from any device on the network
    cards.value = idRecord(readAllCards(r.document))
    stopMirror = observeCards(r.document, (changed, removed) => {
      const next = copyIdRecord(cards.value)
      for (const [id, card] of changed) next[id] = card
      for (const id of removed) delete next[id]
      cards.value = next
    })
    const url = await hostSession.wsUrl()
    if (mine !== generation || room.value !== r) return
    if (url) {
      explicitStatus.value = null
      r.connect(url)
    } else {
      explicitStatus.value = 'disconnected'
    }
  }

  function dropRoom(): void {
    generation += 1
    stopMirror?.()
    stopMirror = null
    room.value?.destroy()
    room.value = null
    cards.value = idRecord()
  }

  function release(): void {
    if (refCount.value > 0) refCount.value -= 1
    if (refCount.value > 0) return
    dropRoom()
    explicitStatus.value = 'idle'
    refCount.value = 0
  }

  function redial(): void {
    const r = room.value
    if (r?.provider) {
      r.redial()
      return
    }
    // Started without the host's address (the session did not load): open the room again now,
    // under the name of the office the session names, since the old name had none.
    if (refCount.value === 0 || explicitStatus.value !== 'disconnected') return
    dropRoom()
    void open()
  }

  function whenSynced(): Promise<void> {
    return room.value ? room.value.whenSynced() : Promise.resolve()
  }

  async function createCard(input: NewCard): Promise<string | null> {
    const r = room.value
    if (!r || !input.name || !input.name.trim()) return null
    await useIdentityStore().ensure()
    if (room.value !== r) return null
    return createCardIn(r.document, newUuid(), input)
  }

  async function updateCard(id: string, patch: CardPatch): Promise<boolean> {
    const r = room.value
    if (!r) return false
    await useIdentityStore().ensure()
    if (room.value !== r) return false
    return updateCardIn(r.document, id, patch)
  }

  function deleteCard(id: string): void {
    const r = room.value
    if (r) deleteCardIn(r.document, id)
  }

  function getCard(id: string): IndexCard | null {
    const r = room.value
    return r ? readCardFrom(r.document, id) : null
  }

  async function setLine(cardId: string, line: ContactLine): Promise<boolean> {
    const card = getCard(cardId)
    if (!card) return false
    return updateCard(cardId, { lines: [...card.lines.filter((l) => l.id !== line.id), line] })
  }

  async function deleteLine(cardId: string, lineId: string): Promise<boolean> {
    const card = getCard(cardId)
    if (!card) return false
    return updateCard(cardId, { lines: card.lines.filter((l) => l.id !== lineId) })
  }

  function findByName(text: string): IndexCard | null {
    return findCardByName(orderedCards.value, text)
  }

  return {
    cards,
    explicitStatus,
    refCount,
    network,
    room,
    status,
    synced,
    lost,
    isUnreachable,
    canWrite,
    orderedCards,
    cardCount,
    connect,
    release,
    redial,
    whenSynced,
    createCard,
    updateCard,
    deleteCard,
    getCard,
    setLine,
    deleteLine,
    findByName,
  }
})
