// Prints the byte fixtures of crdt/tests/awareness_test.cpp and sync_test.cpp, made by the
// real y-protocols. Run: node tests/interop/lib/awareness-fixtures.mjs
import * as Y from 'yjs'
import * as awarenessProtocol from 'y-protocols/awareness'
import * as syncProtocol from 'y-protocols/sync'
import * as authProtocol from 'y-protocols/auth'
import * as encoding from 'lib0/encoding'

const hex = (u8) => Buffer.from(u8).toString('hex')

// Awareness without the Node timer, with a chosen client id.
const makeAwareness = (clientID) => {
  const doc = new Y.Doc()
  doc.clientID = clientID
  const a = new awarenessProtocol.Awareness(doc)
  clearInterval(a._checkInterval)
  return a
}

const sender = makeAwareness(7)
const big = makeAwareness(2 ** 53 - 1)
const receiver = makeAwareness(99)
receiver.setLocalState(null)
const events = []
receiver.on('update', (e) => events.push(['update', e]))
receiver.on('change', (e) => events.push(['change', e]))

const steps = []
const step = (name, update) => {
  events.length = 0
  awarenessProtocol.applyAwarenessUpdate(receiver, update, 'remote')
  const all = awarenessProtocol.encodeAwarenessUpdate(receiver, Array.from(receiver.getStates().keys()))
  steps.push({ name, update: hex(update), events: JSON.stringify(events), all: hex(all) })
}

sender.setLocalState({ user: { name: 'ann', color: '#30bced' }, cursor: null })
step('add', awarenessProtocol.encodeAwarenessUpdate(sender, [7]))
sender.setLocalState({ cursor: null, user: { color: '#30bced', name: 'ann' } })
step('clock only (same state, keys reordered)', awarenessProtocol.encodeAwarenessUpdate(sender, [7]))
step('same clock again: ignored', awarenessProtocol.encodeAwarenessUpdate(sender, [7]))
big.setLocalState({ name: 'Zoë 🎉', n: 1.5e-7, big: 1e21, i: 12, esc: 'a"b\\c\n\u0001\ud800' })
step('second client, big id, escapes', awarenessProtocol.encodeAwarenessUpdate(big, [2 ** 53 - 1]))
sender.setLocalState({ user: { name: 'ann', color: '#ff0000' } })
step('state changed', awarenessProtocol.encodeAwarenessUpdate(sender, [7]))
awarenessProtocol.removeAwarenessStates(big, [2 ** 53 - 1], 'bye')
step('removed', awarenessProtocol.encodeAwarenessUpdate(big, [2 ** 53 - 1]))
big.setLocalState({ back: true })
step('back after removal', awarenessProtocol.encodeAwarenessUpdate(big, [2 ** 53 - 1]))

console.log(JSON.stringify(steps, null, 1))

// Sync messages as y-websocket frames them.
const doc = new Y.Doc()
doc.clientID = 5
doc.getMap('m').set('k', 'v')
doc.getText('t').insert(0, 'hé🙂')
const frame = (fn) => { const e = encoding.createEncoder(); fn(e); return hex(encoding.toUint8Array(e)) }
const update = Y.encodeStateAsUpdate(doc)
console.log('sv', hex(Y.encodeStateVector(doc)))
console.log('update', hex(update))
console.log('step1', frame((e) => { encoding.writeVarUint(e, 0); syncProtocol.writeSyncStep1(e, doc) }))
console.log('step2', frame((e) => { encoding.writeVarUint(e, 0); syncProtocol.writeSyncStep2(e, doc) }))
console.log('upd', frame((e) => { encoding.writeVarUint(e, 0); syncProtocol.writeUpdate(e, update) }))
console.log('aw', frame((e) => { encoding.writeVarUint(e, 1); encoding.writeVarUint8Array(e, awarenessProtocol.encodeAwarenessUpdate(sender, [7])) }))
console.log('denied', frame((e) => { encoding.writeVarUint(e, 2); authProtocol.writePermissionDenied(e, 'no entry ✋') }))
console.log('query', frame((e) => { encoding.writeVarUint(e, 3) }))
