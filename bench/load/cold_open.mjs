// Cold open of a board whose room store holds many update records: the time
// from opening the WebSocket to receiving sync step 2 with the whole document,
// with the server freshly started each time. Beside it: the same connection to
// the room once it is live, and the floor of replaying the same updates into a
// Y.Doc with yjs in this process.
// Usage: node cold_open.mjs [--records 100000] [--runs 3]
import * as Y from 'yjs'
import * as encoding from 'lib0/encoding'
import * as decoding from 'lib0/decoding'
import WebSocket from 'ws'
import { execFile } from 'node:child_process'
import { mkdtemp, rm, writeFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { parseArgs } from 'node:util'
import { startVantry, buildDir, procFigures } from './servers.mjs'

const { values: opts } = parseArgs({
  options: { records: { type: 'string', default: '100000' }, runs: { type: 'string', default: '3' } }
})
const records = Number(opts.records)
const runs = Number(opts.runs)
const keys = 1000

const now = () => performance.now()
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)] }

// The updates: small map writes, as card moves are, over 1000 keys.
const updates = []
{
  const doc = new Y.Doc()
  doc.on('update', (u) => updates.push(u))
  const m = doc.getMap('cards')
  for (let i = 0; i < records; i++) m.set(`card${i % keys}`, { x: i % 1777, y: (i * 7) % 1313, z: i })
}

function openRoom (url) {
  return new Promise((resolve, reject) => {
    const t0 = now()
    const ws = new WebSocket(url)
    ws.binaryType = 'uint8array'
    ws.on('error', reject)
    ws.on('close', (code, reason) => reject(new Error(`closed ${code} ${reason}`)))
    ws.on('open', () => {
      const e = encoding.createEncoder()
      encoding.writeVarUint(e, 0) // sync
      encoding.writeVarUint(e, 0) // step 1
      encoding.writeVarUint8Array(e, Y.encodeStateVector(new Y.Doc()))
      ws.send(encoding.toUint8Array(e))
    })
    ws.on('message', (data) => {
      const d = decoding.createDecoder(new Uint8Array(data))
      if (decoding.readVarUint(d) !== 0 || decoding.readVarUint(d) !== 1) return
      const update = decoding.readVarUint8Array(d)
      const ms = now() - t0
      ws.removeAllListeners('close')
      ws.close()
      resolve({ ms, update })
    })
  })
}

function run (cmd, args) {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { maxBuffer: 1 << 20 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${cmd}: ${stderr || err.message}`))
      else resolve(stdout)
    })
  })
}

const work = await mkdtemp(path.join(os.tmpdir(), 'vantry-bench-cold-'))
try {
  const office = path.join(work, 'office')
  // Make the office and one case file, then stop: the board was never opened.
  const first = await startVantry({ rooms: 1, office })
  const folder = first.folders[0]
  await first.stop()

  const file = path.join(work, 'updates.bin')
  const total = updates.reduce((n, u) => n + 4 + u.length, 0)
  const buf = Buffer.alloc(total)
  let o = 0
  for (const u of updates) { buf.writeUInt32LE(u.length, o); o += 4; buf.set(u, o); o += u.length }
  await writeFile(file, buf)
  const fill = JSON.parse(await run(path.join(buildDir, 'bench', 'bench_load_fill'), [office, folder, file]))

  const cold = []
  const warm = []
  let peakMb = 0
  for (let i = 0; i < runs; i++) {
    const server = await startVantry({ rooms: 1, office })
    try {
      const c = await openRoom(`${server.url}/${server.room(0)}`)
      const doc = new Y.Doc()
      Y.applyUpdate(doc, c.update)
      if (doc.getMap('cards').size !== Math.min(keys, records)) throw new Error(`cold open gave ${doc.getMap('cards').size} keys`)
      cold.push(c.ms)
      warm.push((await openRoom(`${server.url}/${server.room(0)}`)).ms)
      peakMb = Math.max(peakMb, (await procFigures(server.pid)).peakKb / 1024)
    } finally {
      // Killed, not stopped: a stop compacts the room and the next open would read a snapshot.
      await server.kill()
    }
  }

  // Floor: yjs replaying the same records into a fresh document and encoding its state.
  const floor = []
  for (let i = 0; i < runs; i++) {
    const t0 = now()
    const doc = new Y.Doc()
    for (const u of updates) Y.applyUpdate(doc, u)
    Y.encodeStateAsUpdate(doc)
    floor.push(now() - t0)
  }

  console.log(`Cold open of a board whose store holds ${fill.records} update records (${(total / 1e6).toFixed(1)} MB; filled in ${fill.seconds} s), median of ${runs}`)
  console.log()
  const rows = [
    ['vantry cold open (connect to sync step 2)', median(cold)],
    ['vantry warm open (room already live)', median(warm)],
    ['yjs in Node: replay the records + encode (floor)', median(floor)]
  ]
  for (const [name, ms] of rows) console.log(`${name.padEnd(52)} ${ms.toFixed(1).padStart(9)} ms`)
  console.log(`${'vantry peak RSS after the open'.padEnd(52)} ${peakMb.toFixed(1).padStart(9)} MB`)
  console.log(`ratio cold open / yjs replay floor: ${(median(cold) / median(floor)).toFixed(2)}x`)
} finally {
  await rm(work, { recursive: true, force: true })
}
