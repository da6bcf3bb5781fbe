import type { MediaResult } from '../../upload'
import type { PendingThread } from '../boardDoc'
import type { ObjectInput } from '../record'

// Files on their way from the participant's device to a placed media card. A transit records the
// copy (progress, then the media path and file facts, or the reason it failed) and the place the
// card goes; the card is made once both are known, on the board the transit started on.
//
// Model API (`MediaTransits`, one per page; the `mediaTransit` store holds one):
// - `begin({boardId, kind, fileName, place?, thread?})` → id: records a transit, dropping
//   finished ones that were never placed; without a place the board enters placing mode for it
//   (`waiting` is its id).
// - `progress(id, fraction)`, `finish(id, result)` (the upload module's `MediaResult`),
//   `run(id, copy)` (runs a copy that reports progress and never leaves a transit hanging).
// - `place(id, point)` (the click that places the waiting one), `cancelPlacing()`, `dismiss(id)`.
// - `takeReady(boardId)` → the transits to make cards of now (the caller places each with
//   `cardInput(t)` and its `thread`); ready ones of another board are dropped.
// - `list`, `get(id)`, `onChange(listener)`; texts `copyingText(t)`, `PLACED_NOTHING`, `COPY_FAILED`.

export type MediaCardKind = 'image' | 'video' | 'pinMap' | 'document'
export const COPY_FAILED = 'The copy failed'
export const PLACED_NOTHING = 'Vantry placed nothing on the board.'

export interface FileFacts {
  fileName: string
  mime: string
  size: number
}

export interface Transit {
  id: string
  boardId: string
  kind: MediaCardKind
  fileName: string
  /** 0 to 1. */
  progress: number
  place: { x: number; y: number } | null
  filePath: string | null
  file: FileFacts | null
  error: string | null
  thread: PendingThread | null
  /** Its placing was cancelled: it goes once its copy ends. */
  cancelled: boolean
}

export interface TransitStart {
  boardId: string
  kind: MediaCardKind
  fileName: string
  place?: { x: number; y: number } | null
  thread?: PendingThread | null
}

const done = (t: Transit) => t.filePath !== null || t.error !== null

export class MediaTransits {
  private transits: Transit[] = []
  /** The transit waiting for the click that places it (the board is in placing mode). */
  waiting: string | null = null
  private readonly listeners = new Set<() => void>()
  private counter = 0

  constructor(private readonly newId: () => string = () => `transit-${++this.counter}`) {}

  get list(): readonly Transit[] {
    return this.transits
  }

  get(id: string): Transit | undefined {
    return this.transits.find((t) => t.id === id)
  }

  onChange(listener: () => void): () => void {
    this.listeners.add(listener)
    return () => this.listeners.delete(listener)
  }

  private changed(): void {
    for (const l of this.listeners) l()
  }

  private drop(id: string): void {
    this.transits = this.transits.filter((t) => t.id !== id)
    if (this.waiting === id) this.waiting = null
  }

  private update(id: string, change: Partial<Transit>): Transit | null {
    const i = this.transits.findIndex((t) => t.id === id)
    if (i < 0) return null
    const next = { ...this.transits[i]!, ...change }
    this.transits = [...this.transits.slice(0, i), next, ...this.transits.slice(i + 1)]
    return next
  }

  begin(start: TransitStart): string {
    // the board places one card at a time: a new placing ends the one still waiting
    if (!start.place && this.waiting) this.cancelWaiting()
    // copies that finished but were never placed go when the next one begins
    this.transits = this.transits.filter((t) => !(t.filePath !== null && t.place === null && t.id !== this.waiting))
    const id = this.newId()
    const place = start.place ? { x: start.place.x, y: start.place.y } : null
    this.transits = [
      ...this.transits,
      {
        id,
        boardId: start.boardId,
        kind: start.kind,
        fileName: start.fileName,
        progress: 0,
        place,
        filePath: null,
        file: null,
        error: null,
        thread: start.thread ?? null,
        cancelled: false,
      },
    ]
    if (!place) this.waiting = id
    this.changed()
    return id
  }

  progress(id: string, fraction: number): void {
    const t = this.get(id)
    if (!t || done(t) || !Number.isFinite(fraction)) return
    const p = Math.min(1, Math.max(t.progress, fraction))
    if (p !== t.progress && this.update(id, { progress: p })) this.changed()
  }

  finish(id: string, result: MediaResult): void {
    const t = this.get(id)
    if (!t || done(t)) return
    if (t.cancelled) {
      this.drop(id)
    } else if (result.success) {
      this.update(id, {
        progress: 1,
        filePath: result.filePath,
        file: { fileName: result.fileName || t.fileName, mime: result.mime, size: result.size },
      })
    } else {
      this.update(id, { error: result.error || COPY_FAILED })
      if (!t.place && this.waiting === id) this.waiting = null
    }
    this.changed()
  }

  /** Runs a copy for the transit; whatever happens, the transit ends with a path or a reason. */
  async run(id: string, copy: (onProgress: (fraction: number) => void) => Promise<MediaResult>): Promise<void> {
    let result: MediaResult
    try {
      result = await copy((f) => this.progress(id, f))
    } catch (err) {
      result = { success: false, error: err instanceof Error && err.message ? err.message : COPY_FAILED }
    }
    this.finish(id, result)
  }

  /** The click that places the waiting transit. */
  place(id: string, point: { x: number; y: number }): void {
    const t = this.get(id)
    if (!t || t.place || t.error !== null) return
    this.update(id, { place: { x: point.x, y: point.y } })
    if (this.waiting === id) this.waiting = null
    this.changed()
  }

  /** Placing mode ends without a click: the transit goes now, or when its copy ends. */
  cancelPlacing(): void {
    if (!this.waiting) return
    this.cancelWaiting()
    this.changed()
  }

  private cancelWaiting(): void {
    const id = this.waiting
    if (!id) return
    this.waiting = null
    const t = this.get(id)
    if (t && done(t)) this.drop(id)
    else if (t) this.update(id, { cancelled: true })
  }

  /** A refused copy is clicked away. */
  dismiss(id: string): void {
    if (!this.get(id)) return
    this.drop(id)
    this.changed()
  }

  /** Transits with both a place and a media path: given back for this board, dropped for any other. */
  takeReady(boardId: string | null): Transit[] {
    const ready = this.transits.filter((t) => t.place !== null && t.filePath !== null && !t.cancelled)
    if (!ready.length) return []
    for (const t of ready) this.drop(t.id)
    this.changed()
    return ready.filter((t) => t.boardId === boardId)
  }
}

/** The new card of a transit: the media path as `content`, and the file facts. */
export function cardInput(t: Transit): ObjectInput & { x: number; y: number } {
  return {
    type: t.kind,
    x: t.place?.x ?? 0,
    y: t.place?.y ?? 0,
    content: t.filePath ?? '',
    fileName: t.file?.fileName ?? t.fileName,
    mime: t.file?.mime ?? '',
    size: t.file?.size ?? 0,
  }
}

/** "Copying {file name}" and the progress as a whole percent. */
export const copyingText = (t: Pick<Transit, 'fileName' | 'progress'>) => `Copying ${t.fileName}`
export const progressText = (t: Pick<Transit, 'progress'>) => `${Math.round(Math.min(1, Math.max(0, t.progress)) * 100)}%`

/** Places of files dropped or pasted together: 24 units apart, right and down. */
export const dropPlaces = (at: { x: number; y: number }, count: number) =>
  Array.from({ length: Math.max(0, count) }, (_, i) => ({ x: at.x + 24 * i, y: at.y + 24 * i }))
