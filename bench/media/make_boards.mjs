// Writes N boards of M cards each, shaped like the front-end's, as v1 updates.
import { createRequire } from 'node:module'
import { mkdirSync, writeFileSync } from 'node:fs'
import path from 'node:path'

const [dir, boards = '200', cards = '500'] = process.argv.slice(2)
const require = createRequire(path.resolve(import.meta.dirname, '../../tests/interop/package.json'))
const Y = require('yjs')
const kinds = ['text', 'label', 'image', 'video', 'todo', 'poll', 'event', 'signup', 'document', 'contactCard']
mkdirSync(dir, { recursive: true })
for (let b = 0; b < Number(boards); b++) {
  const doc = new Y.Doc()
  const objects = doc.getMap('objects')
  const connections = doc.getMap('connections')
  const zOrder = doc.getArray('zOrder')
  doc.transact(() => {
    for (let c = 0; c < Number(cards); c++) {
      const id = `card-${b}-${c}`
      const m = new Y.Map()
      const type = kinds[c % kinds.length]
      m.set('type', type)
      m.set('x', c * 20); m.set('y', c * 10); m.set('width', 200); m.set('height', 150)
      m.set('content', `Card ${c} of board ${b}`)
      m.set('rotation', 0.5); m.set('scaleX', 1); m.set('scaleY', 1); m.set('zIndex', c)
      m.set('createdAt', 1700000000000 + c); m.set('updatedAt', 1700000000000 + c * 7)
      if (type === 'event') { m.set('date', '2025-05-0' + (c % 9 + 1)); m.set('eventType', 'meeting') }
      if (type === 'todo') m.set('item:a', { id: 'a', text: 'do it', done: false })
      objects.set(id, m)
      zOrder.push([id])
      if (c > 0 && c % 5 === 0) {
        const l = new Y.Map()
        l.set('sourceObjectId', `card-${b}-${c - 1}`); l.set('targetObjectId', id)
        l.set('style', 'red'); l.set('updatedAt', 1700000000000 + c)
        connections.set(`link-${b}-${c}`, l)
      }
    }
  })
  writeFileSync(path.join(dir, `b${String(b).padStart(9, '0')}.update`), Y.encodeStateAsUpdate(doc))
}
