import { entryOf } from '../codecs'
import { cardBox, cardPointToBoard, mapPinPosition, nearerTopPin, pinId, snapPlacement, type Point } from '../geometry'
import type { MapPin } from '../kinds/mediaCards'
import type { BoardObject, Connection } from '../types'

// The plan of moving records to a new case file: which cards and threads go, where the link
// cards stand on both boards, and how the threads that crossed between moved and staying
// cards are tied again so that no connection is lost.

export const LINK_BOX = { width: 240, height: 160 } as const
export const BACK_LINK_PLACE = { x: 120, y: 610 } as const
/** The moved group's top-left corner on the new board, beside its folder card. */
export const GROUP_PLACE = { x: 560, y: 360 } as const
export const MIN_MOVED = 2

type End = 'source' | 'target'
const other = (e: End): End => (e === 'source' ? 'target' : 'source')

export interface Crossing {
  id: string
  /** Which end of the thread lies on a moved card. */
  movedEnd: End
}

export interface Rewire {
  connectionId: string
  end: End
  objectId: string
  pinId: string
}

export interface Placed {
  x: number
  y: number
  width: number
  height: number
}

export interface MovePlan {
  moved: string[]
  internal: string[]
  crossing: Crossing[]
  linkHere: Placed & { id: string }
  rewireHere: Rewire[]
  collapseHere: string[]
  offsetThere: { dx: number; dy: number }
  backLinkThere: (Placed & { id: string }) | null
  rewireThere: Rewire[]
  collapseThere: string[]
}

export interface PlanInput {
  /** Records as read, in map order. */
  objects: ReadonlyMap<string, BoardObject>
  /** Deduplicated `zOrder`. */
  zOrder: readonly string[]
  connections: ReadonlyMap<string, Connection>
  selection: readonly string[]
  /** The menu's board point, when the move was started there. */
  at?: Point | null
  /** Ids for the two link cards, made by the caller. */
  linkHereId: string
  backLinkId: string
}

const round20 = (v: number) => Math.round(v / 20) * 20 + 0

/** The selected cards that can move, in stacking order, then any others in map order. */
export function movableIds(objects: ReadonlyMap<string, BoardObject>, zOrder: readonly string[], selection: readonly string[]): string[] {
  const chosen = new Set(selection.filter((id) => {
    const o = objects.get(id)
    return !!o && o.type !== 'folder'
  }))
  const out: string[] = []
  for (const id of zOrder) if (chosen.delete(id)) out.push(id)
  for (const id of objects.keys()) if (chosen.delete(id)) out.push(id)
  return out
}

/** Where a thread's end sits: its map pin on a pin map, else the card's centre. */
export function endPosition(card: BoardObject, pin: string): Point {
  if (card.type === 'pinMap') {
    const mp = entryOf(card.pins as Record<string, MapPin> | undefined, pin)
    if (mp) return mapPinPosition(card, mp)
  }
  return cardPointToBoard(card, { x: card.width / 2, y: card.height / 2 })
}

/** A thread end as grouped for duplicates: the card, and on a pin map also its pin. */
const endKey = (card: BoardObject, pin: string) => (card.type === 'pinMap' ? `${card.id}\u0000${pin}` : card.id)

const olderFirst = (a: Connection, b: Connection) =>
  a.createdAt.getTime() - b.createdAt.getTime() || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0)

/** Every thread of a group but its oldest. */
function duplicates(list: readonly Connection[], key: (c: Connection) => string): string[] {
  const groups = new Map<string, Connection[]>()
  for (const c of list) {
    const k = key(c)
    const g = groups.get(k)
    if (g) g.push(c)
    else groups.set(k, [c])
  }
  const out: string[] = []
  for (const g of groups.values()) out.push(...[...g].sort(olderFirst).slice(1).map((c) => c.id))
  return out
}

const endOf = (c: Connection, e: End) =>
  e === 'source' ? { objectId: c.sourceObjectId, pinId: c.sourcePinId } : { objectId: c.targetObjectId, pinId: c.targetPinId }

