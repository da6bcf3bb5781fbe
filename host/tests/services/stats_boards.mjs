// Writes board documents the way the front-end shapes them (cards as nested
// maps in "objects", threads in "connections", the stacking list and note
// fragments) with the real yjs, and prints each as a base64 v1 update.
import { createRequire } from 'node:module'
import path from 'node:path'

const source = process.env.VANTRY_SOURCE_DIR || path.resolve(import.meta.dirname, '../../..')
const require = createRequire(path.join(source, 'tests/interop/package.json'))
const Y = require('yjs')

function board (build) {
  const doc = new Y.Doc()
  doc.clientID = 4242
  const objects = doc.getMap('objects')
  const connections = doc.getMap('connections')
  const zOrder = doc.getArray('zOrder')
  doc.transact(() => build({ doc, objects, connections, zOrder }))
  return Buffer.from(Y.encodeStateAsUpdate(doc)).toString('base64')
}

function card (objects, zOrder, id, fields) {
  const m = new Y.Map()
  for (const [k, v] of Object.entries(fields)) m.set(k, v)
  objects.set(id, m)
  zOrder.push([id])
  return m
}

const boards = {
  empty: Buffer.from(Y.encodeStateAsUpdate(new Y.Doc())).toString('base64'),
  mixed: board(({ doc, objects, connections, zOrder }) => {
    const t = 1700000000000
    card(objects, zOrder, 'folder-mixed00001', { type: 'folder', folderId: 'mixed00001', name: 'Mixed', updatedAt: t + 999999 })
    card(objects, zOrder, 'n1', { type: 'text', content: '', updatedAt: t + 1 })
    doc.getXmlFragment('note:n1').insert(0, [new Y.XmlText('hello')])
    card(objects, zOrder, 'l1', { type: 'label', content: 'Label', updatedAt: t + 2 })
    card(objects, zOrder, 'i1', { type: 'image', filePath: '/media/folders/mixed00001/images/a1', updatedAt: t + 3 })
    card(objects, zOrder, 'v1', { type: 'video', updatedAt: t + 4 })
    card(objects, zOrder, 'p1', { type: 'pinMap', 'pin:x': { id: 'x', x: 0.5, y: 0.5 }, updatedAt: t + 5 })
    card(objects, zOrder, 'q1', { type: 'poll', 'vote:u1': { option: 0 }, updatedAt: t + 6 })
    card(objects, zOrder, 't1', { type: 'todo', 'item:a': { id: 'a', text: 'x', done: false }, updatedAt: t + 7 })
    card(objects, zOrder, 'k1', { type: 'folderLink', folderId: 'other', updatedAt: t + 8 })
    card(objects, zOrder, 'c1', { type: 'contactCard', contactId: 'p1', updatedAt: t + 9 })
    card(objects, zOrder, 's1', { type: 'signup', 'slot:a': { id: 'a', label: 'x' }, updatedAt: t + 10 })
    card(objects, zOrder, 'd1', { type: 'document', fileName: 'a.pdf', updatedAt: t + 11 })
    card(objects, zOrder, 'e1', { type: 'event', date: '2024-13-45', eventType: 'open', updatedAt: t + 12 })
    card(objects, zOrder, 'e2', { type: 'event', date: '2025-03-01', repeat: 'weekly', eventType: 'work', updatedAt: t + 13 })
    card(objects, zOrder, 'e3', { type: 'event', date: '2024-1-5', updatedAt: t + 14 })
    card(objects, zOrder, 'e4', { type: 'event', updatedAt: t + 15 })
    card(objects, zOrder, 'e5', { type: 'event', date: '2026-07-04', repeat: 42, eventType: 'Meeting', updatedAt: 12.9 })
    card(objects, zOrder, 'x1', { type: 'Event', updatedAt: -5 })
    card(objects, zOrder, 'x2', { content: 'no type', updatedAt: t + 50.75 })
    // An embedded plain object counts like a nested map; a plain text counts nowhere.
    objects.set('j1', { type: 'todo', updatedAt: t + 16 })
    objects.set('junk', 'not a card')
    // A card that was deleted again.
    card(objects, zOrder, 'gone', { type: 'poll', updatedAt: t + 100000 })
    objects.delete('gone')
    const link = new Y.Map()
    link.set('sourceObjectId', 'n1')
    link.set('targetObjectId', 'l1')
    link.set('style', 'red')
    link.set('updatedAt', t + 60)
    connections.set('c-1', link)
    connections.set('c-2', 'a plain text')
  }),
  // Only a label whose update is newer than any card's: from a connection.
  threads: board(({ objects, connections, zOrder }) => {
    card(objects, zOrder, 'l1', { type: 'label', updatedAt: 10 })
    const link = new Y.Map()
    link.set('updatedAt', 20)
    connections.set('c-1', link)
  })
}

process.stdout.write(JSON.stringify(boards))
