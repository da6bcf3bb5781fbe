import { interpolateZoom } from 'd3-interpolate'

// The board camera as plain math: limits, zoom, framing, long moves, chasing, coasting,
// auto-pan, culling and the edge ticks. The page runs these once per display frame.

export interface Viewport {
  x: number
  y: number
  zoom: number
}
export interface Size {
  width: number
  height: number
}
export interface Box {
  left: number
  top: number
  right: number
  bottom: number
}
export interface Point {
  x: number
  y: number
}
export interface Insets {
  left: number
  right: number
  top: number
  bottom: number
}

export const MIN_ZOOM = 0.1
export const MAX_ZOOM = 5
export const OVERSHOOT = 120
export const LIMIT_GROWTH = 1000
export const RECONCILE_MS = 220
export const SHORT_MOVE_MS = 260
export const FRAME_ALL_MS = 300
export const LONG_MOVE_MIN_MS = 220
export const LONG_MOVE_MAX_MS = 650
export const WHEEL_HOLD_MS = 180

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v))
const fin = (v: number, fallback = 0) => (Number.isFinite(v) ? v : fallback)

// --- board and screen --------------------------------------------------------------------------

export const toScreen = (v: Viewport, p: Point): Point => ({ x: p.x * v.zoom - v.x, y: p.y * v.zoom - v.y })
export const toBoard = (v: Viewport, s: Point): Point => ({ x: (s.x + v.x) / v.zoom, y: (s.y + v.y) / v.zoom })

/** The part of the board the container shows, in board units. */
export const visibleBox = (v: Viewport, size: Size): Box => ({
  left: v.x / v.zoom,
  top: v.y / v.zoom,
  right: (v.x + size.width) / v.zoom,
  bottom: (v.y + size.height) / v.zoom,
})

export const viewCentre = (v: Viewport, size: Size): Point => ({
  x: (v.x + size.width / 2) / v.zoom,
  y: (v.y + size.height / 2) / v.zoom,
})

/** The camera that shows a board point at the container's centre (never above the top). */
export const viewportAtCentre = (c: Point, zoom: number, size: Size): Viewport => ({
  x: c.x * zoom - size.width / 2,
  y: Math.max(0, c.y * zoom - size.height / 2),
  zoom,
})

export function unionBox(a: Box | null, b: Box | null): Box | null {
  if (!a) return b
  if (!b) return a
  return { left: Math.min(a.left, b.left), top: Math.min(a.top, b.top), right: Math.max(a.right, b.right), bottom: Math.max(a.bottom, b.bottom) }
}

/** The box around all given boxes, or null for none. */
export function boundsOf(boxes: Iterable<Box>): Box | null {
  let out: Box | null = null
  for (const b of boxes) {
    if (![b.left, b.top, b.right, b.bottom].every(Number.isFinite)) continue
    out = unionBox(out, b)
  }
  return out
}

// --- limits ------------------------------------------------------------------------------------

export const baseRegion = (size: Size): Box => ({
  left: -0.75 * size.width,
  top: 0,
  right: 1.5 * size.width,
  bottom: 1.5 * size.height,
})

/** The cards' box widened for the camera's limits, with its top at 0. */
export function contentRegion(cards: Box | null, size: Size): Box | null {
  if (!cards) return null
  const side = Math.max(0.5 * size.width, 400)
  return { left: cards.left - side, top: 0, right: cards.right + side, bottom: cards.bottom + Math.max(0.5 * size.height, 400) }
}

/** The camera's limits: the base region joined with the content region, top at 0 at most. */
export function cameraLimits(size: Size, content: Box | null): Box {
  const u = unionBox(baseRegion(size), content)!
  return { ...u, top: Math.max(0, u.top) }
}

/** Moves one side of the limits out (auto-pan pushing against it); never the top. */
export function growLimits(box: Box, side: 'left' | 'right' | 'bottom', by = LIMIT_GROWTH): Box {
  if (side === 'left') return { ...box, left: box.left - by }
  if (side === 'right') return { ...box, right: box.right + by }
  return { ...box, bottom: box.bottom + by }
}

