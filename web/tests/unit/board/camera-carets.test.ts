import { describe, expect, it } from 'vitest'
import { Awareness, applyAwarenessUpdate, encodeAwarenessUpdate } from 'y-protocols/awareness'
import * as Y from 'yjs'
import { caretAwareness, caretNote, remoteCaretNotes } from '~/lib/board/caretAwareness'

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

describe('the notes that hold another person\'s caret', () => {
  function twoPeople() {
    const docA = new Y.Doc()
    const docB = new Y.Doc()
    const a = new Awareness(docA)
    const b = new Awareness(docB)
    const text = new Y.XmlText()
    const p = new Y.XmlElement('paragraph')
    p.insert(0, [text])
    docA.getXmlFragment('note:n1').insert(0, [p])
    docA.getXmlFragment('note:n2')
    docA.getMap('objects').set('n1', new Y.Map())
    text.insert(0, 'Rent strike')
    const sendDoc = () => Y.applyUpdate(docB, Y.encodeStateAsUpdate(docA, Y.encodeStateVector(docB)))
    const sendAwareness = () => applyAwarenessUpdate(b, encodeAwarenessUpdate(a, [a.clientID]), 'remote')
    const caretAt = (type: Y.AbstractType<any>, index: number) => {
      const pos = Y.relativePositionToJSON(Y.createRelativePositionFromTypeIndex(type, index))
      a.setLocalStateField('cursor', { anchor: pos, head: pos })
    }
    return { docA, docB, a, b, text, sendDoc, sendAwareness, caretAt }
  }

  it('follows the caret into, out of and between notes', () => {
    const { docB, a, b, text, sendDoc, sendAwareness, caretAt, docA } = twoPeople()
    sendDoc()
    const notes = remoteCaretNotes(b, docB)
    expect(remoteCaretNotes(b, docB)).toBe(notes)
    expect([...notes.value]).toEqual([])
    caretAt(text, 4)
    sendAwareness()
    expect([...notes.value]).toEqual(['n1'])
    caretAt(docA.getXmlFragment('note:n2'), 0)
    sendAwareness()
    expect([...notes.value]).toEqual(['n2'])
    // a caret outside every note, and none at all
    caretAt(docA.getMap('objects') as never, 0)
    sendAwareness()
    expect([...notes.value]).toEqual([])
    a.setLocalStateField('cursor', null)
    sendAwareness()
    expect([...notes.value]).toEqual([])
    // the person's own caret is not someone else's
    const pos = Y.relativePositionToJSON(Y.createRelativePositionFromTypeIndex(docB.getXmlFragment('note:n1'), 0))
    b.setLocalStateField('cursor', { anchor: pos, head: pos })
    expect([...notes.value]).toEqual([])
    a.destroy()
    b.destroy()
  })

  it('waits for text that has not arrived, then finds its note', () => {
    const { docB, b, text, sendDoc, sendAwareness, caretAt } = twoPeople()
    sendDoc()
    const notes = remoteCaretNotes(b, docB)
    text.insert(11, ' now')
    caretAt(text, 14)
    sendAwareness()
    expect([...notes.value]).toEqual([])
    sendDoc()
    expect([...notes.value]).toEqual(['n1'])
  })

  it.each([
    ['nothing', null],
    ['a number', 3],
    ['a broken position', { type: { client: 'x' } }],
  ])('reads %s as no note', (_name, position) => {
    expect(caretNote(new Y.Doc(), position)).toBeNull()
  })
})
