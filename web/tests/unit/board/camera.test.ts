import { describe, expect, it } from 'vitest'
import {
  MAX_ZOOM,
  MIN_ZOOM,
  arrived,
  autoPanStep,
  cameraLimits,
  chaseStep,
  coastDecay,
  coastStart,
  constrain,
  contentRegion,
  corkTiling,
  cullArea,
  edgeDepth,
  edgeTick,
  fitBox,
  followTarget,
  framingInsets,
  growLimits,
  isLongMove,
  minZoom,
  movePath,
  pinchTo,
  positionLeftAligned,
  reconcileTarget,
  rotatedBox,
  smoothPath,
  toBoard,
  toScreen,
  viewCentre,
  wheelDeltas,
  wheelZoomFactor,
  zoomAround,
} from '~/lib/board/camera'

const size = { width: 1000, height: 800 }
const base = cameraLimits(size, null)

describe('limits', () => {
  it('base region and content region join, top at 0', () => {
    expect(base).toEqual({ left: -750, top: 0, right: 1500, bottom: 1200 })
    const content = contentRegion({ left: 2000, top: 50, right: 2200, bottom: 3000 }, size)
    expect(content).toEqual({ left: 1500, top: 0, right: 2700, bottom: 3400 })
    expect(cameraLimits(size, content)).toEqual({ left: -750, top: 0, right: 2700, bottom: 3400 })
    // small containers widen by 400 at least
    expect(contentRegion({ left: 0, top: 0, right: 10, bottom: 10 }, { width: 100, height: 100 })).toEqual({ left: -400, top: 0, right: 410, bottom: 410 })
  })

  it('grows sideways and downwards by 1000, never upwards', () => {
    expect(growLimits(base, 'right')).toEqual({ ...base, right: 2500 })
    expect(growLimits(base, 'left')).toEqual({ ...base, left: -1750 })
    expect(growLimits(base, 'bottom')).toEqual({ ...base, bottom: 2200 })
  })

  it.each([
    ['the limits fit', size, base, Math.max(MIN_ZOOM, Math.min(1000 / 2250, 800 / 1200))],
    ['never below 0.1', size, { left: 0, top: 0, right: 100000, bottom: 100000 }, MIN_ZOOM],
    ['an empty container', { width: 0, height: 0 }, base, MIN_ZOOM],
  ])('least zoom: %s', (_n, s, limits, want) => {
    expect(minZoom(limits, s)).toBeCloseTo(want, 10)
  })

  it.each([
    ['zoom in stops at 5', { x: 0, y: 0, zoom: 9 }, false, { zoom: MAX_ZOOM }],
    ['zoom out stops at the least zoom', { x: 0, y: 0, zoom: 0.01 }, false, { zoom: minZoom(base, size) }],
    ['no overshoot at the top', { x: 0, y: -300, zoom: 1 }, true, { y: 0 }],
    ['left overshoot up to 120 px', { x: -2000, y: 0, zoom: 1 }, true, { x: -870 }],
    ['left without overshoot', { x: -2000, y: 0, zoom: 1 }, false, { x: -750 }],
    ['right overshoot', { x: 5000, y: 0, zoom: 1 }, true, { x: 1500 - 1000 + 120 }],
    ['bottom overshoot', { x: 0, y: 5000, zoom: 1 }, true, { y: 1200 - 800 + 120 }],
    ['inside stays', { x: 10, y: 20, zoom: 1 }, true, { x: 10, y: 20, zoom: 1 }],
  ])('constrain: %s', (_n, v, over, want) => {
    expect(constrain(v, size, base, over)).toMatchObject(want)
  })

  it('a view larger than the limits centres horizontally and sits at the top', () => {
    const limits = { left: 0, top: 0, right: 100, bottom: 100 }
    const v = constrain({ x: 999, y: 999, zoom: 0.1 }, { width: 1000, height: 800 }, { ...limits }, false)
    // zoom clamps to at least the fit zoom (8), capped by 5
    expect(v.zoom).toBe(5)
    expect(v.x).toBeCloseTo(250 - 500)
    expect(v.y).toBe(0)
  })

  it('reconcile brings an overshoot back and raises the zoom', () => {
    expect(reconcileTarget({ x: -870, y: 0, zoom: 1 }, size, base)).toEqual({ x: -750, y: 0, zoom: 1 })
    expect(reconcileTarget({ x: 0, y: 0, zoom: 0.05 }, size, base).zoom).toBeCloseTo(minZoom(base, size))
  })
})

