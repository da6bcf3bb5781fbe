import { describe, expect, it } from 'vitest'
import * as Y from 'yjs'
import { entryMap } from '~/lib/board/codecs'
import { type TodoItem, addItemPatch, removeItemPatch, tickItemPatch } from '~/lib/board/kinds/todo'
import { type Claim, type Slot, claimPatch, signupPostPatch, signupFormFrom, strikePatch } from '~/lib/board/kinds/signup'
import { type Poll, votePatch, withdrawPatch } from '~/lib/board/kinds/poll'
import { type MapPin, addPinPatch, recolorPinPatch } from '~/lib/board/kinds/mediaCards'
import { makeBoard, putRaw, rawMap } from './fixtures'

// Entry ids come from whoever wrote the document; these are the ones a plain object would
// take for its own members.
const HOSTILE = ['__proto__', 'constructor', 'toString', 'hasOwnProperty'] as const

const own = (o: object) => Object.getOwnPropertyNames(o).sort()

describe('entry ids that name object members read and write as ordinary entries', () => {
  it('an entry map reads them as entries, and a patch writes, keeps and removes them', () => {
    const m = entryMap('e:', (id, v) => (v && typeof v === 'object' && !Array.isArray(v) ? { id, ...(v as object) } : null))
    const stored = Object.fromEntries(HOSTILE.map((id) => [`e:${id}`, { v: 1 }]))
    const read = m.read(rawMap(stored), 'k')!
    expect(own(read)).toEqual([...HOSTILE].sort())
    for (const id of HOSTILE) expect(Object.getOwnPropertyDescriptor(read, id)?.value).toEqual({ id, v: 1 })
    expect(m.patch('k', read, read)).toEqual([])

    // a patch built as a plain object, the hostile ids given as own keys
    const next: Record<string, unknown> = {}
    Object.defineProperty(next, '__proto__', { value: { v: 2 }, enumerable: true, writable: true, configurable: true })
    next.constructor = { v: 1 }
    const writes = m.patch('k', read, next)
    expect(writes).toHaveLength(3)
    expect(writes).toContainEqual({ key: 'e:toString', value: null })
    expect(writes).toContainEqual({ key: 'e:hasOwnProperty', value: null })
    const proto = writes.find((w) => w.key === 'e:__proto__')!
    expect(own(proto.value as object)).toEqual(['id', 'v'])
    expect(proto.value).toEqual({ id: '__proto__', v: 2 })

    // nothing read yet: an empty patch writes nothing, whatever an empty object inherits
    expect(m.patch('k', undefined, {})).toEqual([])
    expect(m.seed({ k: next }, 'k')).toHaveLength(2)
  })

  it('an entry whose own keys name object members is written as stored, never through the prototype', () => {
    const m = entryMap('e:', (id) => ({ id }))
    const entry = JSON.parse('{"__proto__": {"polluted": true}, "text": "x"}') as Record<string, unknown>
    const [write] = m.patch('k', undefined, { a: entry })
    expect(own(write!.value as object)).toEqual(['__proto__', 'id', 'text'])
    expect((write!.value as { polluted?: unknown }).polluted).toBeUndefined()
  })

  it.each(HOSTILE)('a to-do line with id %s ticks, is removed and a new one added beside it', (id) => {
    const { doc, board } = makeBoard()
    putRaw(doc, 'a', { type: 'todo', [`item:${id}`]: { text: 'hostile', createdAt: 1 }, 'item:plain': { text: 'plain', createdAt: 2 } })
    const items = () => board.objects.get('a')!.items as Record<string, TodoItem>
    expect(own(items())).toEqual([id, 'plain'].sort())

    board.updateObject('a', tickItemPatch({ items: items() }, id, 'Ana')!)
    expect(Object.getOwnPropertyDescriptor(items(), id)?.value).toMatchObject({ id, done: true, checkedBy: 'Ana' })
    expect(doc.getMap('objects').get('a')).toBeInstanceOf(Y.Map)

    board.updateObject('a', removeItemPatch({ items: items() }, id)!)
    expect(own(items())).toEqual(['plain'])
    expect(removeItemPatch({ items: items() }, id)).toBeNull()
    expect(tickItemPatch({ items: items() }, id, 'Ana')).toBeNull()

    board.updateObject('a', addItemPatch({ items: items() }, 'again', id, 5)!)
    expect(own(items())).toEqual([id, 'plain'].sort())
    expect(Object.getOwnPropertyDescriptor(items(), id)?.value).toMatchObject({ text: 'again', done: false })
  })

  it.each(HOSTILE)('a voter with id %s votes, reads and withdraws', (voter) => {
    const { doc, board } = makeBoard()
    putRaw(doc, 'p', { type: 'poll', options: ['a', 'b'], [`vote:${voter}`]: { selectedOptions: [1] } })
    const poll = () => board.objects.get('p') as Poll
    expect(own(poll().votes)).toEqual([voter])
    expect(Object.getOwnPropertyDescriptor(poll().votes, voter)?.value).toEqual({ clientId: voter, selectedOptions: [1] })

    board.updateObject('p', votePatch(poll(), voter, [0])!)
    expect(Object.getOwnPropertyDescriptor(poll().votes, voter)?.value).toEqual({ clientId: voter, selectedOptions: [0] })
    board.updateObject('p', withdrawPatch(poll(), voter)!)
    expect(own(poll().votes)).toEqual([])
    expect(withdrawPatch(poll(), voter)).toBeNull()
  })

  it.each(HOSTILE)('a sign-up slot and claim with id %s are kept, posted, claimed and struck', (id) => {
    const { doc, board } = makeBoard()
    putRaw(doc, 's', {
      type: 'signup',
      [`slot:${id}`]: { label: 'Door', places: 2, createdAt: 1 },
      [`claim:${id}`]: { slotId: id, name: 'Ana', at: 1 },
    })
    const sheet = () => board.objects.get('s') as unknown as { heading: string; slots: Record<string, Slot>; claims: Record<string, Claim> }
    expect(own(sheet().slots)).toEqual([id])
    expect(own(sheet().claims)).toEqual([id])

    const form = signupFormFrom(sheet(), () => 'new')
    const edited = { ...form, rows: form.rows.map((r) => ({ ...r, label: 'Gate' })) }
    board.updateObject('s', signupPostPatch(form, edited, sheet(), 10))
    expect(Object.getOwnPropertyDescriptor(sheet().slots, id)?.value).toMatchObject({ label: 'Gate', places: 2 })

    const claimed = claimPatch(sheet(), id, 'Bo', { userId: 'u' }, [], 'c2', 11)
    expect(claimed).toHaveProperty('patch')
    board.updateObject('s', (claimed as { patch: object }).patch)
    expect(own(sheet().claims)).toEqual([id, 'c2'].sort())

    board.updateObject('s', strikePatch(sheet(), id)!)
    expect(own(sheet().claims)).toEqual(['c2'])
    expect(strikePatch(sheet(), id)).toBeNull()
  })

  it.each(HOSTILE)('a map pin with id %s is recoloured and a new one added', (id) => {
    const { doc, board } = makeBoard()
    putRaw(doc, 'm', { type: 'pinMap', [`pin:${id}`]: { x: 0.5, y: 0.5, color: '#112233', createdAt: 1 } })
    const pins = () => (board.objects.get('m')!.pins ?? {}) as Record<string, MapPin>
    expect(own(pins())).toEqual([id])
    board.updateObject('m', recolorPinPatch({ pins: pins() }, id, '#AABBCC')!)
    expect(Object.getOwnPropertyDescriptor(pins(), id)?.value).toMatchObject({ color: '#aabbcc' })
    expect(recolorPinPatch({ pins: pins() }, 'missing', '#aabbcc')).toBeNull()
    board.updateObject('m', addPinPatch({ pins: pins() }, { x: 0, y: 0 }, '#112233', 'p2', 2))
    expect(own(pins())).toEqual([id, 'p2'].sort())
  })
})
