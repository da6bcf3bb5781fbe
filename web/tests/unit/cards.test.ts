import { describe, expect, it } from 'vitest'
import * as Y from 'yjs'
import {
  cardMatches,
  compareCards,
  findByName,
  linesPatch,
  mergeCardEdit,
  readCard,
  readLine,
  readLines,
  writeRule,
  type CardFields,
  type ContactLine,
  type IndexCard,
} from '~/lib/cards'
import { cardsMap, createCardIn, deleteCardIn, observeCards, readAllCards, readCardFrom, updateCardIn } from '~/lib/indexDoc'

const line = (id: string, value: string, createdAt = 1, kind: ContactLine['kind'] = 'phone'): ContactLine => ({ id, kind, value, createdAt })

function fields(over: Partial<CardFields> = {}): CardFields {
  return { name: 'Ana', role: '', org: '', dept: '', note: '', photoPath: '', lines: [], ...over }
}

function card(over: Partial<IndexCard>): IndexCard {
  return { id: 'c', name: '', role: '', org: '', dept: '', note: '', photoPath: '', lines: [], createdAt: 0, updatedAt: 0, ...over }
}

describe('card write rules', () => {
  it.each([
    ['name', `   ${'n'.repeat(70)}   `, 'n'.repeat(60)],
    ['name', '  Ana Lima ', 'Ana Lima'],
    ['role', '      ', ''],
    ['role', ` ${'r'.repeat(130)}`, 'r'.repeat(120)],
    ['org', '\tAcme\n', 'Acme'],
    ['dept', 'd'.repeat(121), 'd'.repeat(120)],
    ['note', ' x ', 'x'],
    ['photoPath', ' /media/index/images/abc ', ' /media/index/images/abc '],
    ['name', '😀'.repeat(61), '😀'.repeat(60)],
    ['role', 42, ''],
  ] as const)('%s %j is stored as %j', (field, value, stored) => {
    expect(writeRule(field, value)).toBe(stored)
  })
})

describe('contact lines', () => {
  it.each([
    ['a', { kind: 'email', value: 'a@b.c', createdAt: 5 }, { id: 'a', kind: 'email', value: 'a@b.c', createdAt: 5 }],
    ['b', { kind: 'fax', value: '123' }, { id: 'b', kind: 'other', value: '123', createdAt: 0 }],
    ['c', { kind: 'phone', value: 123 }, null],
    ['d', null, null],
    ['e', 'text', null],
    ['', { kind: 'phone', value: 'x' }, null],
    ['f', { kind: 'signal', value: '', createdAt: 'yesterday' }, { id: 'f', kind: 'signal', value: '', createdAt: 0 }],
  ])('entry %j holding %j reads as %j', (id, value, expected) => {
    expect(readLine(id, value)).toEqual(expected)
  })

  it('lines read in createdAt order, then by id; removed (null) and foreign keys are skipped', () => {
    const lines = readLines([
      ['line:z', { kind: 'phone', value: '3', createdAt: 2 }],
      ['line:b', { kind: 'phone', value: '2', createdAt: 1 }],
      ['line:a', { kind: 'phone', value: '1', createdAt: 1 }],
      ['line:gone', null],
      ['name', 'Ana'],
    ])
    expect(lines.map((l) => l.id)).toEqual(['a', 'b', 'z'])
  })

  it('a lines patch writes changed and new entries with their id and removed ones as null', () => {
    const writes = linesPatch([line('a', '1'), line('b', '2')], [line('a', '1'), line('b', '22'), line('c', '3')])
    expect(writes).toEqual([
      { key: 'line:b', value: { id: 'b', kind: 'phone', value: '22', createdAt: 1 } },
      { key: 'line:c', value: { id: 'c', kind: 'phone', value: '3', createdAt: 1 } },
    ])
    expect(linesPatch([line('a', '1')], [])).toEqual([{ key: 'line:a', value: null }])
  })
})

