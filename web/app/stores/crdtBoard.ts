import { defineStore } from 'pinia'
import { computed, markRaw, reactive, ref, shallowRef, watch } from 'vue'
import type * as Y from 'yjs'
import type { Folder } from '~/lib/api'
import { errorText } from '~/lib/errors'
import { BoardDoc, type AddListener, type PendingThread } from '~/lib/board/boardDoc'
import { folderCardId, folderSummary } from '~/lib/board/folderCard'
import { addItemPatch, removeItemPatch, tickItemPatch, todoHeadingPatch, type TodoList } from '~/lib/board/kinds/todo'
import type { ConnectionPatch, ObjectInput, ObjectPatch } from '~/lib/board/record'
import { SearchIndex, noteText, searchText } from '~/lib/board/search'
import type { BoardObject, Connection, ConnectionStyle } from '~/lib/board/types'
import { idRecord } from '~/lib/idRecord'
import { newUuid } from '~/lib/ids'
import { useCardIndexStore } from './cardIndex'
import { useCrdtSessionStore } from './crdtSession'
import { useHostSessionStore } from './hostSession'

export const SESSION_NOT_READY = 'CRDT session is not ready'
export const BOARD_NOT_INITIALIZED = 'CRDT board not initialized'
export const BOARD_DID_NOT_OPEN = 'This board did not open.'
export const JUST_PLACED_MS = 150

export type RuntimeStatus = 'idle' | 'starting' | 'ready' | 'error'

/**
 * The open board's document for the page. All edits of the board go through here:
 *
 * - `openBoard(folderId)` runs the whole opening (identity, session, room, binding, first sync,
 *   case-file list, folder card); `runtimeStatus` / `runtimeError` report it.
 * - records as read: `objects`, `connections`, `objectsById`, `connectionsById`, `zOrder`
 *   (deduplicated), `orderedObjects` (drawing order, flat kinds first); `justPlaced` holds ids
 *   added in the last 150 ms (local, or remote once synced) for the arrival animation.
 * - writes: `placeObject` (a new card at a snapped point, tilted, maybe ending a thread),
 *   `createObject`, `updateObject`, `updateObjects`, `bringObjectToFront`, `deleteObject`,
 *   `deleteObjects`, `deleteMapPin`, `createConnection` (null when refused), `updateConnection`,
 *   `deleteConnection`, `transact`; `undo`, `redo`, `stopCapturing`, `canUndo`, `canRedo`.
 * - `getNoteFragment(id)` for a note's rich-text binding, `prepareNoteFragments(ids)` before many
 *   notes are drawn at once; `onObjectAdd(listener)`.
 * - search: `setSearchQuery(q)`, `searchMatches`.
 * - `caseFiles` (the case-file list once read, else null), `renameCaseFile(name)`,
 *   `summary` (the folder card's counts), to-do helpers, and contact cards that follow the index
 *   whenever the index is synced (hold it with the index composable while the board is shown).
 */
