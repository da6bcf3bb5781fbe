import { describe, expect, it } from 'vitest'
import { fnv1a, hashMix, mulberry32, officeInk } from '~/lib/hash'
import { CABINET_PATTERNS, WALL_SHADES, cabinetPatternFor, wallShadeFor } from '~/lib/shades'

// The widely used reference form of mulberry32, written independently of the module.
function referenceMulberry32(a: number) {
  return () => {
    let t = (a += 0x6d2b79f5)
    t = Math.imul(t ^ (t >>> 15), t | 1)
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
}

function referenceOfficeInkIndex(id: string): number {
  let h = 0n
  for (const c of id) for (let i = 0; i < c.length; i++) h = (h * 31n + BigInt(c.charCodeAt(i))) % 2n ** 32n
  return Number(h % 8n)
}

describe('FNV-1a', () => {
  it.each([
    ['', 2166136261],
    ['a', 0xe40c292c],
    ['foobar', 0xbf9cf968],
  ])('of %j is %i', (text, hash) => {
    expect(fnv1a(text)).toBe(hash)
  })

  it('hashes UTF-16 code units, so a pair counts twice', () => {
    expect(fnv1a('😀')).not.toBe(fnv1a('\ud83d'))
    expect(fnv1a('é')).toBe(Math.imul(2166136261 ^ 0xe9, 16777619) >>> 0)
  })
})

describe('wall shades', () => {
  it('an empty office id gets the ledger shade (2166136261 mod 5 is 1)', () => {
    expect(wallShadeFor('').id).toBe('ledger')
  })

  it.each([
    ['abc', 'plum', 'plum'],
    ['abc', 'no-such-shade', WALL_SHADES[fnv1a('abc') % 5]!.id],
    ['abc', null, WALL_SHADES[fnv1a('abc') % 5]!.id],
  ])('office %j with shade %j has %j', (id, shade, expected) => {
    expect(wallShadeFor(id, shade).id).toBe(expected)
  })

  it.each([
    ['steel', 'steel'],
    ['shelf', 'shelf'],
    ['catalog', 'catalog'],
    ['marble', 'catalog'],
    [null, 'catalog'],
  ])('cabinet %j reads as %j', (value, expected) => {
    expect(cabinetPatternFor(value)).toBe(expected)
    expect(CABINET_PATTERNS.map((p) => p.id)).toContain(expected)
  })
})

describe('office ink', () => {
  it.each([
    ['', '#c9a227'],
    ['a', '#7f9c6a'],
    ['abc', '#8c6f5a'],
  ])('of %j is %s', (id, ink) => {
    expect(officeInk(id)).toBe(ink)
  })

  it.each(['k3j9x0q2zz', 'zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz', '0123456789'])(
    'of %j wraps at 2^32 like the exact computation',
    (id) => {
      const inks = ['#c9a227', '#7f9c6a', '#8c6f5a', '#6b8ca3', '#a4736b', '#8a7fa8', '#9c8b5a', '#5f8f86']
      expect(officeInk(id)).toBe(inks[referenceOfficeInkIndex(id)])
    },
  )
})

describe('seeded generators', () => {
  it.each([0, 1, 42, 2166136261, 0xffffffff])('mulberry32(%i) draws the reference sequence', (seed) => {
    const ours = mulberry32(seed)
    const ref = referenceMulberry32(seed)
    for (let i = 0; i < 50; i++) expect(ours()).toBe(ref())
  })

  it('draws fractions in [0, 1)', () => {
    const next = mulberry32(7)
    for (let i = 0; i < 1000; i++) {
      const v = next()
      expect(v).toBeGreaterThanOrEqual(0)
      expect(v).toBeLessThan(1)
    }
  })

  it.each([
    [0, 0],
    [2166136261, 0],
    [2166136261, 1],
    [0xffffffff, 7],
  ])('hashMix(%i, %i) matches the written-out mix', (h, k) => {
    let n = (h ^ Math.imul(k + 1, 2654435769)) >>> 0
    n = Math.imul(n ^ (n >>> 15), 2246822507) >>> 0
    n = Math.imul(n ^ (n >>> 13), 3266489909) >>> 0
    const expected = ((n ^ (n >>> 16)) >>> 0) / 4294967296
    expect(hashMix(h, k)).toBe(expected)
    expect(expected).toBeGreaterThanOrEqual(0)
    expect(expected).toBeLessThan(1)
  })

  it('gives different fractions for different slots', () => {
    const h = fnv1a('press:acme')
    const values = new Set(Array.from({ length: 10 }, (_, k) => hashMix(h, k)))
    expect(values.size).toBe(10)
  })
})