describe('moves', () => {
  it('board and screen points round-trip', () => {
    const v = { x: 120, y: 40, zoom: 2 }
    expect(toScreen(v, { x: 100, y: 50 })).toEqual({ x: 80, y: 60 })
    expect(toBoard(v, { x: 80, y: 60 })).toEqual({ x: 100, y: 50 })
  })

  it('zooming keeps the board point under the pointer', () => {
    const v = { x: 30, y: 10, zoom: 1 }
    const p = { x: 400, y: 300 }
    const before = toBoard(v, p)
    const after = toBoard(zoomAround(v, p, 2.5), p)
    expect(after.x).toBeCloseTo(before.x)
    expect(after.y).toBeCloseTo(before.y)
  })

  it('a pinch places the start point under the midpoint, zoom clamped', () => {
    const v = pinchTo({ x: 100, y: 100 }, { x: 500, y: 400 }, 100, 1, base, size)
    expect(v.zoom).toBe(MAX_ZOOM)
    expect(toBoard(v, { x: 500, y: 400 })).toEqual({ x: 100, y: 100 })
  })

  it.each([
    ['pixels', { deltaX: 3, deltaY: 5, deltaMode: 0, shiftKey: false }, { dx: 3, dy: 5 }],
    ['lines × 16', { deltaX: 0, deltaY: 2, deltaMode: 1, shiftKey: false }, { dx: 0, dy: 32 }],
    ['pages × 400', { deltaX: 1, deltaY: 0, deltaMode: 2, shiftKey: false }, { dx: 400, dy: 0 }],
    ['shift turns vertical sideways', { deltaX: 0, deltaY: 7, deltaMode: 0, shiftKey: true }, { dx: 7, dy: 0 }],
    ['shift keeps a horizontal delta', { deltaX: 2, deltaY: 7, deltaMode: 0, shiftKey: true }, { dx: 2, dy: 7 }],
  ])('wheel deltas: %s', (_n, e, want) => {
    expect(wheelDeltas(e)).toEqual(want)
  })

  it.each([
    ['trackpad pinch', { deltaY: 20, ctrlKey: true, metaKey: false, deltaMode: 0 }, 1, Math.exp(-10 * 0.01)],
    ['trackpad pinch in', { deltaY: -4, ctrlKey: true, metaKey: false, deltaMode: 0 }, 1, Math.exp(4 * 0.01)],
    ['mouse wheel with control', { deltaY: 120, ctrlKey: true, metaKey: false, deltaMode: 0 }, 1, Math.exp(-100 * 0.0012)],
    ['command wheel at zoom 2', { deltaY: 30, ctrlKey: false, metaKey: true, deltaMode: 0 }, 2, Math.exp(-30 * 0.0012 * (1 + Math.log10(2)))],
    ['line mode is no trackpad', { deltaY: 3, ctrlKey: true, metaKey: false, deltaMode: 1 }, 1, Math.exp(-48 * 0.0012)],
  ])('wheel zoom: %s', (_n, e, zoom, want) => {
    expect(wheelZoomFactor({ deltaX: 0, shiftKey: false, ...e }, zoom)).toBeCloseTo(want, 10)
  })
})

describe('framing', () => {
  it.each([
    ['plain', 80, 50, size, { left: 80, right: 80, top: 130, bottom: 80 }],
    ['scaled to a third', 200, 0, { width: 600, height: 600 }, { left: 100, right: 100, top: 100, bottom: 100 }],
  ])('insets: %s', (_n, e, controls, s, want) => {
    const got = framingInsets(e, controls, s)
    for (const k of ['left', 'right', 'top', 'bottom'] as const) expect(got[k]).toBeCloseTo(want[k])
  })

  it('fits a box, never enlarging beyond 1 in scale-down', () => {
    const ins = framingInsets(80, 0, size)
    const small = fitBox({ left: 100, top: 1000, right: 200, bottom: 1050 }, size, ins, { mode: 'scale-down' }, 1)
    expect(small.zoom).toBe(1)
    expect(viewCentre(small, size)).toEqual({ x: 150, y: 1025 })
    const big = fitBox({ left: 0, top: 0, right: 8400, bottom: 100 }, size, ins, { mode: 'scale-down' }, 1)
    expect(big.zoom).toBeCloseTo(840 / 8400)
    const capped = fitBox({ left: 0, top: 0, right: 100, bottom: 100 }, size, ins, { mode: 'scale-down', max: 3 }, 1)
    expect(capped.zoom).toBe(3)
    const none = fitBox({ left: 0, top: 0, right: 100, bottom: 100 }, size, ins, { mode: 'none' }, 0.5)
    expect(none.zoom).toBe(0.5)
  })

  it('a lone folder card sits 80 px from the left at zoom 1', () => {
    const v = positionLeftAligned({ left: 120, top: 360, right: 400, bottom: 550 }, size)
    expect(v).toEqual({ x: 40, y: 0, zoom: 1 })
    expect(toScreen(v, { x: 120, y: 0 }).x).toBe(80)
    expect(positionLeftAligned({ left: 0, top: 0, right: 10, bottom: 2000 }, size).y).toBe(2000 - 760)
  })
})