describe('card records', () => {
  it('wrong or missing values read as defaults', () => {
    const c = readCard('id1', [['name', 7], ['role', 'Chair'], ['createdAt', 'then'], ['updatedAt', 9]], 1000)
    expect(c).toEqual({ id: 'id1', name: '', role: 'Chair', org: '', dept: '', note: '', photoPath: '', lines: [], createdAt: 1000, updatedAt: 9 })
  })

  it('index order ignores case and accents, then goes by createdAt', () => {
    const list = [
      card({ id: '1', name: 'ana', createdAt: 3 }),
      card({ id: '2', name: 'Ana', createdAt: 1 }),
      card({ id: '3', name: 'Émile', createdAt: 2 }),
      card({ id: '4', name: 'Emile', createdAt: 1 }),
      card({ id: '5', name: 'Bea', createdAt: 0 }),
    ]
    expect([...list].sort(compareCards).map((c) => c.id)).toEqual(['2', '1', '5', '4', '3'])
  })

  it.each([
    ['ana', 'Ana'],
    ['  ANA ', 'Ana'],
    ['', null],
    ['   ', null],
    ['An', null],
  ])('findByName(%j) finds %j', (text, found) => {
    const cards = [card({ id: '1', name: 'Bea' }), card({ id: '2', name: 'Ana' }), card({ id: '3', name: 'ana' })]
    expect(findByName(cards, text)?.name ?? null).toBe(found)
  })

  it.each([
    ['lima', true],
    ['CHAIR', true],
    ['acme', true],
    ['housing', true],
    ['555-01', true],
    ['nobody', false],
    ['', true],
    ['a note', false],
  ])('search %j matches: %s', (query, expected) => {
    const c = card({ name: 'Ana Lima', role: 'Chair', org: 'Acme', dept: 'Housing', note: 'a note', lines: [line('a', '555-0100')] })
    expect(cardMatches(c, query)).toBe(expected)
  })
})

describe('saving an edited card while others changed it', () => {
  it('another person added a line and filled in a blank one; this person changed the role only', () => {
    const opened = fields({ role: 'Member', lines: [line('b', '', 1)] })
    const edited = fields({ role: 'Chair', lines: [line('b', '', 1)] })
    const stored = fields({ role: 'Member', name: 'Ana L.', lines: [line('b', '555', 1), line('c', 'x@y', 2, 'email')] })
    const patch = mergeCardEdit(opened, edited, stored)
    expect(patch).toEqual({ role: 'Chair', lines: [line('b', '555', 1), line('c', 'x@y', 2, 'email')] })
  })

  it.each([
    {
      title: 'a line removed here goes',
      opened: [line('a', '1')],
      edited: [],
      stored: [line('a', '1')],
      expected: [],
    },
    {
      title: 'a line removed here that someone changed meanwhile still goes',
      opened: [line('a', '1')],
      edited: [],
      stored: [line('a', '2')],
      expected: [],
    },
    {
      title: 'a line removed elsewhere and untouched here stays removed',
      opened: [line('a', '1')],
      edited: [line('a', '1')],
      stored: [],
      expected: [],
    },
    {
      title: 'a line edited here wins over the stored one',
      opened: [line('a', '1')],
      edited: [line('a', '9')],
      stored: [line('a', '2')],
      expected: [line('a', '9')],
    },
    {
      title: 'a line untouched here keeps the stored version',
      opened: [line('a', '1')],
      edited: [line('a', '1')],
      stored: [line('a', '2', 1, 'email')],
      expected: [line('a', '2', 1, 'email')],
    },
    {
      title: 'a new line here is added; blank new lines are dropped',
      opened: [],
      edited: [line('n', ' 555 ', 3), line('m', '  ', 4)],
      stored: [line('o', 'other', 2)],
      expected: [line('o', 'other', 2), line('n', '555', 3)],
    },
  ])('$title', ({ opened, edited, stored, expected }) => {
    const patch = mergeCardEdit(fields({ lines: opened }), fields({ lines: edited }), fields({ lines: stored }))
    expect(patch.lines).toEqual(expected)
    expect(Object.keys(patch)).toEqual(['lines'])
  })

  it('fields not touched here are not written, so others\' changes survive', () => {
    const patch = mergeCardEdit(fields({ org: 'Acme', note: 'n' }), fields({ org: 'Acme', note: 'changed' }), fields({ org: 'Acme Co', note: 'n' }))
    expect(patch).toEqual({ note: 'changed', lines: [] })
  })
})