/** The least zoom: 0.1, or the zoom at which the whole limits fit the container, whichever is larger. */
export function minZoom(limits: Box, size: Size): number {
  const lw = limits.right - limits.left
  const lh = limits.bottom - limits.top
  if (!(size.width > 0 && size.height > 0 && lw > 0 && lh > 0)) return MIN_ZOOM
  return clamp(Math.max(MIN_ZOOM, Math.min(size.width / lw, size.height / lh)), MIN_ZOOM, MAX_ZOOM)
}

export const clampZoom = (zoom: number, limits: Box, size: Size) => clamp(fin(zoom, 1), minZoom(limits, size), MAX_ZOOM)

function containAxis(pos: number, view: number, lo: number, hi: number, zoom: number, before: number, after: number, centre: boolean): number {
  const a = lo * zoom
  const b = hi * zoom
  if (view > b - a) return centre ? (a + b) / 2 - view / 2 : a
  return clamp(pos, a - before, b - view + after)
}

/**
 * The camera kept within the limits: zoom clamped, each axis contained; with overshoot the view
 * may pass the left, right and bottom by 120 px, never the top.
 */
export function constrain(v: Viewport, size: Size, limits: Box, overshoot = false): Viewport {
  const zoom = clampZoom(v.zoom, limits, size)
  const o = overshoot ? OVERSHOOT : 0
  const x = containAxis(fin(v.x), size.width, limits.left, limits.right, zoom, o, o, true)
  const y = containAxis(fin(v.y), size.height, limits.top, limits.bottom, zoom, 0, o, false)
  return { x: x + 0, y: Math.max(0, y) + 0, zoom }
}

export const sameViewport = (a: Viewport, b: Viewport) =>
  Math.abs(a.x - b.x) < 0.5 && Math.abs(a.y - b.y) < 0.5 && Math.abs(a.zoom - b.zoom) <= 1e-6

/** Where reconcile brings the camera: zoom at least the least zoom, position inside the limits. */
export function reconcileTarget(v: Viewport, size: Size, limits: Box): Viewport {
  return constrain({ ...v, zoom: Math.max(v.zoom, minZoom(limits, size)) }, size, limits, false)
}

// --- moves -------------------------------------------------------------------------------------

/** A pan by screen pixels. */
export const panBy = (v: Viewport, dx: number, dy: number): Viewport => ({ x: v.x + fin(dx), y: v.y + fin(dy), zoom: v.zoom })

/** The camera zoomed to `zoom` with the board point under the screen point kept in place. */
export function zoomAround(v: Viewport, screen: Point, zoom: number): Viewport {
  const b = toBoard(v, screen)
  return { x: b.x * zoom - screen.x, y: b.y * zoom - screen.y, zoom }
}

/** A pinch: the board point from the start placed under the current midpoint. */
export function pinchTo(boardPoint: Point, midpoint: Point, ratio: number, startZoom: number, limits: Box, size: Size): Viewport {
  const zoom = clampZoom(startZoom * fin(ratio, 1), limits, size)
  return { x: boardPoint.x * zoom - midpoint.x, y: boardPoint.y * zoom - midpoint.y, zoom }
}

export interface WheelInput {
  deltaX: number
  deltaY: number
  deltaMode: number
  shiftKey: boolean
  ctrlKey: boolean
  metaKey: boolean
}

/** Wheel deltas in pixels: lines × 16, pages × 400; Shift turns a vertical scroll sideways. */
export function wheelDeltas(e: Pick<WheelInput, 'deltaX' | 'deltaY' | 'deltaMode' | 'shiftKey'>): { dx: number; dy: number } {
  const k = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? 400 : 1
  let dx = fin(e.deltaX) * k
  let dy = fin(e.deltaY) * k
  if (e.shiftKey && dx === 0) {
    dx = dy
    dy = 0
  }
  return { dx: dx + 0, dy: dy + 0 }
}

