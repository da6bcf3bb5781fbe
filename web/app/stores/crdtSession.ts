import { defineStore } from 'pinia'
import { markRaw, reactive, ref, shallowRef } from 'vue'
import type { Awareness } from 'y-protocols/awareness'
import type * as Y from 'yjs'
import { errorText } from '~/lib/errors'
import type { Identity } from '~/lib/identity'
import { isId } from '~/lib/ids'
import { resolveParticipantColor } from '~/lib/participantColors'
import {
  FrameSlot,
  readRemoteUsers,
  type Point,
  type RemoteUser,
  type Size,
  type View,
} from '~/lib/presence'
import { SyncRoom, boardRoomName, restingNetwork } from '~/lib/syncRoom'
import { useHostSessionStore } from './hostSession'
import { useIdentityStore } from './identity'

export const BOARD_DID_NOT_CONNECT = 'This board did not connect to the host.'
export const SESSION_NOT_INITIALIZED = 'CRDT session not initialized'

export type CrdtStatus = 'idle' | 'starting' | 'ready' | 'error'

// The open board's room: its document, the awareness this participant publishes, and the others.
export const useCrdtSessionStore = defineStore('crdtSession', () => {
  const status = ref<CrdtStatus>('idle')
  const error = ref<string | null>(null)
  const boardId = ref<string | null>(null)
  const identity = ref<Identity | null>(null)
  const remoteUsers = ref<RemoteUser[]>([])
  const name = ref<string | null>(null)
  const network = reactive(restingNetwork())
  const document = shallowRef<Y.Doc | null>(null)
  const awareness = shallowRef<Awareness | null>(null)

  let room: SyncRoom | null = null
  let stopAwareness: (() => void) | null = null
  let refreshPending = false
  let slots: Record<'pointer' | 'drag' | 'resize' | 'view', FrameSlot<unknown>> | null = null
  let openGeneration = 0
  // The board a move came from stays offline with its document while the page shows the new
  // one, so that going back to it finds its undo history; one board at most.
  let kept: { boardId: string; room: SyncRoom } | null = null
  let keepNext = false

  function setField(field: string, value: unknown): void {
    const a = room?.awareness
    if (a) a.setLocalStateField(field, value)
  }

  function makeSlots() {
    const slot = (field: string) => new FrameSlot<unknown>((v) => setField(field, v))
    return { pointer: slot('pointer'), drag: slot('drag'), resize: slot('resize'), view: slot('view') }
  }

  function refreshRemoteUsers(): void {
    const a = room?.awareness
    remoteUsers.value = a
      ? readRemoteUsers(a.getStates() as Map<number, unknown>, a.clientID, identity.value?.userId ?? null, resolveParticipantColor)
      : []
  }

  function scheduleRefresh(): void {
    if (refreshPending) return
    refreshPending = true
    const run = () => {
      refreshPending = false
      refreshRemoteUsers()
    }
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(run)
    else setTimeout(run, 16)
  }

  function destroyRoom(): void {
    stopAwareness?.()
    stopAwareness = null
    for (const s of Object.values(slots ?? {})) s.cancel()
    slots = null
    if (keepNext && room && boardId.value) {
      room.disconnect()
      kept = { boardId: boardId.value, room }
    } else room?.destroy()
    keepNext = false
    room = null
    document.value = null
    awareness.value = null
    name.value = null
    remoteUsers.value = []
    Object.assign(network, restingNetwork())
  }

  function setIdentity(next: Identity): void {
    const color = resolveParticipantColor(next.userId, next.color)
    identity.value = { ...next, color }
    setField('user', { id: next.userId, name: next.userName, color })
    refreshRemoteUsers()
  }

  /** Binds the session to a board's room (made anew unless it is the same board). */
  function initialize(folderId: string, who: Identity): void {
    if (room && boardId.value === folderId) {
      setIdentity(who)
      return
    }
    const back = kept?.boardId === folderId ? kept.room : null
    const stale = back ? null : kept?.room
    kept = null
    destroyRoom()
    stale?.destroy()
    status.value = 'starting'
    error.value = null
    try {
      if (!isId(folderId)) throw new Error(BOARD_DID_NOT_CONNECT)
      const r = back ?? new SyncRoom(boardRoomName(folderId), { withAwareness: true, network })
      room = markRaw(r)
      boardId.value = folderId
      name.value = r.name
      document.value = markRaw(r.document)
      awareness.value = markRaw(r.awareness!)
      slots = makeSlots()
      const onChange = ({ added, updated, removed }: { added: number[]; updated: number[]; removed: number[] }) => {
        const own = r.awareness!.clientID
        if ([...added, ...updated, ...removed].some((id) => id !== own)) scheduleRefresh()
      }
      r.awareness!.on('change', onChange)
      stopAwareness = () => r.awareness!.off('change', onChange)
      setIdentity(who)
      status.value = 'ready'
    } catch (err) {
      status.value = 'error'
      error.value = BOARD_DID_NOT_CONNECT
      void err
    }
  }

  function connect({ url }: { url: string }): void {
    if (!room) throw new Error(SESSION_NOT_INITIALIZED)
    room.connect(url)
    if (identity.value) setIdentity(identity.value)
  }

  /**
   * The transport part of opening a board: identity, session, room, connection, first sync.
   * Gives false when a newer opening took over or the office closed meanwhile.
   */
  async function open(folderId: string): Promise<boolean> {
    const mine = ++openGeneration
    const hostSession = useHostSessionStore()
    try {
      await hostSession.ensure()
    } catch (err) {
      if (mine === openGeneration) {
        status.value = 'error'
        error.value = errorText(err, BOARD_DID_NOT_CONNECT)
      }
      return false
    }
    const who = await useIdentityStore().ensure()
    if (mine !== openGeneration) return false
    initialize(folderId, who)
    if (status.value !== 'ready' || !room) return false
    const url = await hostSession.wsUrl()
    if (mine !== openGeneration || !room) return false
    if (url && !(network.url === url.replace(/\/+$/, '') && network.status !== 'disconnected')) connect({ url })
    await room.whenSynced()
    return mine === openGeneration && !network.officeClosed
  }

  function redial(): void {
    room?.redial()
  }

  function whenSynced(): Promise<void> {
    return room ? room.whenSynced() : Promise.resolve()
  }

  /** Leaving the board page: the room goes offline, its document stays until the next board. */
  function disconnect(): void {
    openGeneration += 1
    for (const s of Object.values(slots ?? {})) s.cancel()
    setField('pointer', null)
    setField('drag', null)
    setField('resize', null)
    setField('selection', { objects: [] })
    room?.disconnect()
  }

  /** The next switch to another board keeps this one's room offline for a return. */
  function keepForReturn(): void {
    keepNext = room !== null
  }

  function destroy(): void {
    openGeneration += 1
    keepNext = false
    destroyRoom()
    kept?.room.destroy()
    kept = null
    boardId.value = null
    status.value = 'idle'
    error.value = null
  }

  return {
    status,
    error,
    boardId,
    identity,
    remoteUsers,
    name,
    network,
    document,
    awareness,
    initialize,
    setIdentity,
    connect,
    open,
    redial,
    whenSynced,
    disconnect,
    destroy,
    keepForReturn,
    setLocalPointer: (p: Point | null) => slots?.pointer.set(p),
    setLocalSelection: (objects: string[]) => setField('selection', { objects: [...objects] }),
    setLocalDrag: (objects: Record<string, Point> | null) => slots?.drag.set(objects ? { objects } : null),
    setLocalResize: (objects: Record<string, Size> | null) => slots?.resize.set(objects ? { objects } : null),
    setLocalView: (view: View | null) => slots?.view.set(view),
  }
})
