import { describe, expect, it } from 'vitest'
import * as Y from 'yjs'
import { readObject } from '~/lib/board/record'
import { mediaFileName, noteText, searchBoard, SearchIndex, searchText } from '~/lib/board/search'
import { rawMap } from './fixtures'

const obj = (values: Record<string, unknown>) => readObject('o', rawMap(values), 0)

describe('search texts', () => {
  it.each([
    ['text', { type: 'text', heading: ' Rent \n strike ' }, 'body  text', 'Rent strike body text'],
    ['label', { type: 'label', content: 'Bring chairs' }, '', 'Bring chairs'],
    ['folder', { type: 'folder', name: 'Tenants', folderId: 'f1' }, '', 'Tenants f1'],
    ['link', { type: 'folderLink', name: 'Allies', folderId: 'f2', content: 'see' }, '', 'Allies f2 see'],
    ['contact', { type: 'contactCard', name: 'Ana', role: 'Chair' }, '', 'Ana Chair'],
    ['to-do', { type: 'todo', heading: 'Jobs', 'item:a': { text: 'Print' }, 'item:b': null }, '', 'Jobs Print'],
    ['unknown kind as a note', { type: 'zzz', content: 'hidden' }, 'shown', 'shown'],
  ] as const)('%s', (_name, values, body, text) => {
    expect(searchText(obj(values), body)).toBe(text)
  })

  it.each([
    ['/media/folders/f1/images/abc?w=1', 'abc'],
    ['/media/folders/f1/files/my%20notes.pdf', 'my notes.pdf'],
    ['/bad%zz', 'bad%zz'],
    [42, ''],
  ])('the file name of %j is %j', (path, name) => {
    expect(mediaFileName(path)).toBe(name)
  })

  it('a note body is the text of its text nodes joined by blanks', () => {
    const doc = new Y.Doc()
    const f = doc.getXmlFragment('note:n')
    const p1 = new Y.XmlElement('paragraph')
    const t1 = new Y.XmlText('Hello')
    p1.insert(0, [t1])
    const list = new Y.XmlElement('bulletList')
    const li = new Y.XmlElement('listItem')
    const p2 = new Y.XmlElement('paragraph')
    p2.insert(0, [new Y.XmlText('world')])
    li.insert(0, [p2])
    list.insert(0, [li])
    f.insert(0, [p1, list])
    t1.format(0, 5, { bold: {} })
    expect(noteText(f)).toBe('Hello world')
    expect(noteText(null)).toBe('')
  })
})

describe('fuzzy matching', () => {
  const items = [
    { id: 'a', text: 'Rent strike committee' },
    { id: 'b', text: 'Laundromat meeting' },
    { id: 'c', text: 'x' },
  ]
  it.each([
    ['committee', ['a']],
    ['comittee', ['a']],
    ['laundromat', ['b']],
    ['  ', []],
    ['zzzzqqqq', []],
  ])('%j matches %j', (q, expected) => {
    expect([...searchBoard(items, q)]).toEqual(expected)
  })

  it('the index is rebuilt once, 120 ms after the first of a run of changes', () => {
    const pending: [() => void, number][] = []
    let texts = [{ id: 'a', text: 'alpha' }]
    let collected = 0
    const index = new SearchIndex(
      () => {
        collected++
        return texts
      },
      () => {},
      { set: ((fn: () => void, ms: number) => pending.push([fn, ms])) as unknown as typeof setTimeout, clear: (() => {}) as typeof clearTimeout },
    )
    expect([...index.search('alpha')]).toEqual(['a'])
    texts = [{ id: 'b', text: 'bravo' }]
    index.changed()
    index.changed()
    expect(pending.map(([, ms]) => ms)).toEqual([120])
    expect([...index.search('bravo')]).toEqual([])
    pending[0]![0]()
    expect([...index.search('bravo')]).toEqual(['b'])
    expect(collected).toBe(2)
  })
})