/** The zoom factor of a zooming wheel event (Control or Command held). */
export function wheelZoomFactor(e: WheelInput, zoom: number): number {
  // read field by field: DOM events keep their fields on the prototype
  const { dy } = wheelDeltas({ deltaX: e.deltaX, deltaY: e.deltaY, deltaMode: e.deltaMode, shiftKey: false })
  const trackpadPinch = e.ctrlKey && !e.metaKey && e.deltaMode === 0 && Math.abs(dy) < 50
  if (trackpadPinch) return Math.exp(-clamp(dy, -10, 10) * 0.01)
  return Math.exp(-clamp(dy, -100, 100) * 0.0012 * (1 + Math.log10(Math.max(1, zoom))))
}

// --- framing -----------------------------------------------------------------------------------

/** Insets of e px a side plus the controls at the top, scaled down to a third of each axis. */
export function framingInsets(e: number, controlsHeight: number, size: Size): Insets {
  let left = e
  let right = e
  let top = e + Math.max(0, fin(controlsHeight))
  let bottom = e
  if (left + right > size.width / 3) {
    const k = size.width / 3 / (left + right)
    left *= k
    right *= k
  }
  if (top + bottom > size.height / 3) {
    const k = size.height / 3 / (top + bottom)
    top *= k
    bottom *= k
  }
  return { left, right, top, bottom }
}

export type FitMode = { mode: 'scale-down'; max?: number } | { mode: 'none' }

/** The camera that fits a box in the container less the insets, centred on the box. */
export function fitBox(box: Box, size: Size, insets: Insets, fit: FitMode, currentZoom: number): Viewport {
  const aw = Math.max(1, size.width - insets.left - insets.right)
  const ah = Math.max(1, size.height - insets.top - insets.bottom)
  const bw = Math.max(1e-6, box.right - box.left)
  const bh = Math.max(1e-6, box.bottom - box.top)
  let zoom = Math.min(aw / bw, ah / bh)
  zoom = Math.min(zoom, fit.mode === 'none' ? currentZoom : (fit.max ?? 1))
  zoom = clamp(fin(zoom, 1), MIN_ZOOM, MAX_ZOOM)
  const cx = (box.left + box.right) / 2
  const cy = (box.top + box.bottom) / 2
  const sx = insets.left + aw / 2
  const sy = insets.top + ah / 2
  return { x: cx * zoom - sx, y: Math.max(0, cy * zoom - sy), zoom }
}

/** Zoom 1 with the box's left edge 80 px from the left and its bottom 40 px above the bottom. */
export const positionLeftAligned = (box: Box, size: Size): Viewport => ({
  x: box.left - 80,
  y: Math.max(0, box.bottom - (size.height - 40)),
  zoom: 1,
})

// --- animations --------------------------------------------------------------------------------

export const easeCubicIn = (t: number) => t * t * t
export const easeCubicOut = (t: number) => 1 - (1 - t) ** 3
export const easeCubicInOut = (t: number) => (t < 0.5 ? 4 * t * t * t : 1 - (-2 * t + 2) ** 3 / 2)

export const lerpViewport = (a: Viewport, b: Viewport, t: number): Viewport => ({
  x: a.x + (b.x - a.x) * t,
  y: a.y + (b.y - a.y) * t,
  zoom: a.zoom + (b.zoom - a.zoom) * t,
})

/** A zoom change by more than 1.4 times, or the centre moving farther than the container's larger side. */
export function isLongMove(from: Viewport, to: Viewport, size: Size): boolean {
  const ratio = Math.max(from.zoom / to.zoom, to.zoom / from.zoom)
  if (ratio > 1.4) return true
  const a = viewCentre(from, size)
  const b = viewCentre(to, size)
  return Math.hypot(a.x - b.x, a.y - b.y) * from.zoom > Math.max(size.width, size.height)
}

export interface CameraPath {
  duration: number
  at: (t: number) => Viewport
}

/** The smooth zoom-and-pan path between two cameras (rho √2), its length × 1000 ms in 220–650 ms. */
export function smoothPath(from: Viewport, to: Viewport, size: Size): CameraPath {
  const a = viewCentre(from, size)
  const b = viewCentre(to, size)
  const w = Math.max(1, size.width)
  // its default rho is √2, and its duration is the path length × 1000 ms
  const interp = interpolateZoom([a.x, a.y, w / from.zoom], [b.x, b.y, w / to.zoom])
  const duration = clamp(fin(interp.duration, LONG_MOVE_MIN_MS), LONG_MOVE_MIN_MS, LONG_MOVE_MAX_MS)
  return {
    duration,
    at: (t) => {
      if (t >= 1) return { ...to }
      const [cx, cy, vw] = interp(t)
      const zoom = w / vw
      return { x: cx * zoom - size.width / 2, y: Math.max(0, cy * zoom - size.height / 2), zoom }
    },
  }
}

