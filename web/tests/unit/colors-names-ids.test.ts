import { describe, expect, it } from 'vitest'
import { contrastRatio, hslToHex, normaliseColor, randomColor, safeColor } from '~/lib/colors'
import { isId, newCaseFileId, randomBase36, uuidFromBytes } from '~/lib/ids'
import { isPlaceholderName, makePlaceholderName } from '~/lib/names'

describe('colour normalisation', () => {
  it.each([
    ['#AABBCC', '#aabbcc'],
    ['#40bf40', '#40bf40'],
    [' #0a0B0c ', '#0a0b0c'],
    ['HSL(120, 50%, 50%)', '#40bf40'],
    ['hsl(120,50%,50%)', '#40bf40'],
    ['hsl( 480 , 50% , 50% )', '#40bf40'],
    ['hsl(-240, 50%, 50%)', '#40bf40'],
    ['hsl(0, 150%, 50%)', '#ff0000'],
    ['hsl(0, -20%, 50%)', '#808080'],
    ['hsl(0, 0%, 130%)', '#ffffff'],
    ['hsl(210.5, 40.2%, 30.8%)', hslToHex(210.5, 40.2, 30.8)],
    ['red', '#ffa500'],
    ['#abc', '#ffa500'],
    ['#abcdefg', '#ffa500'],
    ['hsl(120, 50, 50)', '#ffa500'],
    ['rgb(1,2,3)', '#ffa500'],
    ['', '#ffa500'],
    [null, '#ffa500'],
    [0xff0000, '#ffa500'],
    [{ color: '#ffffff' }, '#ffa500'],
  ])('%j normalises to %s', (input, expected) => {
    expect(normaliseColor(input)).toBe(expected)
  })

  it('a random colour is hsl(whole hue, 80%, 60%)', () => {
    expect(randomColor(() => 0)).toBe('#eb4747')
    expect(randomColor(() => 0.999999)).toBe(hslToHex(359, 80, 60))
    expect(randomColor(() => 120 / 360)).toBe(hslToHex(120, 80, 60))
  })

  it.each([
    ['#12ABef', '#12abef'],
    ['javascript:alert(1)', '#f5d76e'],
    ['url(https://x)', '#f5d76e'],
    ['#12345', '#f5d76e'],
    [undefined, '#f5d76e'],
  ])('a drawn colour %j is %s', (value, expected) => {
    expect(safeColor(value, '#f5d76e')).toBe(expected)
  })

  it('contrast ratios follow WCAG 2', () => {
    expect(contrastRatio('#000000', '#ffffff')).toBeCloseTo(21, 5)
    expect(contrastRatio('#ffffff', '#ffffff')).toBe(1)
    expect(contrastRatio('#c4372b', '#f3ecd9')).toBeGreaterThan(4.5)
    expect(contrastRatio('#b8912e', '#f3ecd9')).toBeLessThan(4.5)
  })
})

describe('placeholder names', () => {
  it.each([
    ['User_ab12', true],
    ['user_AB12', true],
    ['USER_x9', true],
    ['User_abcdefgh', true],
    [' User_ab12 ', true],
    ['User_a', false],
    ['User_abcdefghi', false],
    ['User_ab-1', false],
    ['User_', false],
    ['User ab12', false],
    ['Ana', false],
    ['', false],
    [null, false],
  ])('%j is a placeholder: %s', (name, expected) => {
    expect(isPlaceholderName(name)).toBe(expected)
  })

  it('a new placeholder is User_ and four characters of [0-9a-z]', () => {
    const name = makePlaceholderName()
    expect(name).toMatch(/^User_[0-9a-z]{4}$/)
    expect(isPlaceholderName(name)).toBe(true)
    expect(makePlaceholderName(() => Uint8Array.from([10, 11, 12, 13, 14, 15, 16, 17]))).toBe('User_abcd')
  })
})

describe('ids made here', () => {
  it('a case-file id skips bytes 252 to 255 and takes byte mod 36', () => {
    const feed = [252, 253, 254, 255, 0, 37, 74, 3, 255, 4, 5, 6, 7, 8, 251, 100]
    let at = 0
    const bytes = (n: number) => {
      const out = new Uint8Array(n)
      for (let i = 0; i < n; i++) out[i] = feed[at++ % feed.length]!
      return out
    }
    // 0->0, 37->1, 74->2, 3, 4, 5, 6, 7, 8, 251 -> 251 mod 36 = 35 -> z
    expect(newCaseFileId(bytes)).toBe('012345678z')
  })

  it('keeps drawing when every byte of a draw is refused', () => {
    const draws = [new Uint8Array(20).fill(255), Uint8Array.from({ length: 20 }, (_, i) => i)]
    let call = 0
    expect(randomBase36(10, (n) => draws[Math.min(call++, 1)]!.slice(0, n))).toBe('0123456789')
    expect(call).toBe(2)
  })

  it('random case-file ids are host-style ids', () => {
    for (let i = 0; i < 200; i++) {
      const id = newCaseFileId()
      expect(id).toMatch(/^[0-9a-z]{10}$/)
      expect(isId(id)).toBe(true)
    }
  })

  it.each([
    [new Uint8Array(16).fill(0), '00000000-0000-4000-8000-000000000000'],
    [new Uint8Array(16).fill(255), 'ffffffff-ffff-4fff-bfff-ffffffffffff'],
    [Uint8Array.from({ length: 16 }, (_, i) => i * 17), '00112233-4455-4677-8899-aabbccddeeff'],
  ])('a UUID from bytes sets the version and variant bits', (bytes, uuid) => {
    expect(uuidFromBytes(bytes)).toBe(uuid)
  })

  it.each([
    ['abc', true],
    ['0123456789', true],
    ['a'.repeat(64), true],
    ['a'.repeat(65), false],
    ['', false],
    ['ABC', false],
    ['a/b', false],
    ['a b', false],
    [12, false],
  ])('%j is an id: %s', (v, expected) => {
    expect(isId(v)).toBe(expected)
  })
})
