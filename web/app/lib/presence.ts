import { idRecord } from './idRecord'

// What each participant publishes in a board room's awareness, and how others' states are read.
// Every remote state is hostile: a field that does not match its shape is left out.

export interface PresenceUser {
  id: string
  name: string
  color: string
}
export interface Point {
  x: number
  y: number
}
export interface Size {
  width: number
  height: number
}
export interface View {
  x: number
  y: number
  zoom: number
}

export interface RemoteUser {
  clientId: number
  id: string
  name: string
  color: string
  pointer: Point | null
  selection: { objects: string[] } | null
  drag: { objects: Record<string, Point> } | null
  resize: { objects: Record<string, Size> } | null
  view: View | null
}

const MAX_NAME = 60
const MAX_ID = 100
const MAX_ENTRIES = 2000

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v)
const num = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v)

export function readUser(v: unknown): PresenceUser | null {
  if (!isObj(v) || typeof v.id !== 'string' || typeof v.name !== 'string' || typeof v.color !== 'string') return null
  if (!v.id || v.id.length > MAX_ID) return null
  return { id: v.id, name: Array.from(v.name).slice(0, MAX_NAME).join(''), color: v.color }
}

export function readPointer(v: unknown): Point | null {
  return isObj(v) && num(v.x) && num(v.y) ? { x: v.x, y: v.y } : null
}

export function readSelection(v: unknown): { objects: string[] } | null {
  if (!isObj(v) || !Array.isArray(v.objects) || v.objects.length > MAX_ENTRIES) return null
  return v.objects.every((o) => typeof o === 'string') ? { objects: [...(v.objects as string[])] } : null
}

function readEntries<T>(v: unknown, read: (e: Record<string, unknown>) => T | null): { objects: Record<string, T> } | null {
  if (!isObj(v) || !isObj(v.objects)) return null
  const entries = Object.entries(v.objects)
  if (entries.length > MAX_ENTRIES) return null
  const out: [string, T][] = []
  for (const [id, e] of entries) {
    const value = isObj(e) ? read(e) : null
    if (value === null) return null
    out.push([id, value])
  }
  // keyed by object ids another device sent
  return { objects: idRecord(out) }
}

export const readDrag = (v: unknown) => readEntries(v, (e) => (num(e.x) && num(e.y) ? { x: e.x, y: e.y } : null))
export const readResize = (v: unknown) =>
  readEntries(v, (e) => (num(e.width) && num(e.height) ? { width: e.width, height: e.height } : null))

export function readView(v: unknown): View | null {
  return isObj(v) && num(v.x) && num(v.y) && num(v.zoom) && v.zoom > 0 ? { x: v.x, y: v.y, zoom: v.zoom } : null
}

/**
 * The other participants of a room, from all awareness states: states without a valid user and
 * states of this participant's own user id (another tab) are left out.
 */
export function readRemoteUsers(
  states: Map<number, unknown>,
  ownClientId: number,
  ownUserId: string | null,
  resolveColor: (userId: string, published: string) => string,
): RemoteUser[] {
  const users: RemoteUser[] = []
  for (const [clientId, state] of states) {
    if (clientId === ownClientId || !isObj(state)) continue
    const user = readUser(state.user)
    if (!user || user.id === ownUserId) continue
    users.push({
      clientId,
      id: user.id,
      name: user.name,
      color: resolveColor(user.id, user.color),
      pointer: readPointer(state.pointer),
      selection: readSelection(state.selection),
      drag: readDrag(state.drag),
      resize: readResize(state.resize),
      view: readView(state.view),
    })
  }
  return users
}

/** The view as published: centre rounded to 0.1, zoom to 4 decimals. */
export function publishedView(centreX: number, centreY: number, zoom: number): View {
  return { x: Math.round(centreX * 10) / 10, y: Math.round(centreY * 10) / 10, zoom: Math.round(zoom * 10_000) / 10_000 }
}

export type FrameScheduler = { request: (fn: () => void) => number; cancel: (handle: number) => void }

export function defaultFrameScheduler(): FrameScheduler {
  const g = globalThis as { requestAnimationFrame?: (fn: () => void) => number; cancelAnimationFrame?: (h: number) => void }
  if (typeof g.requestAnimationFrame === 'function' && typeof g.cancelAnimationFrame === 'function') {
    return { request: (fn) => g.requestAnimationFrame!(fn), cancel: (h) => g.cancelAnimationFrame!(h) }
  }
  return { request: (fn) => setTimeout(fn, 16) as unknown as number, cancel: (h) => clearTimeout(h) }
}

/**
 * A value published at most once per display frame: the latest value wins, and null applies at
 * once (cancelling a pending value).
 */
export class FrameSlot<T> {
  private pending: { value: T } | null = null
  private handle: number | null = null
  constructor(
    private readonly apply: (value: T | null) => void,
    private readonly frames: FrameScheduler = defaultFrameScheduler(),
  ) {}

  set(value: T | null): void {
    if (value === null) {
      this.cancel()
      this.apply(null)
      return
    }
    this.pending = { value }
    if (this.handle === null) {
      this.handle = this.frames.request(() => {
        this.handle = null
        const p = this.pending
        this.pending = null
        if (p) this.apply(p.value)
      })
    }
  }

  cancel(): void {
    if (this.handle !== null) this.frames.cancel(this.handle)
    this.handle = null
    this.pending = null
  }
}
