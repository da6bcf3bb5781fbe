import { describe, expect, it } from 'vitest'
import { Awareness } from 'y-protocols/awareness'
import * as Y from 'yjs'
import { caretAwareness } from '~/lib/board/caretAwareness'

describe('the carets see only caret and name changes', () => {
  it('passes cursor and user changes, drops pointer and view changes', () => {
    const a = new Awareness(new Y.Doc())
    const seen = caretAwareness(a)
    expect(caretAwareness(a)).toBe(seen)
    const events: string[] = []
    seen.on('change', () => events.push('change'))
    seen.on('update', () => events.push('update'))
    a.setLocalStateField('user', { id: 'u', name: 'Ana', color: '#2563eb' })
    expect(events).toEqual(['change', 'update'])
    events.length = 0
    a.setLocalStateField('pointer', { x: 1, y: 2 })
    a.setLocalStateField('view', { x: 1, y: 2, zoom: 1 })
    a.setLocalStateField('user', { id: 'u', name: 'Ana', color: '#2563eb' })
    expect(events).toEqual([])
    a.setLocalStateField('cursor', { anchor: 1, head: 1 })
    expect(events).toEqual(['change', 'update'])
    expect(seen.clientID).toBe(a.clientID)
    expect(seen.getStates()).toBe(a.getStates())
    a.destroy()
  })
})