export const useCrdtBoardStore = defineStore('crdtBoard', () => {
  const boardId = ref<string | null>(null)
  const doc = shallowRef<Y.Doc | null>(null)
  const undoManager = shallowRef<Y.UndoManager | null>(null)
  const objectsById = shallowRef<Record<string, BoardObject>>(idRecord())
  const connectionsById = shallowRef<Record<string, Connection>>(idRecord())
  const objects = shallowRef<BoardObject[]>([])
  const connections = shallowRef<Connection[]>([])
  const zOrder = shallowRef<string[]>([])
  const orderedObjects = shallowRef<BoardObject[]>([])
  const canUndo = ref(false)
  const canRedo = ref(false)
  const justPlaced = reactive(new Set<string>())
  const runtimeStatus = ref<RuntimeStatus>('idle')
  const runtimeError = ref<string | null>(null)
  const caseFiles = shallowRef<Folder[] | null>(null)
  const searchQuery = ref('')
  const searchMatches = shallowRef<Set<string>>(new Set())

  let board: BoardDoc | null = null
  let search: SearchIndex | null = null
  let unbindFns: (() => void)[] = []
  let openGeneration = 0
  let stopReopen: (() => void) | null = null
  // the binding of the board a move came from, with its undo history (see keepForReturn)
  let kept: BoardDoc | null = null
  let keepNext = false
  const placedTimers = new Set<ReturnType<typeof setTimeout>>()

  function need(): BoardDoc {
    if (!board) throw new Error(BOARD_NOT_INITIALIZED)
    return board
  }

  function mirror(): void {
    const b = board
    if (!b) return
    objectsById.value = idRecord(b.objects)
    connectionsById.value = idRecord(b.connections)
    objects.value = [...b.objects.values()]
    connections.value = [...b.connections.values()]
    zOrder.value = b.zOrder
    orderedObjects.value = b.orderedObjects()
  }

  function refreshUndoState(): void {
    const um = board?.undoManager
    canUndo.value = !!um && um.undoStack.length > 0
    canRedo.value = !!um && um.redoStack.length > 0
  }

  function runSearch(): void {
    searchMatches.value = search ? search.search(searchQuery.value) : new Set()
  }

  function unbind(): void {
    for (const stop of unbindFns.splice(0)) stop()
    search?.stop()
    search = null
    if (keepNext && board) {
      kept?.destroy()
      kept = board
    } else board?.destroy()
    keepNext = false
    board = null
    boardId.value = null
    doc.value = null
    undoManager.value = null
    objectsById.value = idRecord()
    connectionsById.value = idRecord()
    objects.value = []
    connections.value = []
    zOrder.value = []
    orderedObjects.value = []
    justPlaced.clear()
    searchMatches.value = new Set()
    refreshUndoState()
  }

  /** Binds the root types of the open session's document (again only for another board). */
  function initialize(): void {
    const session = useCrdtSessionStore()
    const d = session.document
    if (session.status !== 'ready' || !d || !session.boardId) throw new Error(SESSION_NOT_READY)
    if (board && board.doc === d && boardId.value === session.boardId) return
    const back = kept && kept.doc === d && kept.boardId === session.boardId ? kept : null
    const stale = back ? null : kept
    kept = null
    unbind()
    stale?.destroy()
    const b = back ?? new BoardDoc(d, session.boardId)
    board = markRaw(b)
    boardId.value = b.boardId
    doc.value = markRaw(d)
    undoManager.value = markRaw(b.undoManager)
    mirror()
    unbindFns.push(b.onChange(mirror))

    unbindFns.push(
      b.onObjectAdd((id, txn) => {
        if (!txn.local && !session.network.synced) return
        justPlaced.add(id)
        const t = setTimeout(() => {
          placedTimers.delete(t)
          justPlaced.delete(id)
        }, JUST_PLACED_MS)
        placedTimers.add(t)
      }),
    )
    unbindFns.push(() => {
      for (const t of placedTimers) clearTimeout(t)
      placedTimers.clear()
    })

    const um = b.undoManager
    const onStack = () => refreshUndoState()
    for (const ev of ['stack-item-added', 'stack-item-popped', 'stack-cleared'] as const) {
      um.on(ev, onStack)
      unbindFns.push(() => um.off(ev, onStack))
    }
    refreshUndoState()

    const s = new SearchIndex(
      () =>
        [...b.objects.values()].map((o) => ({
          id: o.id,
          text: searchText(o, o.type === 'text' ? noteText(b.getNoteFragment(o.id)) : ''),
        })),
      runSearch,
    )
    search = s
    // while nobody searches the texts are only marked stale, so typing costs nothing
    const onUpdate = () => (searchQuery.value.trim() ? s.changed() : s.invalidate())
    d.on('update', onUpdate)
    unbindFns.push(() => d.off('update', onUpdate))

    // contact cards follow their index cards while the index is synced
    const index = useCardIndexStore()
    unbindFns.push(
      watch(
        () => [index.synced, index.cards, objects.value] as const,
        ([synced, cards]) => {
          if (synced && board === b) b.refreshContactCards(cards)
        },
        { immediate: true },
      ),
    )
  }

  function cancelReopen(): void {
    stopReopen?.()
    stopReopen = null
  }

  // An opening that failed because the page has no host session yet runs again once the
  // session arrives; a newer opening or leaving the page cancels that.
  function reopenWhenHostReturns(folderId: string, mine: number): void {
    cancelReopen()
    const hostSession = useHostSessionStore()
    stopReopen = watch(
      () => hostSession.isReady,
      (ready) => {
        if (!ready) return
        cancelReopen()
        if (mine === openGeneration && runtimeStatus.value === 'error') void openBoard(folderId)
      },
    )
  }

  /**
   * Opens a board for the page. Stops quietly when a newer opening started meanwhile; a failure
   * sets runtimeStatus "error" with its text. A case file the list does not hold ends the opening
   * with "This board did not open." and writes nothing into the room. An opening that failed
   * while the page had no host session runs again when the session arrives.
   */
  async function openBoard(folderId: string): Promise<boolean> {
    const mine = ++openGeneration
    cancelReopen()
    const session = useCrdtSessionStore()
    const hostSession = useHostSessionStore()
    runtimeStatus.value = 'starting'
    runtimeError.value = null
    caseFiles.value = null
    const fail = (text: string) => {
      if (mine !== openGeneration) return false
      runtimeStatus.value = 'error'
      runtimeError.value = text
      if (!hostSession.isReady) reopenWhenHostReturns(folderId, mine)
      return false
    }
    // bind as soon as the room's document exists, so edits work before the first sync
    const stopWatch = watch(
      () => [session.document, session.boardId, session.status] as const,
      () => {
        if (mine === openGeneration && session.status === 'ready' && session.document && session.boardId === folderId) {
          initialize()
        }
      },
      { immediate: true, flush: 'sync' },
    )
    try {
      const opened = await session.open(folderId)
      if (mine !== openGeneration) return false
      if (!opened) return session.status === 'error' ? fail(session.error ?? BOARD_DID_NOT_OPEN) : false
      initialize()
      let list: Folder[]
      try {
        list = await hostSession.folders.list()
      } catch (err) {
        return fail(errorText(err, BOARD_DID_NOT_OPEN))
      }
      if (mine !== openGeneration || boardId.value !== folderId) return false
      caseFiles.value = list
      const folder = list.find((f) => f.id === folderId)
      if (!folder) return fail(BOARD_DID_NOT_OPEN)
      need().upsertFolderCard(folder)
      runtimeStatus.value = 'ready'
      return true
    } catch (err) {
      return fail(errorText(err, BOARD_DID_NOT_OPEN))
    } finally {
      stopWatch()
    }
  }

  /** Leaving the board page: the room goes offline; the binding stays until the next board. */
  function leaveBoard(): void {
    openGeneration += 1
    cancelReopen()
    runtimeStatus.value = 'idle'
    runtimeError.value = null
    useCrdtSessionStore().disconnect()
  }

  /** Reads the case-file list again (link cards show its names and colours). */
  async function reloadCaseFiles(): Promise<Folder[]> {
    const list = await useHostSessionStore().folders.list()
    caseFiles.value = list
    return list
  }

  /** Renames the board's case file in the list first, then on its folder card. */
  async function renameCaseFile(name: string): Promise<void> {
    const id = boardId.value
    if (!id) throw new Error(BOARD_NOT_INITIALIZED)
    const folder = await useHostSessionStore().folders.patch(id, { name })
    if (caseFiles.value) caseFiles.value = [...caseFiles.value.filter((f) => f.id !== folder.id), folder]
    if (board && boardId.value === id) board.updateObject(folderCardId(id), { name: folder.name }, board.upkeepOrigin)
  }

  /**
   * After a move the page opens the new board; the board the records came from keeps its
   * binding and room until the page switches again, so going back to it can undo the move.
   */
  function keepForReturn(): void {
    keepNext = board !== null
    useCrdtSessionStore().keepForReturn()
  }

  function setSearchQuery(q: string): void {
    searchQuery.value = q
    runSearch()
  }

  const summary = computed(() =>
    boardId.value ? folderSummary(objects.value, connections.value, folderCardId(boardId.value)) : null,
  )

  function todo(id: string): TodoList | null {
    const o = objectsById.value[id]
    return o && o.type === 'todo' ? (o as TodoList) : null
  }

  return {
    boardId,
    doc,
    undoManager,
    objects,
    connections,
    objectsById,
    connectionsById,
    zOrder,
    orderedObjects,
    canUndo,
    canRedo,
    justPlaced,
    runtimeStatus,
    runtimeError,
    caseFiles,
    searchQuery,
    searchMatches,
    summary,
    initialize,
    unbind,
    openBoard,
    leaveBoard,
    reloadCaseFiles,
    renameCaseFile,
    keepForReturn,
    setSearchQuery,
    createObject: (input: ObjectInput) => need().createObject(input),
    placeObject: (input: ObjectInput & { x: number; y: number }, thread?: PendingThread) => need().placeObject(input, thread),
    updateObject: (id: string, patch: ObjectPatch) => need().updateObject(id, patch),
    updateObjects: (list: readonly (readonly [string, ObjectPatch])[]) => need().updateObjects(list),
    bringObjectToFront: (id: string) => need().bringObjectToFront(id),
    deleteObject: (id: string) => need().deleteObject(id),
    deleteObjects: (ids: readonly string[]) => need().deleteObjects(ids),
    deleteMapPin: (mapId: string, pinId: string) => need().deleteMapPin(mapId, pinId),
    createConnection: (
      sourceObjectId: string,
      sourcePinId: string,
      targetObjectId: string,
      targetPinId: string,
      style: ConnectionStyle = 'red',
      id?: string,
    ) => need().createConnection(sourceObjectId, sourcePinId, targetObjectId, targetPinId, style, id),
    connectionRefusal: (sourceObjectId: string, sourcePinId: string, targetObjectId: string, targetPinId: string) =>
      need().connectionRefusal(sourceObjectId, sourcePinId, targetObjectId, targetPinId),
    updateConnection: (id: string, patch: ConnectionPatch) => need().updateConnection(id, patch),
    deleteConnection: (id: string) => need().deleteConnection(id),
    undo: () => need().undo(),
    redo: () => need().redo(),
    stopCapturing: () => need().stopCapturing(),
    getNoteFragment: (id: string) => need().getNoteFragment(id),
    prepareNoteFragments: (ids: readonly string[]) => board?.prepareNoteFragments(ids),
    transact: (fn: () => void) => need().transact(fn),
    onObjectAdd: (listener: AddListener) => need().onObjectAdd(listener),
    /** Adds a line to a to-do list; nothing for blank text. */
    addTodoItem(id: string, typed: string): void {
      const list = todo(id)
      const patch = list && addItemPatch(list, typed, newUuid(), Date.now())
      if (patch) need().updateObject(id, patch)
    },
    /** Ticks or unticks a line, recording who ticked it unless the name is a placeholder. */
    tickTodoItem(id: string, itemId: string): void {
      const list = todo(id)
      const patch = list && tickItemPatch(list, itemId, useCrdtSessionStore().identity?.userName)
      if (patch) need().updateObject(id, patch)
    },
    removeTodoItem(id: string, itemId: string): void {
      const list = todo(id)
      const patch = list && removeItemPatch(list, itemId)
      if (patch) need().updateObject(id, patch)
    },
    commitTodoHeading(id: string, committed: string): void {
      if (todo(id)) need().updateObject(id, todoHeadingPatch(committed))
    },
  }
})
