// The yjs side of bench/crdt.sh.
//   node --expose-gc bench/crdt_yjs.mjs gen DIR   writes the shared inputs
//   node --expose-gc bench/crdt_yjs.mjs run DIR   measures yjs on them, prints one JSON line
// Inputs: stream.bin (100,000 small updates, each as a varint length and the bytes), big.bin (one
// merged update of a document of about 50,000 items), half.sv (the state vector of the first half
// of big.bin's history, for the diff).
import { readFileSync, writeFileSync } from 'node:fs'
import path from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
const Y = await import(pathToFileURL(path.join(here, '..', 'tests', 'interop', 'node_modules', 'yjs', 'dist', 'yjs.mjs')))

const [mode, dir] = process.argv.slice(2)

// mulberry32, so every run makes the same inputs.
const random = (seed) => () => {
  seed = (seed + 0x6D2B79F5) >>> 0
  let t = seed
  t = Math.imul(t ^ (t >>> 15), t | 1)
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296
}

const varUint = (n) => {
  const out = []
  while (n >= 0x80) {
    out.push(0x80 | (n & 0x7f))
    n = Math.floor(n / 128)
  }
  out.push(n)
  return Buffer.from(out)
}

// Several clients that catch up on each other's edits every 50 edits (so the stream holds runs
// of concurrent edits); fn(doc, i, rnd) makes edit i on one of them.
const history = (count, clients, fn) => {
  const rnd = random(count)
  const docs = Array.from({ length: clients }, (_, i) => {
    const d = new Y.Doc()
    d.clientID = 1000 + i
    return { doc: d, seen: 0 }
  })
  const updates = []
  for (let i = 0; i < count; i++) {
    const d = docs[Math.floor(rnd() * clients)].doc
    let update
    const take = (u) => { update = u }
    d.on('update', take)
    fn(d, i, rnd)
    d.off('update', take)
    if (update) updates.push(update)
    if (i % 50 === 49) {
      for (const c of docs) {
        for (const u of updates.slice(c.seen)) Y.applyUpdate(c.doc, u)
        c.seen = updates.length
      }
    }
  }
  return updates
}

const gen = () => {
  // (a) map sets and short text inserts, 100,000 transactions from 3 clients
  const stream = history(100000, 3, (d, i, rnd) => {
    if (i % 2 === 0) {
      d.getMap('m').set(`k${Math.floor(rnd() * 5000)}`, i)
    } else {
      const t = d.getText('t')
      t.insert(Math.floor(rnd() * (t.length + 1)), 'ab')
    }
  })
  writeFileSync(path.join(dir, 'stream.bin'), Buffer.concat(stream.flatMap((u) => [varUint(u.length), Buffer.from(u)])))

  // (b) about 50,000 items: array pushes, typing (runs that do not merge: a cursor that jumps),
  // map entries and some deletes, from 3 clients
  const edits = history(50000, 3, (d, i, rnd) => {
    const k = i % 10
    if (k < 4) {
      d.getArray('a').insert(Math.floor(rnd() * (d.getArray('a').length + 1)), [i, `item ${i}`])
    } else if (k < 8) {
      const t = d.getText('t')
      t.insert(Math.floor(rnd() * (t.length + 1)), 'xy')
    } else if (k < 9) {
      d.getMap('m').set(`key${i % 4000}`, { n: i, s: 'v' })
    } else {
      const t = d.getText('t')
      if (t.length > 4) t.delete(Math.floor(rnd() * (t.length - 2)), 2)
    }
  })
  // (Y.mergeUpdates of 50,000 updates takes minutes; a document's full state is the same merge.)
  const whole = new Y.Doc()
  edits.forEach((u, i) => {
    Y.applyUpdate(whole, u)
    if (i === Math.floor(edits.length / 2) - 1) writeFileSync(path.join(dir, 'half.sv'), Y.encodeStateVector(whole))
  })
  writeFileSync(path.join(dir, 'big.bin'), Y.encodeStateAsUpdate(whole))
}

const best = (runs, fn) => {
  let min = Infinity
  for (let i = 0; i < runs; i++) {
    const t0 = process.hrtime.bigint()
    fn()
    min = Math.min(min, Number(process.hrtime.bigint() - t0) / 1e6)
  }
  return min
}

const run = () => {
  const streamBytes = readFileSync(path.join(dir, 'stream.bin'))
  const stream = []
  for (let pos = 0; pos < streamBytes.length;) {
    let len = 0
    let mult = 1
    for (;;) {
      const b = streamBytes[pos++]
      len += (b & 0x7f) * mult
      mult *= 128
      if (b < 0x80) break
    }
    stream.push(streamBytes.subarray(pos, pos + len))
    pos += len
  }
  const big = readFileSync(path.join(dir, 'big.bin'))
  const sv = readFileSync(path.join(dir, 'half.sv'))

  // Memory first, before other runs leave a grown heap behind that the document could fill.
  globalThis.gc()
  const before = process.memoryUsage()
  const doc = new Y.Doc()
  Y.applyUpdate(doc, big)
  globalThis.gc()
  const after = process.memoryUsage()
  const rss = after.rss - before.rss
  const heap = after.heapUsed + after.external - before.heapUsed - before.external

  const applyStream = best(3, () => {
    const d = new Y.Doc()
    for (const u of stream) Y.applyUpdate(d, u)
  })
  const load = best(5, () => Y.applyUpdate(new Y.Doc(), big))

  const encode = best(10, () => Y.encodeStateAsUpdate(doc))
  const diff = best(10, () => Y.encodeStateAsUpdate(doc, sv))
  const items = [...doc.store.clients.values()].reduce((n, structs) => n + structs.length, 0)
  console.log(JSON.stringify({
    updates: stream.length,
    items,
    applyStreamMs: applyStream,
    loadMs: load,
    encodeMs: encode,
    diffMs: diff,
    encodedBytes: Y.encodeStateAsUpdate(doc).length,
    rssBytes: rss,
    heapBytes: heap
  }))
}

if (mode === 'gen') gen()
else if (mode === 'run') run()
else {
  console.error('usage: crdt_yjs.mjs gen|run DIR')
  process.exit(2)
}
