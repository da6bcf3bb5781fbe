import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import type { PendingThread } from '~/lib/board/boardDoc'
import { documentPickRefusal, droppedFileKind } from '~/lib/board/kinds/mediaCards'
import { MediaTransits, cardInput, dropPlaces, type MediaCardKind, type Transit } from '~/lib/board/kinds/mediaTransit'
import { errorText } from '~/lib/errors'
import { newUuid } from '~/lib/ids'
import type { PickKind } from '~/lib/media'
import { useMedia } from '~/composables/useMedia'
import { useCrdtBoardStore } from './crdtBoard'

type Point = { x: number; y: number }
export type PlacedListener = (id: string, kind: MediaCardKind) => void

/**
 * Files on their way to the open board:
 *
 * - `choose(kind, {place?, thread?})`: the kind's file choice, then the copy (upload in a browser,
 *   import in the desktop app); without a place the board waits for a click (`waitingKind`).
 *   A document card refuses pictures and videos with their texts.
 * - `dropFiles(files, at)`: dropped or pasted files, 24 units apart, each a card of its own kind.
 * - `placeAt(point)`: the click that places the waiting file; `cancelPlacing()`; `dismiss(id)`.
 * - `transits` (each with progress, place, error), `toolbarRefusal` (a refused copy without a
 *   place), `onPlaced(listener)`: called with each card made, to select it.
 * - `pinDropping`: the pin map in pin-dropping mode on this page (a new pin map enters it);
 *   `startPinDropping(id)`, `stopPinDropping()`. A map in the mode is not dragged or resized.
 */
export const useMediaTransitStore = defineStore('mediaTransit', () => {
  const model = new MediaTransits(newUuid)
  const transits = shallowRef<readonly Transit[]>([])
  const waiting = ref<string | null>(null)
  const placedListeners = new Set<PlacedListener>()
  const pinDropping = ref<string | null>(null)

  const waitingKind = computed(() => transits.value.find((t) => t.id === waiting.value)?.kind ?? null)
  const toolbarRefusal = computed(() => [...transits.value].reverse().find((t) => t.error !== null && t.place === null) ?? null)

  function placeReady(): void {
    const board = useCrdtBoardStore()
    for (const t of model.takeReady(board.boardId)) {
      try {
        // each card is an undo step of its own
        board.stopCapturing()
        const id = board.placeObject(cardInput(t), t.thread ?? undefined)
        board.stopCapturing()
        if (t.kind === 'pinMap') pinDropping.value = id
        for (const l of placedListeners) l(id, t.kind)
      } catch (err) {
        console.error('media card not placed', err)
      }
    }
  }

  model.onChange(() => {
    transits.value = model.list
    waiting.value = model.waiting
    if (model.list.some((t) => t.place && t.filePath)) placeReady()
  })

  // `boardId` is the board the copy goes to; when the page moved to another board meanwhile
  // (a file choice takes a while) the card would point at the other board's media.
  function start(boardId: string, kind: MediaCardKind, fileName: string, copy: Parameters<MediaTransits['run']>[1], place?: Point | null, thread?: PendingThread | null): string | null {
    if (useCrdtBoardStore().boardId !== boardId) return null
    const id = model.begin({ boardId, kind, fileName, place: place ?? null, thread: thread ?? null })
    void model.run(id, copy)
    return id
  }

  function refuse(kind: MediaCardKind, fileName: string, reason: string, place?: Point | null): string | null {
    const boardId = useCrdtBoardStore().boardId
    if (!boardId) return null
    const id = model.begin({ boardId, kind, fileName, place: place ?? null })
    model.finish(id, { success: false, error: reason })
    return id
  }

  /** The file choice of a kind and its copy; null when the choice was cancelled. */
  async function choose(kind: MediaCardKind, opts: { place?: Point | null; thread?: PendingThread | null } = {}): Promise<string | null> {
    const media = useMedia()
    const boardId = useCrdtBoardStore().boardId
    if (!boardId) return null
    const pick: PickKind = kind === 'pinMap' ? 'image' : kind
    const target = { folderId: boardId }
    if (media.desktop) {
      let picked: Awaited<ReturnType<typeof media.pickInDesktop>>
      try {
        picked = await media.pickInDesktop(pick)
      } catch (err) {
        return refuse(kind, '', errorText(err, 'Vantry placed nothing on the board.'), opts.place)
      }
      if (!picked) return null
      const refusal = kind === 'document' ? documentPickRefusal('', picked.fileName) : null
      if (refusal) return refuse(kind, picked.fileName, refusal, opts.place)
      return start(boardId, kind, picked.fileName, () => media.importPath(picked.path, target), opts.place, opts.thread)
    }
    const file = await media.pickInBrowser(pick)
    if (!file) return null
    const refusal = kind === 'document' ? documentPickRefusal(file.type, file.name) : null
    if (refusal) return refuse(kind, file.name, refusal, opts.place)
    return start(boardId, kind, file.name, (onProgress) => media.upload(file, target, onProgress), opts.place, opts.thread)
  }

  /** Files dropped on the board or pasted on it, placed from a board point 24 units apart. */
  function dropFiles(files: readonly File[], at: Point): string[] {
    const media = useMedia()
    const boardId = useCrdtBoardStore().boardId
    if (!boardId) return []
    const places = dropPlaces(at, files.length)
    const ids: string[] = []
    files.forEach((file, i) => {
      const kind = droppedFileKind(file.type, file.name)
      const id = start(boardId, kind, file.name, (onProgress) => media.upload(file, { folderId: boardId }, onProgress), places[i])
      if (id) ids.push(id)
    })
    return ids
  }

  return {
    pinDropping,
    startPinDropping: (id: string) => (pinDropping.value = id),
    stopPinDropping: () => (pinDropping.value = null),
    transits,
    waiting,
    waitingKind,
    toolbarRefusal,
    choose,
    dropFiles,
    placeAt: (point: Point) => (waiting.value ? model.place(waiting.value, point) : undefined),
    cancelPlacing: () => model.cancelPlacing(),
    dismiss: (id: string) => model.dismiss(id),
    onPlaced(listener: PlacedListener): () => void {
      placedListeners.add(listener)
      return () => placedListeners.delete(listener)
    },
  }
})
