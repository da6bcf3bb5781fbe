import type { Ref } from 'vue'
import type { Point } from '~/lib/board/camera'
import type { BoardUi } from '~/lib/board/interaction'
import { kindOf } from '~/lib/board/registry'
import { useCanvasStore } from '~/stores/canvas'
import { useCrdtBoardStore } from '~/stores/crdtBoard'
import { useMediaTransitStore } from '~/stores/mediaTransit'

const hasFiles = (e: DragEvent) => !!e.dataTransfer && [...e.dataTransfer.types].includes('Files')

const inTextField = (t: EventTarget | null) =>
  t instanceof HTMLElement && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT' || t.isContentEditable)

/**
 * The board page's side of the media transits: a chosen file waiting for its place puts the
 * board in placing mode (and leaving that mode cancels the wait), files dropped on the cork or
 * pasted on the page become cards at their places, and every card made is selected.
 * `toBoard` turns a client position into a board point; `centre` is the middle of the view.
 */
export function useBoardMedia(opts: {
  area: Ref<HTMLElement | null>
  ui: BoardUi
  toBoard: (e: { clientX: number; clientY: number }) => Point
  centre: () => Point
}) {
  const { area, ui } = opts
  const transits = useMediaTransitStore()
  const canvas = useCanvasStore()
  const board = useCrdtBoardStore()
  let lastPointer: Point | null = null

  watch(
    () => transits.waiting,
    (id) => {
      const kind = transits.waitingKind
      if (id && kind) {
        ui.thread = null
        ui.placing = { kind, label: kindOf(kind).label, input: {}, transit: id }
      } else if (ui.placing?.transit) ui.placing = null
    },
  )
  // Escape, Cancel or another add ends the placing: the file waiting for it is not placed
  watch(
    () => ui.placing,
    (now, before) => {
      if (before?.transit && now?.transit !== before.transit && transits.waiting === before.transit) transits.cancelPlacing()
    },
  )

  /** The press that places the waiting file; false when no file waits for one. */
  function placeWaiting(at: Point): boolean {
    const p = ui.placing
    if (!p?.transit) return false
    if (transits.waiting === p.transit) transits.placeAt(at)
    ui.placing = null
    return true
  }

  const stopPlaced = transits.onPlaced((id) => {
    canvas.select(id)
    ui.selectedThreads = []
  })

  function onDragOver(e: DragEvent): void {
    if (!hasFiles(e) || !board.boardId) return
    e.preventDefault()
    e.dataTransfer!.dropEffect = 'copy'
  }
  function onDrop(e: DragEvent): void {
    const files = [...(e.dataTransfer?.files ?? [])]
    if (!files.length || !board.boardId) return
    e.preventDefault()
    transits.dropFiles(files, opts.toBoard(e))
  }
  function onPointer(e: PointerEvent): void {
    lastPointer = opts.toBoard(e)
  }
  function onPaste(e: ClipboardEvent): void {
    if (inTextField(e.target) || inTextField(document.activeElement)) return
    const files = [...(e.clipboardData?.files ?? [])]
    if (!files.length || !board.boardId) return
    e.preventDefault()
    transits.dropFiles(files, lastPointer ?? opts.centre())
  }

  onMounted(() => {
    const el = area.value
    el?.addEventListener('dragover', onDragOver)
    el?.addEventListener('drop', onDrop)
    el?.addEventListener('pointermove', onPointer)
    window.addEventListener('paste', onPaste)
  })
  onBeforeUnmount(() => {
    const el = area.value
    el?.removeEventListener('dragover', onDragOver)
    el?.removeEventListener('drop', onDrop)
    el?.removeEventListener('pointermove', onPointer)
    window.removeEventListener('paste', onPaste)
    stopPlaced()
    if (ui.placing?.transit) ui.placing = null
    transits.cancelPlacing()
    transits.stopPinDropping()
  })

  return { placeWaiting }
}
