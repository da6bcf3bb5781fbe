import { fnv1aFrom, FNV_BASIS } from './hash'
import { kindOf } from './registry'
import type { BoardObject } from './types'

// Where cards go: the grid, the tilt of new cards, group drags, resizing and pin positions.

export const GRID = 20
export const MIN_WIDTH = 80
export const MIN_HEIGHT = 60

const round20 = (v: number) => Math.round(v / GRID) * GRID + 0

export interface Point {
  x: number
  y: number
}

/** A new card's place: never above the top, on the grid. */
export function snapPlacement(p: Point): Point {
  const y = Math.max(0, p.y)
  return { x: round20(p.x), y: Math.max(0, round20(y)) }
}

/** The slight tilt of a new card, from its id: −1.5 to 1.5 degrees, two decimals. */
export function tiltOf(id: string): number {
  const h = fnv1aFrom(id, FNV_BASIS)
  return Math.round((((h % 1000) / 999) * 2 - 1) * 1.5 * 100) / 100 + 0
}

/** The rotation a new card of a kind gets: rigid kinds stand straight. */
export const creationRotation = (type: string, id: string) => (kindOf(type).rigid ? 0 : tiltOf(id))

/** Files placed together go 24 units apart, right and down, before snapping. */
export const spreadPlacement = (p: Point, index: number): Point => ({ x: p.x + 24 * index, y: p.y + 24 * index })

/**
 * The offset of a card drag: the pressed card's new place is snapped (when the grid is on) and
 * every dragged card moves by the same offset, limited so no dragged card goes above the top.
 */
export function dragOffset(pressed: Point, raw: { dx: number; dy: number }, draggedYs: readonly number[], snap = true): { dx: number; dy: number } {
  let dx = raw.dx
  let dy = raw.dy
  if (snap) {
    dx = round20(pressed.x + raw.dx) - pressed.x
    dy = round20(pressed.y + raw.dy) - pressed.y
  }
  const top = Math.min(pressed.y, ...draggedYs)
  if (top + dy < 0) dy = -top
  return { dx: dx + 0, dy: dy + 0 }
}

/** A resize by the grip: multiples of 20, at least 80 × 60. */
export function resizeSize(start: { width: number; height: number }, raw: { dx: number; dy: number }) {
  return {
    width: Math.max(MIN_WIDTH, round20(start.width + raw.dx)),
    height: Math.max(MIN_HEIGHT, round20(start.height + raw.dy)),
  }
}

export type TopPin = 'left' | 'right'
export const pinId = (objectId: string, side: TopPin) => `${objectId}-pin-top-${side}`

/** Which top pin a pin id names on a card, or null when it names none of the card's pins. */
export function topPinOf(objectId: string, pin: string): TopPin | null {
  if (pin === pinId(objectId, 'left')) return 'left'
  if (pin === pinId(objectId, 'right')) return 'right'
  return null
}

type Placed = Pick<BoardObject, 'type' | 'x' | 'y' | 'width' | 'height' | 'rotation' | 'scaleX' | 'scaleY'>

/** A point given within the unscaled card, on the board. */
export function cardPointToBoard(card: Placed, local: Point): Point {
  const sx = local.x * card.scaleX
  const sy = local.y * card.scaleY
  const a = (card.rotation * Math.PI) / 180
  return { x: card.x + sx * Math.cos(a) - sy * Math.sin(a), y: card.y + sx * Math.sin(a) + sy * Math.cos(a) }
}

/** A top pin's place on the board; null on a pin map, which has map pins instead. */
export function topPinPosition(card: Placed, side: TopPin): Point | null {
  const p = kindOf(card.type).pins
  let local: Point
  if (p.kind === 'two') local = { x: side === 'left' ? p.side : card.width - p.side, y: p.down }
  else if (p.kind === 'right') local = { x: card.width - p.right, y: p.down }
  else if (p.kind === 'centre') local = { x: card.width / 2, y: p.down }
  else return null
  return cardPointToBoard(card, local)
}

/** A map pin's place: its relative x, y times the card's size, placed like a card point. */
export const mapPinPosition = (card: Placed, pin: Point): Point => cardPointToBoard(card, { x: pin.x * card.width, y: pin.y * card.height })

const dist = (a: Point, b: Point) => Math.hypot(a.x - b.x, a.y - b.y)

/** The card's top pin nearer to a point; the left one on a tie. Null on a pin map. */
export function nearerTopPin(card: Placed, to: Point): TopPin | null {
  const l = topPinPosition(card, 'left')
  const r = topPinPosition(card, 'right')
  if (!l || !r) return null
  return dist(r, to) < dist(l, to) ? 'right' : 'left'
}

/** A card whose two pins coincide offers one pin. */
export const hasOnePin = (type: string) => kindOf(type).pins.kind === 'right' || kindOf(type).pins.kind === 'centre'

/**
 * The pins a drawn thread ties to on two ordinary cards: the pairing that gives the shortest
 * thread, a pairing with a right-hand pin at either end counting 12 units longer, so left pins win near ties.
 */
export function attachThread(source: Placed, target: Placed): { source: TopPin; target: TopPin } | null {
  let best: { source: TopPin; target: TopPin; length: number } | null = null
  const sides = (c: Placed): TopPin[] => (hasOnePin(c.type) ? ['left'] : ['left', 'right'])
  for (const s of sides(source)) {
    for (const t of sides(target)) {
      const a = topPinPosition(source, s)
      const b = topPinPosition(target, t)
      if (!a || !b) return null
      const usesRight = (s === 'right' && !hasOnePin(source.type)) || (t === 'right' && !hasOnePin(target.type))
      const length = dist(a, b) + (usesRight ? 12 : 0)
      if (!best || length < best.length) best = { source: s, target: t, length }
    }
  }
  return best && { source: best.source, target: best.target }
}

/** The card's box on the board (unrotated), as culling, framing and selection use it. */
export function cardBox(card: Pick<BoardObject, 'x' | 'y' | 'width' | 'height' | 'scaleX' | 'scaleY'>) {
  const x2 = card.x + card.width * card.scaleX
  const y2 = card.y + card.height * card.scaleY
  return { left: Math.min(card.x, x2), top: Math.min(card.y, y2), right: Math.max(card.x, x2), bottom: Math.max(card.y, y2) }
}
