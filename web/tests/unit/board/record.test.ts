import { describe, expect, it } from 'vitest'
import { HANDWRITING_FONTS, TYPEWRITER_FONTS } from '~/lib/board/kinds/text'
import { patchWrites, readConnection, readObject, seedObject } from '~/lib/board/record'
import { rawMap } from './fixtures'

const NOW = 5000

describe('reading an object record', () => {
  it.each([
    ['unknown kind reads as a text note', { type: 'hologram', width: 10 }, { type: 'text', width: 10, height: 150, fontSize: 19 }],
    ['no type reads as a text note', {}, { type: 'text', width: 200, height: 150 }],
    ['missing width takes the box', { type: 'todo', height: 300 }, { width: 260, height: 300, heading: 'To-Do', items: {} }],
    ['contact card is fixed size', { type: 'contactCard', width: 400, height: 400 }, { width: 150, height: 176 }],
    ['wrong types read as defaults', { type: 'label', x: '7', y: null, rotation: 'a', scaleX: true, content: 3 }, { x: 0, y: 0, rotation: 0, scaleX: 1, content: '' }],
    ['NaN and infinities read as defaults', { type: 'text', x: Number.NaN, y: Infinity, width: -Infinity }, { x: 0, y: 0, width: 200 }],
    ['stored 14 reads as 19', { type: 'text', fontSize: 14 }, { fontSize: 19 }],
    ['other font sizes are kept', { type: 'text', fontSize: 30 }, { fontSize: 30 }],
    ['older family on a note reads as handwriting', { type: 'text', fontFamily: 'Inter, system-ui, sans-serif' }, { fontFamily: HANDWRITING_FONTS }],
    ['older family on a label reads as typewriter', { type: 'label', fontFamily: 'Inter, system-ui, sans-serif' }, { fontFamily: TYPEWRITER_FONTS, fontSize: 26 }],
    ['a chosen family is kept', { type: 'text', fontFamily: TYPEWRITER_FONTS }, { fontFamily: TYPEWRITER_FONTS }],
    ['an unknown frame style reads as sticky', { type: 'text', frameStyle: 'neon' }, { frameStyle: 'sticky' }],
    ['a colour that is not #rrggbb reads as the default', { type: 'text', textColor: 'red; background: url(x)' }, { textColor: '#1f2937' }],
    ['a folder colour reads in lower case', { type: 'folder', color: '#AABBCC', name: 7 }, { color: '#aabbcc', name: '', folderId: '' }],
    ['autoResize only as a boolean', { type: 'text', autoResize: 'no' }, { autoResize: true }],
  ] as const)('%s', (_name, stored, expected) => {
    expect(readObject('a', rawMap(stored), NOW)).toMatchObject(expected)
  })

  it('reads times as dates, the reader\'s time when missing', () => {
    const o = readObject('a', rawMap({ type: 'text', createdAt: 10, updatedAt: 'x' }), NOW)
    expect(o.createdAt).toEqual(new Date(10))
    expect(o.updatedAt).toEqual(new Date(NOW))
  })

  it('a heading is absent unless stored as text', () => {
    expect('heading' in readObject('a', rawMap({ type: 'text', heading: 5 }), NOW)).toBe(false)
    expect(readObject('a', rawMap({ type: 'text', heading: '' }), NOW).heading).toBe('')
  })

  it('to-do items: text required, done only when true, checkedBy only when non-empty, removed entries absent', () => {
    const o = readObject(
      'a',
      rawMap({
        type: 'todo',
        'item:1': { text: 'Call', done: true, createdAt: 3, checkedBy: 'Ana' },
        'item:2': { text: 42 },
        'item:3': { text: 'Print', done: 'yes', createdAt: 'soon', checkedBy: '' },
        'item:4': null,
        'item:': { text: 'no id' },
        'other:5': { text: 'not an item' },
      }),
      NOW,
    )
    expect(o.items).toEqual({
      '1': { id: '1', text: 'Call', done: true, createdAt: 3, checkedBy: 'Ana' },
      '3': { id: '3', text: 'Print', done: false, createdAt: 0 },
    })
  })
})

