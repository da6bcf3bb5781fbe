import { describe, expect, it } from 'vitest'
import { caseFileShown, linkChoices, linkOpens, MISSING_FROM_CABINET } from '~/lib/board/kinds/caseFile'
import { contactRefreshPatch, contactShown, indexCardAddress } from '~/lib/board/kinds/contactCard'
import {
  bodyGrowPatch,
  foldScalePatch,
  HANDWRITING_FONTS,
  headingRoomPatch,
  labelGrowPatch,
  noteHeaderTint,
  otherFontFamily,
  TYPEWRITER_FONTS,
} from '~/lib/board/kinds/text'
import {
  addItemPatch,
  HeightFollower,
  removeItemPatch,
  sortedItems,
  tickItemPatch,
  todoFoot,
  todoHeadingPatch,
  type TodoItem,
} from '~/lib/board/kinds/todo'
import { folderSummary } from '~/lib/board/folderCard'
import { patchWrites, readConnection, readObject } from '~/lib/board/record'
import { rawMap } from './fixtures'

const item = (id: string, over: Partial<TodoItem> = {}): TodoItem => ({ id, text: id, done: false, createdAt: 1, ...over })
const list = (...items: TodoItem[]) => ({ items: Object.fromEntries(items.map((i) => [i.id, i])) })

describe('to-do lists', () => {
  it.each([
    ['a real name is recorded', item('a'), 'Ana', { id: 'a', text: 'a', done: true, createdAt: 1, checkedBy: 'Ana' }],
    ['a placeholder name records nobody', item('a'), 'User_x1y2', { id: 'a', text: 'a', done: true, createdAt: 1 }],
    ['no name records nobody', item('a'), null, { id: 'a', text: 'a', done: true, createdAt: 1 }],
    ['unticking removes who ticked', item('a', { done: true, checkedBy: 'Bo' }), 'Ana', { id: 'a', text: 'a', done: false, createdAt: 1 }],
  ] as const)('ticking: %s', (_name, before, name, after) => {
    expect(tickItemPatch(list(before), 'a', name)?.items.a).toEqual(after)
  })

  it('ticking writes only that item', () => {
    const todo = readObject('t', rawMap({ type: 'todo', 'item:a': item('a'), 'item:b': item('b') }), 0)
    const writes = patchWrites(todo, tickItemPatch(todo as never, 'b', 'Ana')!, 9)
    expect(writes.map((w) => w.key)).toEqual(['item:b', 'updatedAt'])
    expect(tickItemPatch(todo as never, 'zz', 'Ana')).toBeNull()
  })

  it('adding trims and refuses blanks; removing leaves the others', () => {
    expect(addItemPatch(list(), '   ', 'n', 5)).toBeNull()
    expect(addItemPatch(list(item('a')), '  Flyers ', 'n', 5)?.items).toEqual({ a: item('a'), n: { id: 'n', text: 'Flyers', done: false, createdAt: 5 } })
    expect(removeItemPatch(list(item('a'), item('b')), 'a')?.items).toEqual({ b: item('b') })
    expect(removeItemPatch(list(), 'a')).toBeNull()
  })

  it('an emptied heading becomes To-Do; other headings are kept as typed', () => {
    expect(todoHeadingPatch('')).toEqual({ heading: 'To-Do' })
    expect(todoHeadingPatch('   ')).toEqual({ heading: 'To-Do' })
    expect(todoHeadingPatch(' Chores ')).toEqual({ heading: ' Chores ' })
    const todo = readObject('t', rawMap({ type: 'todo' }), 0)
    expect(patchWrites(todo, todoHeadingPatch(''), 1)).toEqual([])
  })

  it('items show by createdAt then id; the foot counts the done ones', () => {
    const l = list(item('b', { createdAt: 2 }), item('c', { createdAt: 1, done: true }), item('a', { createdAt: 2 }))
    expect(sortedItems(l).map((i) => i.id)).toEqual(['c', 'a', 'b'])
    expect(todoFoot(l)).toBe('1 of 3 done')
    expect(todoFoot(list())).toBeNull()
  })

  it('the height follows the contents upward, never downward, and not back up to its own last write', () => {
    const f = new HeightFollower()
    expect(f.next(220, 100)).toBeNull()
    expect(f.next(220, 200)).toBe(284)
    expect(f.next(284, 200.5)).toBeNull()
    expect(f.next(284, 180)).toBeNull()
    // made lower by a person: the same need is written again
    expect(f.next(200, 200.5)).toBe(284.5)
    expect(f.next(284.5, 240)).toBe(324)
  })
})

