import { describe, expect, it } from 'vitest'
import {
  attachThread,
  creationRotation,
  dragOffset,
  nearerTopPin,
  resizeSize,
  snapPlacement,
  spreadPlacement,
  tiltOf,
  topPinPosition,
  mapPinPosition,
} from '~/lib/board/geometry'
import { canResize, kindOf, ADDABLE_KINDS, KINDS } from '~/lib/board/registry'
import { readObject } from '~/lib/board/record'
import { rawMap } from './fixtures'

const card = (values: Record<string, unknown>) => readObject('c', rawMap(values), 0)

describe('placing new cards', () => {
  it.each([
    [{ x: 0, y: 0 }, { x: 0, y: 0 }],
    [{ x: 29, y: 31 }, { x: 20, y: 40 }],
    [{ x: 30, y: 10 }, { x: 40, y: 20 }],
    [{ x: -9, y: -50 }, { x: 0, y: 0 }],
    [{ x: -31, y: 9.9 }, { x: -40, y: 0 }],
  ])('%j snaps to %j', (p, expected) => {
    const s = snapPlacement(p)
    expect(s).toEqual(expected)
    expect(Object.is(s.x, -0)).toBe(false)
  })

  it.each([
    ['a', -0.84],
    ['', -0.72],
    ['foobar', 0.66],
    ['3f2c1a9e-0000-4000-8000-000000000001', -0.76],
  ])('the tilt of %j is %d degrees', (id, tilt) => {
    expect(tiltOf(id)).toBe(tilt)
  })

  it('tilts stay within 1.5 degrees; rigid kinds stand straight', () => {
    for (let i = 0; i < 500; i++) expect(Math.abs(tiltOf(`card-${i}`))).toBeLessThanOrEqual(1.5)
    expect(creationRotation('text', 'a')).toBe(-0.84)
    for (const type of ['video', 'folder', 'pinMap', 'signup', 'folderLink', 'contactCard']) expect(creationRotation(type, 'a')).toBe(0)
  })

  it('files placed together go 24 apart', () => {
    expect([0, 1, 2].map((i) => spreadPlacement({ x: 100, y: 100 }, i))).toEqual([{ x: 100, y: 100 }, { x: 124, y: 124 }, { x: 148, y: 148 }])
  })
})

describe('dragging a group', () => {
  it.each([
    ['the top card at y 10 dragged up by 50 moves up by 10 only', { x: 0, y: 10 }, { dx: 0, dy: -50 }, [10, 200], { dx: 0, dy: -10 }],
    ['another card at the top limits the pressed one', { x: 0, y: 100 }, { dx: 0, dy: -150 }, [100, 30], { dx: 0, dy: -30 }],
    ['the pressed card lands on the grid', { x: 13, y: 27 }, { dx: 21, dy: 5 }, [27], { dx: 27, dy: 13 }],
    ['downwards is free', { x: 0, y: 0 }, { dx: -31, dy: 90 }, [0], { dx: -40, dy: 100 }],
  ] as const)('%s', (_name, pressed, raw, ys, expected) => {
    expect(dragOffset(pressed, raw, ys)).toEqual(expected)
  })

  it('without the grid the raw offset is kept, still not above the top', () => {
    expect(dragOffset({ x: 5, y: 5 }, { dx: 3, dy: -8 }, [5], false)).toEqual({ dx: 3, dy: -5 })
  })
})

describe('resizing', () => {
  it.each([
    [{ width: 200, height: 150 }, { dx: -200, dy: -200 }, { width: 80, height: 60 }],
    [{ width: 95, height: 95 }, { dx: 0, dy: 0 }, { width: 100, height: 100 }],
    [{ width: 200, height: 150 }, { dx: 9, dy: 11 }, { width: 200, height: 160 }],
    [{ width: 100, height: 60 }, { dx: -25, dy: 1 }, { width: 80, height: 60 }],
  ])('%j by %j gives %j', (start, raw, expected) => {
    expect(resizeSize(start, raw)).toEqual(expected)
  })

  it('link cards, contact cards, documents and the folder card have no grip', () => {
    expect(KINDS.filter((k) => !canResize(k.type)).map((k) => k.type)).toEqual(['folder', 'document', 'folderLink', 'contactCard'])
  })
})

