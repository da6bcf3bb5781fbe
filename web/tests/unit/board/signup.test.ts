import { describe, expect, it } from 'vitest'
import * as Y from 'yjs'
import { BoardDoc } from '~/lib/board/boardDoc'
import {
  canPostSignup,
  claimPatch,
  nameFieldStart,
  newSignupRow,
  readClaim,
  readSlot,
  seating,
  sheetHeading,
  signupFoot,
  signupFormFrom,
  signupPostPatch,
  stepPlaces,
  strikePatch,
  struckText,
  type Claim,
  type SignupSheet,
} from '~/lib/board/kinds/signup'
import { patchWrites, readObject } from '~/lib/board/record'
import { rawMap } from './fixtures'

const slot = (id: string, over: Record<string, unknown> = {}) => ({ id, label: id, when: '', places: 1, createdAt: 0, ...over })
const claim = (id: string, slotId: string, at: number, name = id) => ({ id, slotId, name, at, by: '' })
const sheet = (values: Record<string, unknown>) => readObject('s', rawMap({ type: 'signup', ...values }), 0) as SignupSheet

describe('reading slots and claims', () => {
  it.each([
    ['places 30 reads 24', { places: 30 }, 24],
    ['places 0 reads 1', { places: 0 }, 1],
    ['places 2.6 reads 3', { places: 2.6 }, 3],
    ['places that are not a number read 1', { places: '5' }, 1],
    ['infinite places read 1', { places: Infinity }, 1],
  ])('%s', (_name, over, places) => {
    expect(readSlot('a', { label: 'Tea', ...over })?.places).toBe(places)
  })

  it('a slot without a text label is skipped; missing parts read their defaults', () => {
    expect(readSlot('a', { places: 2 })).toBeNull()
    expect(readSlot('a', null)).toBeNull()
    expect(readSlot('a', { label: 'Tea', when: 9, createdAt: 'x' })).toEqual({ id: 'a', label: 'Tea', when: '', places: 1, createdAt: 0 })
  })

  it.each([
    ['a blank name is skipped', { slotId: 's', name: '   ' }, null],
    ['a claim without a slot is skipped', { slotId: '', name: 'Ana' }, null],
    ['a name is read trimmed', { slotId: 's', name: ' Ana ', at: 5, by: 'u' }, { id: 'c', slotId: 's', name: 'Ana', at: 5, by: 'u' }],
    ['an empty contact id is left out', { slotId: 's', name: 'Ana', contactId: '' }, { id: 'c', slotId: 's', name: 'Ana', at: 0, by: '' }],
    ['a contact id is kept', { slotId: 's', name: 'Ana', contactId: 'k1' }, { id: 'c', slotId: 's', name: 'Ana', at: 0, by: '', contactId: 'k1' }],
  ])('%s', (_name, value, expected) => {
    expect(readClaim('c', value)).toEqual(expected)
  })

  it('claims of a slot that is not on the sheet do not appear', () => {
    const s = sheet({ 'slot:a': slot('a'), 'claim:1': claim('1', 'a', 1), 'claim:2': claim('2', 'gone', 1), 'slot:gone': null })
    expect(Object.keys(s.claims)).toEqual(['1'])
    expect(sheetHeading(s)).toBe('Sign-up sheet')
  })
})

describe('seating', () => {
  const two = () =>
    sheet({
      'slot:a': slot('a', { places: 2 }),
      'claim:z': claim('z', 'a', 30),
      'claim:x': claim('x', 'a', 10),
      'claim:y': claim('y', 'a', 20),
    })

  it('a slot with 2 places seats the first two claims and lists the third as a reserve', () => {
    const [row] = seating(two())
    expect(row!.seated.map((c) => c.id)).toEqual(['x', 'y'])
    expect(row!.reserves.map((c) => c.id)).toEqual(['z'])
    expect(row!.open).toBe(0)
    expect(signupFoot(two())).toBe('2 of 2 places taken')
  })

  it('striking the first seated name seats the reserve', () => {
    const s = two()
    const writes = patchWrites(s, strikePatch(s, 'x')!, 9)
    expect(writes).toEqual([
      { key: 'claim:x', value: null },
      { key: 'updatedAt', value: 9 },
    ])
    const after = sheet({ 'slot:a': slot('a', { places: 2 }), 'claim:z': claim('z', 'a', 30), 'claim:x': null, 'claim:y': claim('y', 'a', 20) })
    expect(seating(after)[0]!.seated.map((c) => c.id)).toEqual(['y', 'z'])
  })

  it('slots order by createdAt then id; claims at the same moment by id; open lines count free places', () => {
    const s = sheet({
      'slot:b': slot('b', { createdAt: 1, places: 3 }),
      'slot:a': slot('a', { createdAt: 1 }),
      'slot:c': slot('c', { createdAt: 0 }),
      'claim:2': claim('2', 'b', 5),
      'claim:1': claim('1', 'b', 5),
    })
    const rows = seating(s)
    expect(rows.map((r) => r.slot.id)).toEqual(['c', 'a', 'b'])
    expect(rows[2]!.seated.map((c) => c.id)).toEqual(['1', '2'])
    expect(rows[2]!.open).toBe(1)
    expect(signupFoot(s)).toBe('2 of 5 places taken')
    expect(signupFoot(sheet({ 'slot:a': slot('a') }))).toBe('0 of 1 place taken')
  })
})

