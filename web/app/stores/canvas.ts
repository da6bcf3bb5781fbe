import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { FOLDER_CARD_PREFIX } from '~/lib/board/folderCard'

export interface Viewport {
  x: number
  y: number
  zoom: number
}
export interface Box {
  left: number
  top: number
  right: number
  bottom: number
}
export type CameraOwner = 'reconcile' | 'frame' | 'coast' | 'follow'

const finite = (v: number, fallback: number) => (Number.isFinite(v) ? v : fallback)

/**
 * The board page's view state, kept with the page and never stored:
 * `viewport` {x, y, zoom} (the screen offset of the board's origin; y never negative),
 * `container` (the board area's size), `snapToGrid`, `selectedObjects` (never the folder card),
 * `constraintContent` (the content part of the camera's limits), `gestureHolds` / `gestureActive`
 * (names of the gestures holding the camera), `cameraOwner` and `cameraTravelled`, `following`
 * (the awareness client id being followed).
 */
export const useCanvasStore = defineStore('canvas', () => {
  const viewport = ref<Viewport>({ x: 0, y: 0, zoom: 1 })
  const container = ref({ width: 0, height: 0 })
  const snapToGrid = ref(true)
  const selectedObjects = ref<string[]>([])
  const constraintContent = ref<Box | null>(null)
  const gestureHolds = ref<string[]>([])
  const gestureActive = computed(() => gestureHolds.value.length > 0)
  const cameraOwner = ref<CameraOwner | null>(null)
  const cameraTravelled = ref(false)
  const following = ref<number | null>(null)

  const selectable = (id: string) => typeof id === 'string' && id !== '' && !id.startsWith(FOLDER_CARD_PREFIX)

  function setViewport(v: Viewport): void {
    const prev = viewport.value
    const next = {
      x: finite(v.x, prev.x),
      y: Math.max(0, finite(v.y, prev.y)),
      zoom: finite(v.zoom, prev.zoom) > 0 ? finite(v.zoom, prev.zoom) : prev.zoom,
    }
    if (next.x !== prev.x || next.y !== prev.y || next.zoom !== prev.zoom) {
      viewport.value = next
      cameraTravelled.value = true
    }
  }

  function setContainer(width: number, height: number): void {
    const w = Math.max(0, finite(width, 0))
    const h = Math.max(0, finite(height, 0))
    if (w !== container.value.width || h !== container.value.height) container.value = { width: w, height: h }
  }

  function setSelection(ids: readonly string[]): void {
    selectedObjects.value = [...new Set(ids.filter(selectable))]
  }
  const select = (id: string) => setSelection([id])
  const addToSelection = (id: string) => setSelection([...selectedObjects.value, id])
  const removeFromSelection = (id: string) => setSelection(selectedObjects.value.filter((s) => s !== id))
  const toggleSelection = (id: string) =>
    selectedObjects.value.includes(id) ? removeFromSelection(id) : addToSelection(id)
  const clearSelection = () => {
    if (selectedObjects.value.length) selectedObjects.value = []
  }
  const isSelected = (id: string) => selectedObjects.value.includes(id)
  /** Drops ids of cards that no longer exist. */
  const pruneSelection = (exists: (id: string) => boolean) => {
    const kept = selectedObjects.value.filter(exists)
    if (kept.length !== selectedObjects.value.length) selectedObjects.value = kept
  }

  /** A gesture starts holding the camera (a name may hold once). */
  function holdCamera(name: string): void {
    if (!gestureHolds.value.includes(name)) gestureHolds.value = [...gestureHolds.value, name]
    cameraTravelled.value = false
  }
  function releaseCamera(name: string): void {
    if (gestureHolds.value.includes(name)) gestureHolds.value = gestureHolds.value.filter((n) => n !== name)
  }

  function setCameraOwner(owner: CameraOwner | null): void {
    cameraOwner.value = owner
    if (owner) cameraTravelled.value = false
  }

  function setConstraintContent(box: Box | null): void {
    constraintContent.value = box
  }

  function follow(clientId: number | null): void {
    following.value = clientId
  }

  /** Entering or leaving a board: the view state starts afresh. */
  function reset(): void {
    viewport.value = { x: 0, y: 0, zoom: 1 }
    selectedObjects.value = []
    constraintContent.value = null
    gestureHolds.value = []
    cameraOwner.value = null
    cameraTravelled.value = false
    following.value = null
  }

  return {
    viewport,
    container,
    snapToGrid,
    selectedObjects,
    constraintContent,
    gestureHolds,
    gestureActive,
    cameraOwner,
    cameraTravelled,
    following,
    setViewport,
    setContainer,
    setSelection,
    select,
    addToSelection,
    removeFromSelection,
    toggleSelection,
    clearSelection,
    isSelected,
    pruneSelection,
    holdCamera,
    releaseCamera,
    setCameraOwner,
    setConstraintContent,
    follow,
    reset,
  }
})