describe('seeding a new record', () => {
  it('writes type, the common keys and the fields in order', () => {
    const writes = seedObject({ type: 'label', x: 40, content: 'Rent strike' }, 3, NOW)
    expect(writes.map((w) => w.key)).toEqual([
      'type', 'x', 'y', 'width', 'height', 'content', 'rotation', 'scaleX', 'scaleY', 'zIndex', 'createdAt', 'updatedAt',
      'fontSize', 'fontFamily', 'textColor',
    ])
    expect(Object.fromEntries(writes.map((w) => [w.key, w.value]))).toMatchObject({
      type: 'label', x: 40, y: 0, width: 320, height: 80, content: 'Rent strike', zIndex: 3, createdAt: NOW, fontSize: 26,
    })
  })

  it('an unknown kind is created as a text note; an optional heading only when given', () => {
    const keys = seedObject({ type: 'nope' }, 0, NOW).map((w) => w.key)
    expect(keys[0]).toBe('type')
    expect(keys).not.toContain('heading')
    expect(seedObject({ type: 'text', heading: 'H' }, 0, NOW).find((w) => w.key === 'heading')?.value).toBe('H')
  })

  it('takes date values as milliseconds and picks only the declared fields of the input', () => {
    const writes = Object.fromEntries(
      seedObject({ type: 'contactCard', createdAt: new Date(77), contactId: 'c1', name: 'Ana', role: 'Chair', photoPath: '', folderId: 'x' }, 0, NOW).map((w) => [w.key, w.value]),
    )
    expect(writes.createdAt).toBe(77)
    expect(writes.contactId).toBe('c1')
    expect(writes).not.toHaveProperty('folderId')
  })
})

describe('the patch list', () => {
  const note = readObject('n', rawMap({ type: 'text', x: 20, y: 40, fontSize: 14, createdAt: 1, updatedAt: 2 }), NOW)
  const doc = readObject('d', rawMap({ type: 'document', fileName: 'a.pdf' }), NOW)

  it.each([
    ['an unchanged x writes nothing', note, { x: 20 }, []],
    ['createdAt and type are never patched', note, { createdAt: 9, type: 'label', id: 'z' }, []],
    ['undeclared keys are dropped', note, { folderId: 'f', bogus: 1 }, []],
    ['undefined values are left out', note, { x: undefined }, []],
    ['a read default counts as the value', note, { fontSize: 19, frameStyle: 'sticky' }, []],
    ['a change writes the key then updatedAt', note, { y: 60 }, [['y', 60], ['updatedAt', NOW]]],
    ['a date value is written as milliseconds', note, { x: new Date(33) }, [['x', 33], ['updatedAt', NOW]]],
    ['read-only keys of a document are dropped', doc, { fileName: 'b.pdf' }, []],
    ['values of the wrong type are dropped', note, { x: Number.NaN, y: '4', content: 5, fontSize: 'big', frameStyle: 'neon', textColor: 'red', autoResize: 1 }, []],
    ['a colour is written as given', note, { textColor: '#ABCDEF' }, [['textColor', '#ABCDEF'], ['updatedAt', NOW]]],
  ] as const)('%s', (_name, current, patch, expected) => {
    expect(patchWrites(current, patch as Record<string, unknown>, NOW).map((w) => [w.key, w.value])).toEqual(expected)
  })

  it('an entry map writes only the changed entry, a removal as null', () => {
    const list = readObject('t', rawMap({ type: 'todo', 'item:a': { text: 'A', done: false, createdAt: 1 }, 'item:b': { text: 'B', done: false, createdAt: 2 } }), NOW)
    const items = list.items as Record<string, Record<string, unknown>>
    const writes = patchWrites(list, { items: { a: items.a, c: { text: 'C', done: false, createdAt: 3 } } }, NOW)
    expect(writes).toEqual([
      { key: 'item:c', value: { id: 'c', text: 'C', done: false, createdAt: 3 } },
      { key: 'item:b', value: null },
      { key: 'updatedAt', value: NOW },
    ])
    expect(patchWrites(list, { items: { ...items } }, NOW)).toEqual([])
  })
})

describe('reading a connection record', () => {
  it.each([
    [{}, { sourceObjectId: '', sourcePinId: '', targetObjectId: '', targetPinId: '', style: 'red' }],
    [{ style: 'twine', sourceObjectId: 'a', targetPinId: 7 }, { style: 'twine', sourceObjectId: 'a', targetPinId: '' }],
    [{ style: 'neon' }, { style: 'red' }],
  ])('%j', (stored, expected) => {
    expect(readConnection('c', rawMap(stored), NOW)).toMatchObject({ id: 'c', ...expected, createdAt: new Date(NOW) })
  })
})