/** A short move: x, y and zoom straight, eased in and out. */
export function shortPath(from: Viewport, to: Viewport, duration = SHORT_MOVE_MS, ease = easeCubicInOut): CameraPath {
  return { duration, at: (t) => (t >= 1 ? { ...to } : lerpViewport(from, to, ease(clamp(t, 0, 1)))) }
}

/** The path of an animated move: the smooth path for a long move, else a short one. */
export function movePath(from: Viewport, to: Viewport, size: Size, shortMs = SHORT_MOVE_MS): CameraPath {
  return isLongMove(from, to, size) ? smoothPath(from, to, size) : shortPath(from, to, shortMs)
}

// --- following ---------------------------------------------------------------------------------

/** The follower's camera for a leader's published view (centre in board units, zoom). */
export function followTarget(view: Viewport, size: Size): Viewport {
  return viewportAtCentre({ x: view.x, y: view.y }, clamp(view.zoom, MIN_ZOOM, MAX_ZOOM), size)
}

export const arrived = (a: Viewport, b: Viewport) =>
  Math.abs(a.x - b.x) < 0.5 && Math.abs(a.y - b.y) < 0.5 && Math.abs(Math.log(a.zoom / b.zoom)) < 0.001

/** One frame of the chase: zoom along its logarithm and the centre along the line, by 1 − e^(−dt/70). */
export function chaseStep(current: Viewport, target: Viewport, dtMs: number, size: Size): Viewport {
  const a = 1 - Math.exp(-Math.max(0, dtMs) / 70)
  const zoom = Math.exp(Math.log(current.zoom) + a * (Math.log(target.zoom) - Math.log(current.zoom)))
  const c = viewCentre(current, size)
  const t = viewCentre(target, size)
  return viewportAtCentre({ x: c.x + a * (t.x - c.x), y: c.y + a * (t.y - c.y) }, zoom, size)
}

// --- coasting ----------------------------------------------------------------------------------

export const VELOCITY_HALF_LIFE_MS = 16

/** The pointer's velocity smoothed with a half-life of 16 ms (px/ms). */
export function smoothVelocity(prev: Point, sample: Point, dtMs: number): Point {
  if (!(dtMs > 0)) return prev
  const k = 1 - 0.5 ** (dtMs / VELOCITY_HALF_LIFE_MS)
  return { x: prev.x + (sample.x / dtMs - prev.x) * k, y: prev.y + (sample.y / dtMs - prev.y) * k }
}

/** The velocity a coast starts with, or null when the last move was too long ago or too slow. */
export function coastStart(velocity: Point, msSinceLastMove: number): Point | null {
  const speed = Math.hypot(velocity.x, velocity.y)
  if (msSinceLastMove > 100 || !(speed >= 0.1)) return null
  const k = speed > 3 ? 3 / speed : 1
  return { x: velocity.x * k, y: velocity.y * k }
}

/** The velocity after dt of coasting: × 0.92 per 16 ms, × 0.5 while outside the limits. */
export const coastDecay = (velocity: Point, dtMs: number, outside: boolean): Point => {
  const k = (outside ? 0.5 : 0.92) ** (Math.max(0, dtMs) / 16)
  return { x: velocity.x * k, y: velocity.y * k }
}

export const COAST_MAX_MS = 1500
export const COAST_STOP_SPEED = 0.01

// --- edge auto-pan -----------------------------------------------------------------------------

export const autoPanMargin = (coarse: boolean) => (coarse ? 72 : 56)

/** How far into each edge margin the pointer is: −1 to 1 per axis (negative at the left or top). */
export function edgeDepth(pointer: Point, size: Size, margin: number): Point {
  const axis = (p: number, len: number) => {
    if (len <= 2 * margin) return 0
    if (p < margin) return -clamp((margin - p) / margin, 0, 1)
    if (p > len - margin) return clamp((p - (len - margin)) / margin, 0, 1)
    return 0
  }
  return { x: axis(pointer.x, size.width), y: axis(pointer.y, size.height) }
}

