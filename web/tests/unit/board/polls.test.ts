import { describe, expect, it } from 'vitest'
import * as Y from 'yjs'
import { BoardDoc } from '~/lib/board/boardDoc'
import {
  canStartPoll,
  canSubmitVote,
  cleanSelection,
  inEditing,
  pickOption,
  pollHeadingPatch,
  pollResults,
  readVotes,
  startPollPatch,
  voteButtonText,
  votePatch,
  votesSoFar,
  withdrawPatch,
  type Poll,
} from '~/lib/board/kinds/poll'
import { patchWrites, readObject, seedObject } from '~/lib/board/record'
import { rawMap } from './fixtures'

const poll = (values: Record<string, unknown>) =>
  readObject('p', rawMap({ type: 'poll', options: ['a', 'b', 'c'], ...values }), 0) as Poll

describe('reading votes', () => {
  it.each([
    ['a selection keeps whole numbers in range, once, in first order', [2, 2, 7, 1.5, 0], [2, 0]],
    ['negative numbers and texts are dropped', [-1, '1', 1, null, true], [1]],
    ['a value that is not a list selects nothing', 'x', []],
  ] as const)('%s', (_name, stored, expected) => {
    expect(cleanSelection(stored, 3)).toEqual(expected)
  })

  it.each([
    [
      'a "vote:" key replaces the older vote of the same voter',
      { votes: { k: { clientId: 'x', selectedOptions: [0] } }, 'vote:x': { clientId: 'x', selectedOptions: [1] } },
      { x: [1] },
    ],
    ['a "vote:" key holding null withdraws the older vote', { votes: [{ clientId: 'x', selectedOptions: [0] }], 'vote:x': null }, {}],
    ['a "vote:" key with an empty cleaned selection withdraws', { votes: [{ clientId: 'x', selectedOptions: [0] }], 'vote:x': { selectedOptions: [9] } }, {}],
    [
      'older votes as a list and as an object both read',
      { votes: [{ clientId: 'x', selectedOptions: [0] }, { clientId: 'y', selectedOptions: [2, 1] }] },
      { x: [0], y: [2, 1] },
    ],
    [
      'older entries without a usable clientId or selection are skipped',
      { votes: { a: { selectedOptions: [0] }, b: { clientId: '', selectedOptions: [0] }, c: { clientId: 7, selectedOptions: [0] }, d: { clientId: 'z', selectedOptions: [] }, e: 'junk' } },
      {},
    ],
    ['the voter id is the key, whatever clientId the entry claims', { 'vote:x': { clientId: 'y', selectedOptions: [0] } }, { x: [0] }],
    ['an empty voter id is skipped', { 'vote:': { clientId: '', selectedOptions: [0] } }, {}],
    ['selections are cleaned against the options', { 'vote:x': { selectedOptions: [3, 0] } }, { x: [0] }],
    ['"__proto__" is an ordinary voter', { 'vote:__proto__': { selectedOptions: [1] } }, { ['__proto__']: [1] }],
  ])('%s', (_name, values, expected) => {
    const votes = readVotes(rawMap({ options: ['a', 'b', 'c'], ...values }), 3)
    const shown = Object.fromEntries(Object.entries(votes).map(([k, v]) => [k, v.selectedOptions]))
    expect(shown).toEqual(Object.fromEntries(Object.entries(expected)))
    for (const [k, v] of Object.entries(votes)) expect(v.clientId).toBe(k)
    expect(Object.getPrototypeOf(votes)).toBe(Object.prototype)
  })

  it('a poll reads its defaults, drops options that are not text, and seeds an empty older votes object', () => {
    const p = readObject('p', rawMap({ type: 'poll', options: ['a', 3, 'b', null] }), 0) as Poll
    expect(p).toMatchObject({ heading: 'New Poll', options: ['a', 'b'], mode: 'single', votes: {} })
    const seeded = seedObject({ type: 'poll' }, 0, 5)
    expect(seeded.filter((w) => ['heading', 'options', 'mode', 'votes'].includes(w.key))).toEqual([
      { key: 'heading', value: 'New Poll' },
      { key: 'options', value: [] },
      { key: 'mode', value: 'single' },
      { key: 'votes', value: {} },
    ])
  })
})