describe('long moves and following', () => {
  it.each([
    ['a small pan', { x: 0, y: 0, zoom: 1 }, { x: 300, y: 100, zoom: 1 }, false],
    ['a zoom by 1.5', { x: 0, y: 0, zoom: 1 }, { x: 0, y: 0, zoom: 1.5 }, true],
    ['a zoom by 1.3', { x: 0, y: 0, zoom: 1 }, { x: 0, y: 0, zoom: 1.3 }, false],
    ['a far corner', { x: 0, y: 0, zoom: 1 }, { x: 5000, y: 4000, zoom: 1 }, true],
  ])('long move: %s', (_n, a, b, want) => {
    expect(isLongMove(a, b, size)).toBe(want)
  })

  it('the smooth path lasts 220 to 650 ms and ends on the target', () => {
    for (const to of [{ x: 200000, y: 100000, zoom: 1 }, { x: 0, y: 0, zoom: 1.5 }, { x: 3000, y: 0, zoom: 0.5 }]) {
      const p = smoothPath({ x: 0, y: 0, zoom: 1 }, to, size)
      expect(p.duration).toBeGreaterThanOrEqual(220)
      expect(p.duration).toBeLessThanOrEqual(650)
      expect(p.at(1)).toEqual(to)
      const start = p.at(0)
      expect(start.x).toBeCloseTo(0)
      expect(start.zoom).toBeCloseTo(1)
    }
    expect(movePath({ x: 0, y: 0, zoom: 1 }, { x: 10, y: 0, zoom: 1 }, size, 300).duration).toBe(300)
  })

  it('a leader view becomes a centred target, zoom clamped', () => {
    expect(followTarget({ x: 500, y: 400, zoom: 1 }, size)).toEqual({ x: 0, y: 0, zoom: 1 })
    expect(followTarget({ x: 0, y: 0, zoom: 50 }, size)).toEqual({ x: -500, y: 0, zoom: 5 })
  })

  it('the chase closes in by 1 − e^(−dt/70) and arrives', () => {
    let v = { x: 0, y: 0, zoom: 1 }
    const target = { x: 400, y: 200, zoom: 2 }
    const one = chaseStep(v, target, 70, size)
    expect(Math.log(one.zoom)).toBeCloseTo((1 - Math.exp(-1)) * Math.log(2))
    for (let i = 0; i < 200 && !arrived(v, target); i++) v = chaseStep(v, target, 16, size)
    expect(arrived(v, target)).toBe(true)
  })
})

describe('coasting and auto-pan', () => {
  it.each([
    ['fast and recent', { x: 2, y: 0 }, 50, { x: 2, y: 0 }],
    ['capped at 3 px/ms', { x: 6, y: 8 }, 0, { x: 1.8, y: 2.4 }],
    ['too slow', { x: 0.05, y: 0 }, 0, null],
    ['too long ago', { x: 2, y: 0 }, 101, null],
  ])('coast start: %s', (_n, v, ago, want) => {
    const got = coastStart(v, ago)
    if (want === null) expect(got).toBeNull()
    else {
      expect(got!.x).toBeCloseTo(want.x)
      expect(got!.y).toBeCloseTo(want.y)
    }
  })

  it('decays by 0.92 per 16 ms, 0.5 outside', () => {
    expect(coastDecay({ x: 1, y: 0 }, 16, false).x).toBeCloseTo(0.92)
    expect(coastDecay({ x: 1, y: 0 }, 32, true).x).toBeCloseTo(0.25)
  })

  it.each([
    ['inside', { x: 500, y: 400 }, { x: 0, y: 0 }],
    ['right edge', { x: 1000, y: 400 }, { x: 1, y: 0 }],
    ['half into the left margin', { x: 28, y: 400 }, { x: -0.5, y: 0 }],
    ['bottom-right corner', { x: 972, y: 786 }, { x: 0.5, y: 0.75 }],
  ])('edge depth: %s', (_n, p, want) => {
    const d = edgeDepth(p, size, 56)
    expect(d.x).toBeCloseTo(want.x)
    expect(d.y).toBeCloseTo(want.y)
  })

  it('no auto-pan on an axis no wider than two margins', () => {
    expect(edgeDepth({ x: 0, y: 0 }, { width: 112, height: 800 }, 56).x).toBe(0)
  })

  it('waits 160 ms, eases in over 200 ms, counts at most 50 ms a frame', () => {
    expect(autoPanStep({ x: 1, y: 0 }, 150, 16)).toEqual({ x: 0, y: 0 })
    expect(autoPanStep({ x: 1, y: 0 }, 260, 16).x).toBeCloseTo(0.9 * 0.125 * 16)
    expect(autoPanStep({ x: -1, y: 0 }, 1000, 200).x).toBeCloseTo(-45)
  })
})