describe('pins', () => {
  it.each([
    ['text', 'left', { x: 12, y: 12 }],
    ['text', 'right', { x: 188, y: 12 }],
    ['label', 'right', { x: 296, y: 12 }],
    ['document', 'left', { x: 24, y: 34 }],
    ['folderLink', 'left', { x: 210, y: 38 }],
    ['folderLink', 'right', { x: 210, y: 38 }],
    ['contactCard', 'right', { x: 75, y: 14 }],
    ['signup', 'left', { x: 160, y: 14 }],
  ] as const)('the %s card\'s %s pin sits at %j', (type, side, expected) => {
    expect(topPinPosition(card({ type }), side)).toEqual(expected)
  })

  it('pins follow scale, rotation about the top-left corner, and position', () => {
    const p = topPinPosition(card({ type: 'text', x: 100, y: 50, scaleX: 2, scaleY: 0.5, rotation: 90 }), 'left')!
    expect(p.x).toBeCloseTo(100 - 6)
    expect(p.y).toBeCloseTo(50 + 24)
    expect(mapPinPosition(card({ type: 'pinMap', x: 10, y: 10 }), { x: 0.5, y: 0.25 })).toEqual({ x: 394, y: 154 })
    expect(topPinPosition(card({ type: 'pinMap' }), 'left')).toBeNull()
  })

  it('the nearer top pin, left on a tie', () => {
    const c = card({ type: 'text', x: 0, y: 0 })
    expect(nearerTopPin(c, { x: 500, y: 0 })).toBe('right')
    expect(nearerTopPin(c, { x: -500, y: 0 })).toBe('left')
    expect(nearerTopPin(c, { x: 100, y: 400 })).toBe('left')
  })

  it('drawn threads take the shortest pairing, right-hand pins counting 12 longer', () => {
    const a = card({ type: 'text', x: 0, y: 0 })
    expect(attachThread(a, card({ type: 'text', x: 400, y: 0 }))).toEqual({ source: 'right', target: 'left' })
    expect(attachThread(a, card({ type: 'text', x: 0, y: 300 }))).toEqual({ source: 'left', target: 'left' })
    // right-to-right is 5 shorter than left-to-left here, which the 12 outweighs
    expect(attachThread(card({ type: 'text', x: 0, y: 0, width: 200 }), card({ type: 'text', x: 0, y: 0, width: 195 }))).toEqual({ source: 'left', target: 'left' })
    expect(attachThread(a, card({ type: 'contactCard', x: 400, y: 0 }))).toEqual({ source: 'right', target: 'left' })
  })
})

describe('the registry', () => {
  it('holds the 13 kinds in order, the addable ones with their tips', () => {
    expect(KINDS.map((k) => k.type)).toEqual(['text', 'label', 'image', 'video', 'folder', 'pinMap', 'document', 'poll', 'todo', 'signup', 'event', 'folderLink', 'contactCard'])
    expect(ADDABLE_KINDS.map((k) => k.addTip)).toEqual([
      'Add text note', 'Add label', 'Add image', 'Add video', 'Add pin map', 'Add document', 'Add poll', 'Add to-do list',
      'Add sign-up sheet', 'Add event', 'Link another board', 'Place a contact card',
    ])
    expect(kindOf('text').icon).toBe('note')
    expect(kindOf('whatever').type).toBe('text')
    expect(KINDS.filter((k) => k.flat).map((k) => k.type)).toEqual(['pinMap'])
    expect(KINDS.filter((k) => k.fixedSize).map((k) => [k.type, k.box])).toEqual([
      ['document', { width: 224, height: 164 }],
      ['contactCard', { width: 150, height: 176 }],
    ])
  })
})
