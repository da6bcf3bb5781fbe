import { describe, expect, it } from 'vitest'
import {
  indexCardNudge,
  indexCardTilt,
  pressDesign,
  pressInitials,
  pressSeed,
  silhouetteVariant,
  twoLineLength,
} from '~/lib/cardPress'

const card = (org: string, dept = '', name = '') => ({ org, dept, name })

describe('card press', () => {
  // Expected values come from an independent implementation of the same formulas.
  it.each([
    ['acme tenants union', 'column', '#22201d', '#1f3d6b', '#1f3d6b', 'swoosh', 1, 0.49, false],
    ['riverside food bank', 'division', '#2a7039', '#2a7039', '#2a7039', 'sunburst', 10, 0.64, false],
    ['ana', 'boxed', '#8a3f27', '#22201d', '#22201d', 'triskelion', 1, 0.55, false],
    ['', 'embossed', '#2f7266', '#b8912e', '#2f7266', 'swoosh', 1, 0.88, false],
    ['x', 'centred', '#1f2a5a', '#8a3f27', '#8a3f27', 'stripes', 5, 0.98, false],
  ])('seed %j prints as %s in %s/%s, name in %s, mark %s', (seed, layout, keyInk, accentInk, nameInk, construction, count, spread, mirrored) => {
    const d = pressDesign(card(seed))
    expect(d.seed).toBe(seed)
    expect([d.layout, d.keyInk, d.accentInk, d.nameInk]).toEqual([layout, keyInk, accentInk, nameInk])
    expect([d.mark.construction, d.mark.count, d.mark.spread, d.mark.mirrored]).toEqual([construction, count, spread, mirrored])
    expect(d.mark.label).toBe(`The mark of ${seed}`)
  })

  it.each([
    [card('  Acme   Tenants\tUnion ', 'Housing', 'Ana'), 'acme tenants union'],
    [card('   ', ' Food  Desk ', 'Ana'), 'food desk'],
    [card('', '', '  Ana  Lima '), 'ana lima'],
    [card('', '', ''), ''],
  ])('the seed of %j is %j', (c, seed) => {
    expect(pressSeed(c)).toBe(seed)
  })

  it('the same seed prints the same card whatever the spacing and case', () => {
    expect(pressDesign(card('ACME  Tenants Union')).layout).toBe(pressDesign(card('acme tenants union')).layout)
  })

  it.each([
    ['the league of ana and co.', 'LA', 'la'],
    ['acme tenants union', 'ATU', 'at'],
    ['riverside food bank collective', 'RFB', 'rf'],
    ['(north) side crew', 'NSC', 'ns'],
    ['the of and & inc', 'X', 'x'],
    ['élan vital', 'ÉV', 'év'],
  ])('initials of %j are %s (emboss %s)', (seed, initials, emboss) => {
    const d = pressDesign(card(seed))
    expect(d.initials).toBe(initials)
    expect(d.embossInitials).toBe(emboss)
  })

  it('initials skip words that have no letters or digits', () => {
    expect(pressInitials('-- ana')).toEqual(['a'])
  })

  it.each([
    ['', 0],
    ['Ana', 3],
    ['Ana Lima', 4],
    ['Riverside Food Bank', 9],
    ['a bb ccc dddd', 8],
  ])('two-line length of %j is %i', (text, n) => {
    expect(twoLineLength(text)).toBe(n)
  })

  it('the name reads "(no name)" when blank and carries its lengths', () => {
    const d = pressDesign({ org: 'Riverside Food Bank', dept: '', name: '  ' })
    expect(d.nameText).toBe('(no name)')
    expect([d.orgLength, d.orgTwoLineLength, d.nameLength]).toEqual([19, 9, 0])
  })

  it.each([
    ['Ana', 5, -0.57, 0],
    ['Émile', 3, 0.53, -1],
    ['', 1, -0.57, 1],
  ])('%j has silhouette %i, tilt %d and nudge %i', (name, silhouette, tilt, nudge) => {
    expect(silhouetteVariant(name)).toBe(silhouette)
    expect(indexCardTilt(name)).toBe(tilt)
    expect(indexCardNudge(name)).toBe(nudge)
  })

  it('tilts stay within 1.2 degrees and nudges within 1 px', () => {
    for (let i = 0; i < 500; i++) {
      const name = `person ${i}`
      expect(Math.abs(indexCardTilt(name))).toBeLessThanOrEqual(1.2)
      expect([-1, 0, 1]).toContain(indexCardNudge(name))
    }
  })
})