describe('culling and ticks', () => {
  it('the culling area is widened and rounded outwards to a power of two', () => {
    const a = cullArea({ x: 0, y: 0, zoom: 1 }, size)
    // pad 200, step 2^ceil(log2 50) = 64
    expect(a).toEqual({ left: -256, top: -256, right: 1216, bottom: 1024 })
    const b = cullArea({ x: 3, y: 5, zoom: 1 }, size)
    expect(b).toEqual(a)
  })

  it.each([
    ['at the origin', { x: 0, y: 0, zoom: 1 }, { offsetX: 0, offsetY: 0, tile: 2048, cols: 2, rows: 2 }],
    ['panned right and down', { x: 100, y: 2053, zoom: 1 }, { offsetX: -100, offsetY: -5, tile: 2048, cols: 2, rows: 2 }],
    ['panned left of the origin', { x: -100, y: 0, zoom: 1 }, { offsetX: -1948, offsetY: 0, tile: 2048, cols: 2, rows: 2 }],
    ['zoomed out', { x: 0, y: 0, zoom: 0.125 }, { offsetX: 0, offsetY: 0, tile: 256, cols: 5, rows: 5 }],
    ['a broken zoom reads as 1', { x: 0, y: 0, zoom: Number.NaN }, { offsetX: 0, offsetY: 0, tile: 2048, cols: 2, rows: 2 }],
  ])('the cork tiles %s', (_name, v, want) => {
    const t = corkTiling(v, size)
    expect({ ...t, offsetX: t.offsetX + 0, offsetY: t.offsetY + 0 }).toEqual(want)
  })

  it('rotated boxes match the turned corners', () => {
    for (const rotation of [-1.5, 0, 0.7, 33, 90, 180, 271]) {
      const card = { x: 40, y: 70, width: 120, height: 80, scaleX: 1.5, scaleY: 0.5, rotation }
      const a = (rotation * Math.PI) / 180
      const w = card.width * card.scaleX
      const h = card.height * card.scaleY
      const xs = [0, w * Math.cos(a), -h * Math.sin(a), w * Math.cos(a) - h * Math.sin(a)].map((d) => card.x + d)
      const ys = [0, w * Math.sin(a), h * Math.cos(a), w * Math.sin(a) + h * Math.cos(a)].map((d) => card.y + d)
      expect(rotatedBox(card)).toEqual({ left: Math.min(...xs), top: Math.min(...ys), right: Math.max(...xs), bottom: Math.max(...ys) })
    }
  })

  it('rotated boxes cover the turned card', () => {
    const r = rotatedBox({ x: 100, y: 100, width: 100, height: 50, scaleX: 1, scaleY: 1, rotation: 90 })
    expect(r.left).toBeCloseTo(50)
    expect(r.right).toBeCloseTo(100)
    expect(r.bottom).toBeCloseTo(200)
  })

  it.each([
    ['all in view', [100, 200, 0, 1000, 500], null],
    ['half before', [0, 1000, 500, 1500, 400], { start: 200, length: 200 }],
    ['at least 24 px', [0, 100000, 0, 10, 400], { start: 0, length: 24 }],
    ['kept inside the edge', [0, 100000, 99999, 100010, 400], { start: 376, length: 24 }],
  ] as const)('edge tick: %s', (_n, [lo, hi, vlo, vhi, edge], want) => {
    const got = edgeTick(lo, hi, vlo, vhi, edge)
    if (want === null) expect(got).toBeNull()
    else {
      expect(got!.start).toBeCloseTo(want.start)
      expect(got!.length).toBeCloseTo(want.length)
    }
  })
})