describe('writing votes', () => {
  it.each([
    ['the same options in the same order write nothing', [0, 2], []],
    ['the same options in another order write the key again', [2, 0], ['vote:me']],
    ['other options write the key', [1], ['vote:me']],
  ] as const)('%s', (_name, picked, keys) => {
    const p = poll({ mode: 'multi', 'vote:me': { clientId: 'me', selectedOptions: [0, 2] }, 'vote:you': { clientId: 'you', selectedOptions: [1] } })
    const writes = patchWrites(p, votePatch(p, 'me', picked)!, 9)
    expect(writes.map((w) => w.key)).toEqual(keys.length ? [...keys, 'updatedAt'] : [])
    if (keys.length) expect(writes[0]!.value).toEqual({ clientId: 'me', selectedOptions: [...picked] })
  })

  it('withdrawing writes only that voter, with null; an older vote is withdrawn under a "vote:" key', () => {
    const p = poll({ votes: [{ clientId: 'old', selectedOptions: [0] }], 'vote:you': { clientId: 'you', selectedOptions: [1] } })
    expect(patchWrites(p, withdrawPatch(p, 'old')!, 9)).toEqual([
      { key: 'vote:old', value: null },
      { key: 'updatedAt', value: 9 },
    ])
    expect(withdrawPatch(p, 'nobody')).toBeNull()
  })

  it('the older votes key is never written after creation', () => {
    const p = poll({ votes: [{ clientId: 'old', selectedOptions: [0] }] })
    const writes = patchWrites(p, votePatch(p, 'me', [1])!, 9)
    expect(writes.map((w) => w.key)).toEqual(['vote:me', 'updatedAt'])
  })

  it.each([
    ['no voter id', ''],
    ['the shared anonymous id', 'anonymous'],
  ])('a vote with %s writes nothing', (_name, voter) => {
    const p = poll({})
    expect(votePatch(p, voter, [0])).toBeNull()
  })

  it('an empty or out-of-range choice is no vote', () => {
    expect(votePatch(poll({}), 'me', [])).toBeNull()
    expect(votePatch(poll({}), 'me', [5])).toBeNull()
  })

  it.each([
    ['options', ['x', 'y']],
    ['mode', 'multi'],
  ])('with one vote cast, a patch of %s writes nothing', (key, value) => {
    const fresh = poll({})
    expect(patchWrites(fresh, { [key]: value }, 9).map((w) => w.key)).toEqual([key, 'updatedAt'])
    const voted = poll({ 'vote:me': { selectedOptions: [0] } })
    expect(patchWrites(voted, { [key]: value }, 9)).toEqual([])
    expect(patchWrites(voted, { heading: 'Q' }, 9).map((w) => w.key)).toEqual(['heading', 'updatedAt'])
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

describe('two people voting at once', () => {
  it('both votes count, and one re-voting overwrites only their own key', () => {
    const { a, b, deliver } = pair()
    a.createObject({ type: 'poll', id: 'p', options: ['Tea', 'Coffee'] })
    deliver()
    const pa = a.objects.get('p') as Poll
    const pb = b.objects.get('p') as Poll
    a.updateObject('p', votePatch(pa, 'ana', [0])!)
    b.updateObject('p', votePatch(pb, 'bo', [1])!)
    deliver()
    for (const side of [a, b]) {
      const p = side.objects.get('p') as Poll
      expect(pollResults(p, 'ana')).toEqual({
        total: 2,
        options: [
          { option: 'Tea', count: 1, percent: 50, mine: true },
          { option: 'Coffee', count: 1, percent: 50, mine: false },
        ],
      })
    }
    const again = b.objects.get('p') as Poll
    b.updateObject('p', votePatch(again, 'bo', [0])!)
    deliver()
    expect(readVotes(new Map((a.doc.getMap('objects').get('p') as Y.Map<unknown>).entries()), 2)).toEqual({
      ana: { clientId: 'ana', selectedOptions: [0] },
      bo: { clientId: 'bo', selectedOptions: [0] },
    })
  })
})

describe('the voting and editing stages', () => {
  it.each([
    ['single replaces', [0], 1, 'single', [1]],
    ['multi adds', [0], 2, 'multi', [0, 2]],
    ['multi removes', [0, 2], 0, 'multi', [2]],
  ] as const)('picking: %s', (_name, current, index, mode, expected) => {
    expect(pickOption(current, index, mode)).toEqual(expected)
  })

  it('the vote button is offered for a new choice that differs as a set from the stored vote', () => {
    const p = poll({ mode: 'multi', 'vote:me': { selectedOptions: [0, 2] } })
    expect(canSubmitVote(p, 'me', [2, 0])).toBe(false)
    expect(canSubmitVote(p, 'me', [2])).toBe(true)
    expect(canSubmitVote(p, 'me', [])).toBe(false)
    expect(canSubmitVote(p, 'other', [0])).toBe(true)
    expect(voteButtonText(p, 'me')).toBe('Update Vote')
    expect(voteButtonText(p, 'other')).toBe('Vote')
  })

  it.each([
    [0, '0 votes so far'],
    [1, '1 vote so far'],
    [2, '2 votes so far'],
  ])('%i votes read %j', (n, textShown) => {
    expect(votesSoFar(n)).toBe(textShown)
  })

  it('results round the percentage and read 0 without votes', () => {
    const p = poll({ mode: 'multi', 'vote:a': { selectedOptions: [0] }, 'vote:b': { selectedOptions: [0, 1] }, 'vote:c': { selectedOptions: [2] } })
    expect(pollResults(p, 'b').options.map((o) => [o.count, o.percent, o.mine])).toEqual([
      [2, 67, true],
      [1, 33, true],
      [1, 33, false],
    ])
    expect(pollResults(poll({}), null).options.map((o) => o.percent)).toEqual([0, 0, 0])
  })

  it('starting needs two options that are not blank and writes them as typed, in order', () => {
    expect(canStartPoll(['Tea', '  '])).toBe(false)
    expect(startPollPatch(['Tea', '  '])).toBeNull()
    expect(startPollPatch([' Tea', '', 'Coffee '])).toEqual({ options: [' Tea', 'Coffee '] })
    expect(inEditing(poll({ options: ['one'] }))).toBe(true)
    expect(inEditing(poll({}))).toBe(false)
  })

  it('an emptied heading becomes New Poll', () => {
    expect(pollHeadingPatch('  ')).toEqual({ heading: 'New Poll' })
    expect(pollHeadingPatch('Lunch?')).toEqual({ heading: 'Lunch?' })
  })
})