/** The plan, or null when fewer than two movable cards are selected. */
export function planMove(input: PlanInput): MovePlan | null {
  const { objects, connections } = input
  const moved = movableIds(objects, input.zOrder, input.selection)
  if (moved.length < MIN_MOVED) return null
  const movedSet = new Set(moved)

  const internal: string[] = []
  const crossing: Crossing[] = []
  for (const c of connections.values()) {
    const s = movedSet.has(c.sourceObjectId)
    const t = movedSet.has(c.targetObjectId)
    if (s && t) internal.push(c.id)
    else if (s && objects.has(c.targetObjectId)) crossing.push({ id: c.id, movedEnd: 'source' })
    else if (t && objects.has(c.sourceObjectId)) crossing.push({ id: c.id, movedEnd: 'target' })
  }

  let left = Infinity
  let top = Infinity
  let right = -Infinity
  let bottom = -Infinity
  for (const id of moved) {
    const b = cardBox(objects.get(id)!)
    left = Math.min(left, b.left)
    top = Math.min(top, b.top)
    right = Math.max(right, b.right)
    bottom = Math.max(bottom, b.bottom)
  }
  const corner = input.at
    ? snapPlacement(input.at)
    : snapPlacement({ x: (left + right) / 2 - LINK_BOX.width / 2, y: (top + bottom) / 2 - LINK_BOX.height / 2 })
  const linkHere = { id: input.linkHereId, ...corner, ...LINK_BOX }
  const offsetThere = { dx: round20(GROUP_PLACE.x - left), dy: round20(GROUP_PLACE.y - top) }
  const backLinkThere = crossing.length ? { id: input.backLinkId, ...BACK_LINK_PLACE, ...LINK_BOX } : null

  const crossed = crossing.map((x) => ({ x, c: connections.get(x.id)! }))
  const stayingKey = ({ x, c }: (typeof crossed)[number]) => {
    const e = endOf(c, other(x.movedEnd))
    return `${endKey(objects.get(e.objectId)!, e.pinId)}\u0001${c.style}`
  }
  const movingKey = ({ x, c }: (typeof crossed)[number]) => {
    const e = endOf(c, x.movedEnd)
    return `${endKey(objects.get(e.objectId)!, e.pinId)}\u0001${c.style}`
  }
  const byId = new Map(crossed.map((k) => [k.c.id, k]))
  const collapseHere = duplicates(crossed.map((k) => k.c), (c) => stayingKey(byId.get(c.id)!))
  const collapseThere = duplicates(crossed.map((k) => k.c), (c) => movingKey(byId.get(c.id)!))

  const linkCard = (p: Placed) => ({ type: 'folderLink', rotation: 0, scaleX: 1, scaleY: 1, ...p }) as BoardObject
  const here = new Set(collapseHere)
  const there = new Set(collapseThere)
  const rewireHere: Rewire[] = []
  const rewireThere: Rewire[] = []
  for (const { x, c } of crossed) {
    const stay = endOf(c, other(x.movedEnd))
    const move = endOf(c, x.movedEnd)
    if (!here.has(c.id)) {
      const to = endPosition(objects.get(stay.objectId)!, stay.pinId)
      const side = nearerTopPin(linkCard(linkHere), to) ?? 'left'
      rewireHere.push({ connectionId: c.id, end: x.movedEnd, objectId: linkHere.id, pinId: pinId(linkHere.id, side) })
    }
    if (!there.has(c.id) && backLinkThere) {
      const p = endPosition(objects.get(move.objectId)!, move.pinId)
      const side = nearerTopPin(linkCard(backLinkThere), { x: p.x + offsetThere.dx, y: p.y + offsetThere.dy }) ?? 'left'
      rewireThere.push({ connectionId: c.id, end: other(x.movedEnd), objectId: backLinkThere.id, pinId: pinId(backLinkThere.id, side) })
    }
  }

  return { moved, internal, crossing, linkHere, rewireHere, collapseHere, offsetThere, backLinkThere, rewireThere, collapseThere }
}

/** Threads the watch keeps an eye on: internal, crossing and any that end on a moved card. */
export function watchedThreads(plan: MovePlan, connections: ReadonlyMap<string, Connection>): Set<string> {
  const moved = new Set(plan.moved)
  const out = new Set<string>([...plan.internal, ...plan.crossing.map((c) => c.id)])
  for (const c of connections.values()) if (moved.has(c.sourceObjectId) || moved.has(c.targetObjectId)) out.add(c.id)
  return out
}
