import { isPlaceholderName } from '../../names'
import { entryMap, entryOf, isNumber, isPlainObject, isText, text, type EntryMap, type FieldCodec, withEntry, withoutEntry } from '../codecs'
import type { BoardObject } from '../types'

// To-do lists ("todo"): a heading and one "item:" entry per line, so people can tick at once.

export const TODO_HEADING = 'To-Do'
export const ITEM_PREFIX = 'item:'

export interface TodoItem {
  id: string
  text: string
  done: boolean
  createdAt: number
  checkedBy?: string
}

export function readTodoItem(id: string, value: unknown): TodoItem | null {
  if (!isPlainObject(value) || !isText(value.text)) return null
  const item: TodoItem = {
    id,
    text: value.text,
    done: value.done === true,
    createdAt: isNumber(value.createdAt) ? value.createdAt : 0,
  }
  if (isText(value.checkedBy) && value.checkedBy !== '') item.checkedBy = value.checkedBy
  return item
}

export const todoFields: Record<string, FieldCodec> = {
  heading: text(TODO_HEADING),
  items: entryMap(ITEM_PREFIX, readTodoItem) as FieldCodec,
}

export interface TodoList extends BoardObject {
  type: 'todo'
  heading: string
  items: EntryMap<TodoItem>
}

/** Items in the order they are shown: oldest first, then by id. */
export function sortedItems(list: Pick<TodoList, 'items'>): TodoItem[] {
  return Object.values(list.items).sort((a, b) => a.createdAt - b.createdAt || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0))
}

/** The foot line, or null for an empty list. */
export function todoFoot(list: Pick<TodoList, 'items'>): string | null {
  const items = Object.values(list.items)
  if (items.length === 0) return null
  return `${items.filter((i) => i.done).length} of ${items.length} done`
}

/** A new line; null when the trimmed text is empty. */
export function addItemPatch(list: Pick<TodoList, 'items'>, typed: string, id: string, now: number) {
  const t = typed.trim()
  if (!t) return null
  return { items: withEntry(list.items, id, { id, text: t, done: false, createdAt: now }) }
}

/** Flips a line; a tick by a real name records it, a tick by a placeholder name records nobody. */
export function tickItemPatch(list: Pick<TodoList, 'items'>, itemId: string, userName: string | null | undefined) {
  const item = entryOf(list.items, itemId)
  if (!item) return null
  const done = !item.done
  const next: TodoItem = { id: item.id, text: item.text, done, createdAt: item.createdAt }
  if (done && typeof userName === 'string' && userName.trim() !== '' && !isPlaceholderName(userName)) {
    next.checkedBy = userName
  }
  return { items: withEntry(list.items, itemId, next) }
}

export function removeItemPatch(list: Pick<TodoList, 'items'>, itemId: string) {
  if (!entryOf(list.items, itemId)) return null
  return { items: withoutEntry(list.items, itemId) }
}

/** A heading committed empty becomes the default again. */
export function todoHeadingPatch(committed: string) {
  return { heading: committed.trim() === '' ? TODO_HEADING : committed }
}

/**
 * The list's height follows its contents upward, never downward. One per card on a page: it
 * remembers the height this page wrote, so a card a person made lower is not pushed up again
 * by a measurement within 1 unit of that height.
 */
export class HeightFollower {
  private lastWritten: number | null = null

  /** The height to write for the measured contents, or null. */
  next(currentHeight: number, contentsHeight: number): number | null {
    if (this.lastWritten !== null && currentHeight < this.lastWritten) this.lastWritten = null
    const need = 56 + contentsHeight + 28
    if (!isNumber(need) || need <= currentHeight) return null
    if (this.lastWritten !== null && Math.abs(need - this.lastWritten) <= 1) return null
    this.lastWritten = need
    return need
  }
}