describe('signing a name', () => {
  const s = () => sheet({ 'slot:a': slot('a', { places: 2 }), 'claim:1': claim('1', 'a', 1, 'ana ') })
  const cards = [
    { id: 'card-bo', name: 'Bo Lind' },
    { id: 'card-ana', name: 'Ana' },
  ]

  it.each([
    ['Ana, another case than the stored "ana "', 'Ana'],
    ['a name with blanks around', '  ANA  '],
  ])('%s is refused with "on this slot"', (_name, typed) => {
    expect(claimPatch(s(), 'a', typed, { userId: 'u' }, cards, 'n', 5)).toEqual({ refused: 'on this slot' })
  })

  it('a new claim carries the slot, the trimmed name, the time, who wrote it and the matching index card', () => {
    const r = claimPatch(s(), 'a', ' bo lind ', { userId: 'u1', userName: 'Cy' }, cards, 'n', 5)
    expect(r && 'patch' in r && r.patch.claims.n).toEqual({ id: 'n', slotId: 'a', name: 'bo lind', at: 5, by: 'u1', contactId: 'card-bo' })
    const writes = patchWrites(s(), (r as { patch: object }).patch, 9)
    expect(writes.map((w) => w.key)).toEqual(['claim:n', 'updatedAt'])
  })

  it.each([
    ['the own name takes the own card', { userId: 'u', userName: 'Cy', contactId: 'mine' }, 'Cy', 'mine'],
    ['the own name without an own card looks in the index', { userId: 'u', userName: 'Ana', contactId: null }, 'Ana', 'card-ana'],
    ['another name looks in the index ignoring case', { userId: 'u', userName: 'Cy', contactId: 'mine' }, 'BO LIND', 'card-bo'],
    ['a name nobody has gets no card', { userName: 'Cy' }, 'Dee', undefined],
  ])('%s', (_name, signer, typed, contactId) => {
    const empty = sheet({ 'slot:a': slot('a', { places: 3 }) })
    const r = claimPatch(empty, 'a', typed, signer, cards, 'n', 5) as { patch: { claims: Record<string, Claim> } }
    expect(r.patch.claims.n!.contactId).toBe(contactId)
    expect(r.patch.claims.n!.by).toBe(signer.userId ?? '')
  })

  it('a blank name or an unknown slot writes nothing; names are cut to 40 characters', () => {
    expect(claimPatch(s(), 'a', '   ', {}, [], 'n', 5)).toBeNull()
    expect(claimPatch(s(), 'nope', 'Cy', {}, [], 'n', 5)).toBeNull()
    const r = claimPatch(s(), 'a', 'x'.repeat(50), {}, [], 'n', 5) as { patch: { claims: Record<string, Claim> } }
    expect(r.patch.claims.n!.name).toHaveLength(40)
  })

  it.each([
    ['the own name fills the field', 'Cy', { initial: 'Cy', hint: 'Your name' }],
    ['a placeholder name does not', 'User_ab12', { initial: '', hint: 'Your name' }],
    ['a name already on the slot does not, and asks for another', 'ANA', { initial: '', hint: 'Another name' }],
    ['no name', null, { initial: '', hint: 'Your name' }],
  ])('the name field: %s', (_name, userName, expected) => {
    expect(nameFieldStart(s(), 'a', userName)).toEqual(expected)
  })
})

function pair() {
  const a = new Y.Doc()
  const b = new Y.Doc()
  const held: [Y.Doc, Uint8Array][] = []
  a.on('update', (u: Uint8Array, origin: unknown) => origin !== 'net' && held.push([b, u]))
  b.on('update', (u: Uint8Array, origin: unknown) => origin !== 'net' && held.push([a, u]))
  const deliver = () => {
    for (const [to, u] of held.splice(0)) Y.applyUpdate(to, u, 'net')
  }
  return { a: new BoardDoc(a, 'f'), b: new BoardDoc(b, 'f'), deliver }
}

describe('two people signing the last place at once', () => {
  it('both get a claim; the later one is a reserve', () => {
    const { a, b, deliver } = pair()
    a.createObject({ type: 'signup', id: 's', slots: { t: slot('t', { label: 'Tea tent' }) } })
    deliver()
    const ra = claimPatch(a.objects.get('s') as SignupSheet, 't', 'Ana', { userId: 'ua' }, [], 'c-a', 100) as { patch: object }
    const rb = claimPatch(b.objects.get('s') as SignupSheet, 't', 'Bo', { userId: 'ub' }, [], 'c-b', 101) as { patch: object }
    a.updateObject('s', ra.patch)
    b.updateObject('s', rb.patch)
    deliver()
    for (const side of [a, b]) {
      const [row] = seating(side.objects.get('s') as SignupSheet)
      expect(row!.seated.map((c) => c.name)).toEqual(['Ana'])
      expect(row!.reserves.map((c) => c.name)).toEqual(['Bo'])
    }
  })
})