/** The pan of one auto-pan frame in screen pixels. */
export function autoPanStep(depth: Point, msInZone: number, frameMs: number): Point {
  if (msInZone < 160) return { x: 0, y: 0 }
  const speed = 0.9 * easeCubicIn(Math.min(1, (msInZone - 160) / 200)) * Math.min(50, Math.max(0, frameMs))
  return { x: speed * depth.x + 0, y: speed * depth.y + 0 }
}

// --- culling and ticks -------------------------------------------------------------------------

/** The area in which cards are drawn: the visible area widened by 200 / zoom, rounded outwards. */
export function cullArea(v: Viewport, size: Size): Box {
  const pad = 200 / v.zoom
  const step = 2 ** Math.ceil(Math.log2(pad / 4))
  const vis = visibleBox(v, size)
  return {
    left: Math.floor((vis.left - pad) / step) * step,
    top: Math.floor((vis.top - pad) / step) * step,
    right: Math.ceil((vis.right + pad) / step) * step,
    bottom: Math.ceil((vis.bottom + pad) / step) * step,
  }
}

/** The cork's flecks: three per tile of 2048 board units, each at a fixed place in its tile. */
export const CORK_TILE = 2048
export const CORK_FLECKS = [
  { fx: 0.2, fy: 0.3, kind: 'dark' },
  { fx: 0.7, fy: 0.6, kind: 'light' },
  { fx: 0.4, fy: 0.8, kind: 'fine' },
] as const

/**
 * The cork's tiling for a view: the screen offset of the first tile (within one tile to the
 * left of and above the container's corner), the tile's screen size and how many tiles cover
 * the container. Panning only moves the offset, so the flecks are laid out again only on zoom.
 */
export function corkTiling(v: Viewport, size: Size): { offsetX: number; offsetY: number; tile: number; cols: number; rows: number } {
  const tile = CORK_TILE * (v.zoom > 0 && Number.isFinite(v.zoom) ? v.zoom : 1)
  const mod = (a: number) => ((fin(a) % tile) + tile) % tile
  return {
    offsetX: -mod(v.x),
    offsetY: -mod(v.y),
    tile,
    cols: Math.ceil(Math.max(0, size.width) / tile) + 1,
    rows: Math.ceil(Math.max(0, size.height) / tile) + 1,
  }
}

/** A card's drawn box rotated about its top-left corner. */
export function rotatedBox(card: { x: number; y: number; width: number; height: number; scaleX: number; scaleY: number; rotation: number }): Box {
  const w = card.width * card.scaleX
  const h = card.height * card.scaleY
  const a = (card.rotation * Math.PI) / 180
  const c = Math.cos(a)
  const s = Math.sin(a)
  const ax = w * c, bx = -h * s, ay = w * s, by = h * c
  return {
    left: card.x + Math.min(0, ax, bx, ax + bx),
    top: card.y + Math.min(0, ay, by, ay + by),
    right: card.x + Math.max(0, ax, bx, ax + bx),
    bottom: card.y + Math.max(0, ay, by, ay + by),
  }
}

export const overlaps = (a: Box, b: Box) => a.left <= b.right && a.right >= b.left && a.top <= b.bottom && a.bottom >= b.top

export interface Tick {
  start: number
  length: number
}

/** One edge tick: where the cards' extent lies relative to the visible span; null when all are in view. */
export function edgeTick(contentLo: number, contentHi: number, visLo: number, visHi: number, edge: number): Tick | null {
  const extent = contentHi - contentLo
  if (!(extent > 0) || !(edge > 0)) return null
  if (contentLo >= visLo && contentHi <= visHi) return null
  const f0 = clamp((visLo - contentLo) / extent, 0, 1)
  const f1 = clamp((visHi - contentLo) / extent, 0, 1)
  const length = Math.min(edge, Math.max(24, (f1 - f0) * edge))
  const start = clamp(f0 * edge, 0, edge - length)
  return { start, length }
}
