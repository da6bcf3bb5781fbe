import { defineStore } from 'pinia'
import { computed, ref, watch } from 'vue'
import { upsertFolder, type Folder } from '~/lib/api'
import { safeColor } from '~/lib/colors'
import { newCaseFileId, newUuid } from '~/lib/ids'
import type { Point } from '~/lib/board/geometry'
import { folderCardId } from '~/lib/board/folderCard'
import { CASE_FILE_COLOR } from '~/lib/board/kinds/caseFile'
import { applyMoveHere } from '~/lib/board/split/apply'
import { buildMovedBoard, type CaseFileRef } from '~/lib/board/split/build'
import { MOVE_TEXTS, requestFailure } from '~/lib/board/split/messages'
import { MIN_MOVED, movableIds, planMove, watchedThreads } from '~/lib/board/split/plan'
import { watchMove } from '~/lib/board/split/watch'
import type { BoardObject, Connection } from '~/lib/board/types'
import { useCanvasStore } from './canvas'
import { useCrdtBoardStore } from './crdtBoard'
import { useCrdtSessionStore } from './crdtSession'
import { useHostSessionStore } from './hostSession'

/**
 * Moving selected records to a new case file:
 * - `movableCount` (selected cards that can move), `offered(idle)`, `blocked` (not synced),
 *   `blockedTip`;
 * - `form` (the open form, with the menu's board point when started from the menu),
 *   `openForm(at)`, `closeForm()`;
 * - `start({ name, color, at, idle })`: plans, builds the new board, asks the host to make
 *   the case file, watches the moved records meanwhile, and only then takes them off this
 *   board in one undo step; gives the new case file's id when the records moved, else null;
 * - `filing` ({count, name} while the host works), `message` (why nothing moved) and
 *   `clearMessage()`.
 */
export const useBoardSplitStore = defineStore('boardSplit', () => {
  const form = ref<{ at: Point | null } | null>(null)
  const filing = ref<{ count: number; name: string } | null>(null)
  const message = ref<string | null>(null)

  const board = useCrdtBoardStore()
  const session = useCrdtSessionStore()
  const canvas = useCanvasStore()

  const objectMap = () => new Map<string, BoardObject>(board.objects.map((o) => [o.id, o]))
  const connectionMap = () => new Map<string, Connection>(board.connections.map((c) => [c.id, c]))

  const movableCount = computed(() => movableIds(objectMap(), board.zOrder, canvas.selectedObjects).length)
  const blocked = computed(() => !session.network.synced)
  const running = computed(() => filing.value !== null)
  const offered = (idle: boolean) => idle && movableCount.value >= MIN_MOVED

  /** The current case file as the list gives it, else as its folder card says. */
  function currentCaseFile(): CaseFileRef | null {
    const id = board.boardId
    if (!id) return null
    const listed = board.caseFiles?.find((f) => f.id === id)
    if (listed) return { id, name: listed.name, color: listed.color }
    const card = board.objectsById[folderCardId(id)]
    return { id, name: typeof card?.name === 'string' ? card.name : '', color: safeColor(card?.color, CASE_FILE_COLOR) }
  }

  function openForm(at: Point | null = null): void {
    message.value = null
    form.value = { at }
  }
  function closeForm(): void {
    form.value = null
  }
  function clearMessage(): void {
    message.value = null
  }

  async function start(opts: { name: string; color: string; at?: Point | null; idle: boolean }): Promise<string | null> {
    const name = opts.name.trim()
    const doc = board.doc
    const from = currentCaseFile()
    if (!name || running.value || !offered(opts.idle) || blocked.value || !doc || !from) return null
    const connections = connectionMap()
    const plan = planMove({
      objects: objectMap(),
      zOrder: board.zOrder,
      connections,
      selection: canvas.selectedObjects,
      at: opts.at ?? null,
      linkHereId: newUuid(),
      backLinkId: newUuid(),
    })
    if (!plan) return null
    const to: CaseFileRef = { id: newCaseFileId(), name, color: safeColor(opts.color, from.color) }
    form.value = null
    message.value = null
    filing.value = { count: plan.moved.length, name }

    let changed = false
    let lost = false
    const stopWatch = watchMove(doc, plan, watchedThreads(plan, connections), () => (changed = true))
    const stopLost = watch(
      () => session.network.lost || session.network.status !== 'connected',
      (gone) => {
        if (gone) lost = true
      },
      { immediate: true, flush: 'sync' },
    )
    const hostSession = useHostSessionStore()
    let folder: Folder
    try {
      const built = buildMovedBoard(doc, plan, from, to)
      built.doc.destroy()
      folder = await hostSession.folders.createSeeded({ id: to.id, name: to.name, color: to.color, media: built.media }, built.update)
    } catch (err) {
      message.value = requestFailure(err, name)
      return null
    } finally {
      stopWatch()
      stopLost()
      filing.value = null
    }

    const movedOn = board.boardId !== from.id || board.doc !== doc
    if (movedOn || changed) {
      // the host made the case file but nothing may move: take it away again
      void hostSession.folders.remove(folder.id).catch(() => {})
      if (changed && !movedOn) message.value = MOVE_TEXTS.changed
      return null
    }
    if (lost) {
      message.value = MOVE_TEXTS.noAnswer(name)
      return null
    }
    let linkId: string
    try {
      linkId = applyMoveHere(board, plan, { id: folder.id, name: folder.name, color: folder.color })
    } catch {
      // the case file exists on the host; say where to find it
      message.value = MOVE_TEXTS.noAnswer(name)
      return null
    }
    if (board.caseFiles) board.caseFiles = upsertFolder(board.caseFiles, folder)
    canvas.select(linkId)
    board.keepForReturn()
    return folder.id
  }

  return {
    form,
    filing,
    message,
    movableCount,
    blocked,
    running,
    blockedTip: MOVE_TEXTS.blockedTip,
    offered,
    openForm,
    closeForm,
    clearMessage,
    start,
    currentCaseFile,
  }
})