describe('the index document', () => {
  const now = 1_700_000_000_000

  it('createCard writes the whole record in one transaction with the write rules', () => {
    const doc = new Y.Doc()
    let transactions = 0
    doc.on('afterTransaction', () => transactions++)
    const id = createCardIn(doc, 'c1', { name: `  ${'a'.repeat(70)}`, role: '   ', lines: [line('l1', '555'), line('l2', ' ')] }, now)
    expect(id).toBe('c1')
    expect(transactions).toBe(1)
    const record = cardsMap(doc).get('c1') as Y.Map<unknown>
    expect(Object.fromEntries(record.entries())).toEqual({
      name: 'a'.repeat(60), role: '', org: '', dept: '', note: '', photoPath: '',
      'line:l1': { id: 'l1', kind: 'phone', value: '555', createdAt: 1 },
      createdAt: now, updatedAt: now,
    })
  })

  it('createCard with a blank name writes nothing and returns nothing', () => {
    const doc = new Y.Doc()
    let updates = 0
    doc.on('update', () => updates++)
    expect(createCardIn(doc, 'c1', { name: '    ' }, now)).toBeNull()
    expect(updates).toBe(0)
    expect(cardsMap(doc).size).toBe(0)
  })

  it('every update sets updatedAt, even one that changes nothing; a missing card is left alone', () => {
    const doc = new Y.Doc()
    createCardIn(doc, 'c1', { name: 'Ana', role: 'Chair' }, now)
    expect(updateCardIn(doc, 'c1', {}, now + 5)).toBe(true)
    expect(readCardFrom(doc, 'c1')).toMatchObject({ role: 'Chair', createdAt: now, updatedAt: now + 5 })
    expect(updateCardIn(doc, 'nope', { name: 'x' }, now)).toBe(false)
    expect(cardsMap(doc).has('nope')).toBe(false)
  })

  it('removing a line writes its key as null, and reading skips it', () => {
    const doc = new Y.Doc()
    createCardIn(doc, 'c1', { name: 'Ana', lines: [line('a', '1'), line('b', '2')] }, now)
    updateCardIn(doc, 'c1', { lines: [line('b', '2')] }, now + 1)
    const record = cardsMap(doc).get('c1') as Y.Map<unknown>
    expect(record.has('line:a')).toBe(true)
    expect(record.get('line:a')).toBeNull()
    expect(readCardFrom(doc, 'c1')!.lines.map((l) => l.id)).toEqual(['b'])
  })

  it('edits of different fields by two people both survive the merge', () => {
    const a = new Y.Doc()
    const b = new Y.Doc()
    createCardIn(a, 'c1', { name: 'Ana' }, now)
    Y.applyUpdate(b, Y.encodeStateAsUpdate(a))
    updateCardIn(a, 'c1', { role: 'Chair' }, now + 1)
    updateCardIn(b, 'c1', { org: 'Acme', lines: [line('x', '555')] }, now + 2)
    Y.applyUpdate(a, Y.encodeStateAsUpdate(b))
    Y.applyUpdate(b, Y.encodeStateAsUpdate(a))
    for (const doc of [a, b]) expect(readCardFrom(doc, 'c1')).toMatchObject({ role: 'Chair', org: 'Acme', lines: [line('x', '555')] })
  })

  it('the mirror sees remote additions, changes inside a card and deletions', () => {
    const local = new Y.Doc()
    const remote = new Y.Doc()
    const seen: [string[], string[]][] = []
    const stop = observeCards(local, (changed, removed) => seen.push([[...changed.keys()], removed]))
    createCardIn(remote, 'c1', { name: 'Ana' }, now)
    Y.applyUpdate(local, Y.encodeStateAsUpdate(remote))
    const before = Y.encodeStateVector(local)
    updateCardIn(remote, 'c1', { role: 'Chair' }, now + 1)
    Y.applyUpdate(local, Y.encodeStateAsUpdate(remote, before))
    deleteCardIn(remote, 'c1')
    Y.applyUpdate(local, Y.encodeStateAsUpdate(remote))
    stop()
    expect(seen).toEqual([[['c1'], []], [['c1'], []], [[], ['c1']]])
    expect(readAllCards(local).size).toBe(0)
  })

  it('a card whose value is not a record is not read', () => {
    const doc = new Y.Doc()
    cardsMap(doc).set('odd', 'text')
    expect(readCardFrom(doc, 'odd')).toBeNull()
    expect(readAllCards(doc).size).toBe(0)
  })
})