describe('text notes and labels', () => {
  it.each([
    [{ width: 200, height: 150, scaleX: 2, scaleY: 1 }, { width: 400, height: 150, scaleX: 1, scaleY: 1 }],
    [{ width: 200, height: 150, scaleX: 1.0005, scaleY: 0.9995 }, null],
    [{ width: 200, height: 100, scaleX: 1, scaleY: 1.5 }, { width: 200, height: 150, scaleX: 1, scaleY: 1 }],
  ])('opening the editor of %j folds the scale: %j', (note, patch) => {
    expect(foldScalePatch(note)).toEqual(patch)
  })

  it('growing rules', () => {
    expect(bodyGrowPatch({ height: 150, autoResize: true }, 30)).toEqual({ height: 184 })
    expect(bodyGrowPatch({ height: 150, autoResize: false }, 30)).toBeNull()
    expect(bodyGrowPatch({ height: 150, autoResize: true }, 0)).toBeNull()
    expect(headingRoomPatch({ height: 150 }, 40)).toEqual({ height: 172 })
    expect(headingRoomPatch({ height: 200 }, 40)).toBeNull()
    expect(labelGrowPatch({ height: 80 }, 70)).toEqual({ height: 94 })
    expect(labelGrowPatch({ height: 80 }, 50)).toBeNull()
  })

  it('the header tint comes from the id', () => {
    expect(noteHeaderTint('3f2c1a9e-0000-4000-8000-000000000001')).toBe('hsla(124, 12%, 65%, 0.7)')
    expect(otherFontFamily(HANDWRITING_FONTS)).toBe(TYPEWRITER_FONTS)
    expect(otherFontFamily(TYPEWRITER_FONTS)).toBe(HANDWRITING_FONTS)
  })
})

describe('folder and link cards', () => {
  const listed = [{ id: 'f1', name: 'Tenants', color: '#112233' }, { id: 'f2', name: 'Old', color: '#445566', archived: true }]

  it.each([
    ['the list holds it', { folderId: 'f1', name: 'Stale', color: '#000000' }, listed, { name: 'Tenants', color: '#112233', missing: false }],
    ['the list lacks it', { folderId: 'gone', name: 'Stale', color: '#000000' }, listed, { name: 'Stale', color: '#000000', missing: true }],
    ['not loaded yet', { folderId: 'gone', name: '', color: '#c8d4c0' }, null, { name: 'Untitled', color: '#c8d4c0', missing: false }],
  ] as const)('shown when %s', (_name, c, l, shown) => {
    expect(caseFileShown(c, l)).toEqual(shown)
  })

  it('an archived case file still opens; a deleted one does not, once the list loaded', () => {
    expect(linkOpens({ folderId: 'f2', name: '', color: '' }, listed)).toBe(true)
    expect(linkOpens({ folderId: 'x', name: '', color: '' }, listed)).toBe(false)
    expect(linkOpens({ folderId: 'x', name: '', color: '' }, null)).toBe(true)
    expect(MISSING_FROM_CABINET).toBe('missing from the cabinet')
    expect(linkChoices(listed, 'f1')).toEqual([])
    expect(linkChoices(listed, 'f9').map((f) => f.id)).toEqual(['f1'])
  })

  const obj = (id: string, type: string, updatedAt = 0) => readObject(id, rawMap({ type, updatedAt }), 0)
  const thread = (id: string) => readConnection(id, rawMap({}), 0)

  it.each([
    ['an empty board', [obj('folder-f1', 'folder', 99)], [], { counts: 'empty folder', threads: null, lastTouched: null }],
    [
      'counts in registry order, singular and plural',
      [obj('folder-f1', 'folder', 99), obj('a', 'todo', 5), obj('b', 'text', 7), obj('c', 'text', 3), obj('d', 'contactCard', 1), obj('e', 'nonsense', 2)],
      [thread('t')],
      { counts: '3 notes · 1 list · 1 person', threads: '1 thread', lastTouched: 7 },
    ],
    ['threads', [obj('folder-f1', 'folder')], [thread('t1'), thread('t2')], { counts: 'empty folder', threads: '2 threads', lastTouched: null }],
  ] as const)('the summary of %s', (_name, objects, connections, summary) => {
    expect(folderSummary(objects, connections, 'folder-f1')).toEqual(summary)
  })
})

describe('contact cards', () => {
  const stored = { name: 'Ana', role: 'Chair', photoPath: '/media/index/images/p1' }
  it.each([
    ['a rename', { id: 'c', name: 'Ana Lima', role: 'Chair', photoPath: '/media/index/images/p1' }, { name: 'Ana Lima' }],
    ['all three', { id: 'c', name: 'B', role: 'R', photoPath: '' }, { name: 'B', role: 'R', photoPath: '' }],
    ['nothing changed', { id: 'c', ...stored }, null],
    ['a deleted index card', null, null],
  ] as const)('%s', (_name, indexCard, patch) => {
    expect(contactRefreshPatch(stored, indexCard)).toEqual(patch)
  })

  it('shows the index card while the index is synced and holds it, else the stored values', () => {
    const fresh = { id: 'c', name: 'Ana Lima', role: 'Chair', photoPath: '' }
    expect(contactShown(stored, fresh, true)).toEqual({ name: 'Ana Lima', role: 'Chair', photoPath: '' })
    expect(contactShown(stored, fresh, false)).toEqual(stored)
    expect(contactShown(stored, null, true)).toEqual(stored)
  })

  it('opens the index page at its card', () => {
    expect(indexCardAddress('a b')).toBe('/cards?card=a%20b')
  })
})
