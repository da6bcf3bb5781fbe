import { describe, expect, it } from 'vitest'
import * as Y from 'yjs'
import { choice, color, entryMap, filePath, flag, number, optionalText, plain, text } from '~/lib/board/codecs'
import { KINDS } from '~/lib/board/registry'
import { readConnection, readObject } from '~/lib/board/record'
import { folderSummary } from '~/lib/board/folderCard'
import { orderObjects } from '~/lib/board/order'
import { searchText } from '~/lib/board/search'
import { makeBoard, putRaw, rawMap } from './fixtures'

describe('field codecs read', () => {
  it.each([
    ['text', text('d'), 'x', 'x'],
    ['text of a number', text('d'), 5, 'd'],
    ['number', number(3), 0, 0],
    ['number of NaN', number(3), Number.NaN, 3],
    ['number of an infinity', number(3), Infinity, 3],
    ['number of text', number(3), '4', 3],
    ['flag', flag(true), false, false],
    ['flag of text', flag(true), 'false', true],
    ['choice', choice(['a', 'b'], 'a'), 'b', 'b'],
    ['choice off the list', choice(['a', 'b'], 'a'), 'c', 'a'],
    ['colour', color('#000000'), '#A1b2C3', '#a1b2c3'],
    ['colour of a name', color('#000000'), 'red', '#000000'],
    ['colour of three digits', color('#000000'), '#abc', '#000000'],
    ['optional text absent', optionalText(), undefined, undefined],
    ['optional text of a number', optionalText(), 1, undefined],
    ['plain with a check', plain<number[]>([], (v) => (Array.isArray(v) ? v.filter((n) => typeof n === 'number') : [])), [1, 'x', 2], [1, 2]],
  ] as const)('%s', (_name, codec, stored, expected) => {
    expect((codec as ReturnType<typeof text>).read(rawMap(stored === undefined ? {} : { k: stored }), 'k')).toEqual(expected)
  })

  it.each([
    [{ filePath: '/media/a' }, '/media/a'],
    [{ filePath: 4, content: '/media/b' }, '/media/b'],
    [{ content: 7 }, ''],
  ])('file path of %j reads %j', (stored, expected) => {
    expect(filePath().read(rawMap(stored), 'filePath')).toBe(expected)
  })

  it('seeds: plain always, optional only when given, file path from content', () => {
    expect(text('d').seed({}, 'k')).toEqual([{ key: 'k', value: 'd' }])
    expect(optionalText().seed({}, 'k')).toEqual([])
    expect(filePath().seed({ content: '/media/c' }, 'filePath')).toEqual([{ key: 'filePath', value: '/media/c' }])
    const m = entryMap('e:', (id, v) => (v && typeof v === 'object' ? { id } : null))
    expect(m.seed({ k: { a: { x: 1 }, b: null } }, 'k')).toEqual([{ key: 'e:a', value: { x: 1, id: 'a' } }])
  })

  it('an entry map patch writes changed and new entries, removed ones as null, equal ones not at all', () => {
    const m = entryMap('e:', (id, v) => (v && typeof v === 'object' && !Array.isArray(v) ? { id, ...(v as object) } : null))
    const old = m.read(rawMap({ 'e:a': { v: 1 }, 'e:b': { v: 2 }, 'e:c': { v: 3 }, 'e:d': null }), 'k')!
    expect(Object.keys(old)).toEqual(['a', 'b', 'c'])
    expect(m.patch('k', old, { a: { id: 'a', v: 1 }, b: { id: 'b', v: 20 }, e: { v: 5, skip: undefined } })).toEqual([
      { key: 'e:b', value: { id: 'b', v: 20 } },
      { key: 'e:e', value: { v: 5, id: 'e' } },
      { key: 'e:c', value: null },
    ])
  })
})

describe('whatever a peer stores reads without breaking the page', () => {
  const nasty: unknown[] = [
    null, true, -1, 0, 1e308, -1e308, Number.NaN, Infinity, '', 'x'.repeat(10_000), '#zzzzzz', [], [1, 'a', null], {},
    { text: {}, done: 'yes', createdAt: Infinity }, new Uint8Array([1, 2, 3]),
  ]
  const keys = [
    'type', 'x', 'y', 'width', 'height', 'content', 'rotation', 'scaleX', 'scaleY', 'zIndex', 'createdAt', 'updatedAt',
    'fontSize', 'fontFamily', 'textColor', 'frameStyle', 'autoResize', 'heading', 'items', 'item:a', 'item:', 'folderId',
    'name', 'color', 'contactId', 'role', 'photoPath',
  ]

  it.each(KINDS.map((k) => k.type))('a %s record with hostile values', (type) => {
    for (const value of nasty) {
      const stored: Record<string, unknown> = { type }
      for (const k of keys.slice(1)) stored[k] = value
      const o = readObject('o', rawMap(stored), 1)
      for (const k of ['x', 'y', 'width', 'height', 'rotation', 'scaleX', 'scaleY', 'zIndex'] as const) expect(Number.isFinite(o[k])).toBe(true)
      expect(typeof o.content).toBe('string')
      expect(Number.isFinite(o.createdAt.getTime())).toBe(true)
      if ('textColor' in o) expect(o.textColor).toMatch(/^#[0-9a-f]{6}$/)
      if ('color' in o) expect(o.color).toMatch(/^#[0-9a-f]{6}$/)
      expect(() => searchText(o, '')).not.toThrow()
      expect(() => folderSummary([o], [], 'x')).not.toThrow()
      expect(() => orderObjects([o], ['o'])).not.toThrow()
      expect(() => readConnection('c', rawMap(stored), 1)).not.toThrow()
    }
  })

  it('nested shared types in a record, and records that are not maps, are read as defaults or skipped', () => {
    const { doc, board } = makeBoard()
    putRaw(doc, 'a', { type: 'todo', heading: new Y.Text('h'), 'item:x': new Y.Map(), x: new Y.Array() })
    doc.getMap('objects').set('b', new Y.Text('not a record'))
    doc.getMap('connections').set('c', 'junk')
    doc.getArray('zOrder').push([new Y.Map(), 'a', 7])
    expect(board.objects.get('a')).toMatchObject({ type: 'todo', heading: 'To-Do', items: {}, x: 0 })
    expect(board.objects.has('b')).toBe(false)
    expect(board.connections.size).toBe(0)
    expect(board.orderedObjects().map((o) => o.id)).toEqual(['a'])
    board.updateObject('a', { heading: 'Fixed' })
    expect(board.objects.get('a')?.heading).toBe('Fixed')
  })
})