describe('the form', () => {
  it('is filled from the sheet in slot order, or with one empty row', () => {
    const s = sheet({ heading: 'Fair', 'slot:b': slot('b', { createdAt: 2 }), 'slot:a': slot('a', { createdAt: 1, when: '10:00' }) })
    expect(signupFormFrom(s, () => 'new')).toEqual({
      heading: 'Fair',
      rows: [
        { id: 'a', label: 'a', when: '10:00', places: 1, isNew: false, struck: false },
        { id: 'b', label: 'b', when: '', places: 1, isNew: false, struck: false },
      ],
    })
    expect(signupFormFrom(sheet({}), () => 'new').rows).toEqual([newSignupRow('new')])
  })

  it.each([
    ['one empty new row', [newSignupRow('n')], false],
    ['a new row with a label', [{ ...newSignupRow('n'), label: 'Tea' }], true],
    ['only struck existing rows', [{ ...newSignupRow('a'), isNew: false, struck: true }], false],
    ['an existing row with its label cleared', [{ ...newSignupRow('a'), isNew: false }], true],
  ])('posting is offered for %s: %s', (_name, rows, offered) => {
    expect(canPostSignup({ heading: '', rows })).toBe(offered)
  })

  it('places step from 1 to 24; struck rows say how many names go with them', () => {
    expect([stepPlaces(1, -1), stepPlaces(24, 1), stepPlaces(3, 1)]).toEqual([1, 24, 4])
    expect([struckText(0), struckText(1), struckText(3)]).toEqual(['struck', 'struck with 1 name', 'struck with 3 names'])
  })

  it('two new slots posted together get createdAt t and t + 1 and keep their row order', () => {
    const s = sheet({})
    const opened = signupFormFrom(s, () => 'r1')
    const form = {
      heading: '  Fair day ',
      rows: [
        { ...opened.rows[0]!, label: '  Tea tent  ', when: ' 10:00 ', places: 30 },
        { ...newSignupRow('r0'), label: 'Zed', places: 2.4 },
        { ...newSignupRow('r2'), label: '   ' },
      ],
    }
    const patch = signupPostPatch(opened, form, s, 500)
    expect(patch).toEqual({
      heading: 'Fair day',
      slots: {
        r1: { id: 'r1', label: 'Tea tent', when: '10:00', places: 24, createdAt: 500 },
        r0: { id: 'r0', label: 'Zed', when: '', places: 2, createdAt: 501 },
      },
    })
    const after = sheet(Object.fromEntries(Object.entries(patch.slots).map(([id, v]) => [`slot:${id}`, v])))
    expect(seating(after).map((r) => r.slot.label)).toEqual(['Tea tent', 'Zed'])
  })

  it('an old form changes only what this participant changed, keeps what others added, and strikes with the names', () => {
    const stored = {
      heading: 'Fair',
      'slot:a': slot('a', { label: 'Tea', when: '10:00', places: 2, createdAt: 1 }),
      'slot:b': slot('b', { label: 'Cake', createdAt: 2 }),
      'claim:1': claim('1', 'b', 1),
    }
    const opened = signupFormFrom(sheet(stored), () => 'x')
    // meanwhile somebody renames Tea's time, adds a slot and a name
    const now = sheet({ ...stored, 'slot:a': slot('a', { label: 'Tea', when: '11:00', places: 2, createdAt: 1 }), 'slot:c': slot('c', { createdAt: 3 }), 'claim:2': claim('2', 'a', 2) })
    const form = {
      heading: 'Fair',
      rows: [
        { ...opened.rows[0]!, places: 3, label: '   ' },
        { ...opened.rows[1]!, struck: true },
      ],
    }
    const patch = signupPostPatch(opened, form, now, 900)
    expect(patch.heading).toBe('Fair')
    expect(patch.slots).toEqual({
      a: { id: 'a', label: 'Tea', when: '11:00', places: 3, createdAt: 1 },
      c: slot('c', { createdAt: 3 }),
    })
    expect(Object.keys(patch.claims!)).toEqual(['2'])
    const writes = patchWrites(now, patch, 9)
    expect(writes.map((w) => [w.key, w.value === null ? null : 'set'])).toEqual([
      ['slot:a', 'set'],
      ['slot:b', null],
      ['claim:1', null],
      ['updatedAt', 'set'],
    ])
  })

  it('the claims are left out of the patch when no struck slot had names', () => {
    const stored = { 'slot:a': slot('a'), 'slot:b': slot('b', { createdAt: 1 }), 'claim:1': claim('1', 'a', 1) }
    const opened = signupFormFrom(sheet(stored), () => 'x')
    const patch = signupPostPatch(opened, { heading: '', rows: [opened.rows[0]!, { ...opened.rows[1]!, struck: true }] }, sheet(stored), 5)
    expect(patch.claims).toBeUndefined()
    expect(Object.keys(patch.slots)).toEqual(['a'])
  })
})
