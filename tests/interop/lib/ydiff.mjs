// The differential check of one random history against the `ydoc` tool, run in worker threads
// by crdt-differential.test.mjs (each worker with its own shell runners, see below).
import { spawn } from 'node:child_process'
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import path from 'node:path'
import { isMainThread, parentPort, workerData } from 'node:worker_threads'
import * as Y from 'yjs'
import { generateHistory, makeRandom, rootString } from './yhistory.mjs'

const hex = (u8) => Buffer.from(u8).toString('hex')

// Forking the Node process for thousands of runs costs more than the runs, so small shell runners
// start the tool: each reads "OUT ERR PROGRAM ARGS..." lines and answers with the exit status.
const RUNNER = 'while read -r -a a; do "${a[@]:2}" >"${a[0]}" 2>"${a[1]}"; echo $?; done'
const runners = []
const startRunners = (count, scratch) => {
  for (let i = 0; i < count; i++) {
    const proc = spawn('bash', ['-c', RUNNER], { stdio: ['pipe', 'pipe', 'inherit'] })
    const runner = { proc, waiting: [], queue: Promise.resolve(), buffered: '', out: path.join(scratch, `run${i}.out`), err: path.join(scratch, `run${i}.err`) }
    proc.stdout.setEncoding('utf8')
    proc.stdout.on('data', (chunk) => {
      runner.buffered += chunk
      let nl
      while ((nl = runner.buffered.indexOf('\n')) >= 0) {
        const line = runner.buffered.slice(0, nl)
        runner.buffered = runner.buffered.slice(nl + 1)
        runner.waiting.shift()(Number(line))
      }
    })
    runners.push(runner)
  }
}
const stopRunners = () => { for (const r of runners) r.proc.stdin.end() }
let nextRunner = 0

let ydocPath
const ydoc = (args) => {
  for (const a of args) if (!/^[\w:./-]+$/.test(a)) throw new Error(`unsafe argument for the runner: ${a}`)
  const runner = runners[nextRunner++ % runners.length]
  const run = runner.queue.then(async () => {
    const status = await new Promise((resolve) => {
      runner.waiting.push(resolve)
      runner.proc.stdin.write(`${runner.out} ${runner.err} ${ydocPath} ${args.join(' ')}\n`)
    })
    const stdout = readFileSync(runner.out)
    const stderr = status !== 0 ? readFileSync(runner.err, 'utf8') : ''
    if (status !== 0) throw new Error(`ydoc ${args[0]} failed (status ${status}): ${stderr.trim().slice(0, 500)}`)
    return stdout
  })
  runner.queue = run.catch(() => {})
  return run
}

// The tool's commands, each over a list of update files applied in order. Outputs that are files
// go to a fresh name next to the inputs.
let outputs = 0
const cpp = {
  json: async (roots, files) => {
    const out = await ydoc(['json', ...roots.flatMap((r) => ['--root', `${r.name}:${r.kind}`]), ...files])
    return out.toString('utf8').trimEnd()
  },
  stateVector: async (files) => Buffer.from((await ydoc(['state-vector', ...files])).toString().trim(), 'hex'),
  encode: async (files) => {
    const out = path.join(path.dirname(files[0]), `out${outputs++}.bin`)
    await ydoc(['encode', out, ...files])
    return readFileSync(out)
  },
  diff: async (sv, files) => {
    const out = path.join(path.dirname(files[0]), `out${outputs++}.bin`)
    await ydoc(['diff', hex(sv), out, ...files])
    return readFileSync(out)
  }
}

// The JSON line `ydoc json` must print: every root under its name, as yjs gives it.
const expectedJson = (doc, roots) => {
  const out = {}
  for (const r of roots) out[r.name] = JSON.parse(rootJson(doc, r))
  return JSON.stringify(out)
}
const rootJson = (doc, r) => r.kind === 'map' || r.kind === 'array' ? rootString(doc, r) : JSON.stringify(rootString(doc, r))

// Names the roots whose part of a `ydoc json` line differs from yjs.
const jsonDiff = (got, doc, roots) => {
  let parsed
  try {
    parsed = JSON.parse(got)
  } catch {
    return `not JSON: ${got.slice(0, 300)}`
  }
  const lines = []
  for (const r of roots) {
    const want = rootJson(doc, r)
    const mine = JSON.stringify(parsed[r.name])
    if (mine !== want) lines.push(`root ${r.name}:${r.kind}\n   yjs: ${want.slice(0, 400)}\n   C++: ${String(mine).slice(0, 400)}`)
  }
  return lines.length > 0 ? lines.join('\n  ') : `same values, different text:\n   yjs: ${expectedJson(doc, roots).slice(0, 400)}\n   C++: ${got.slice(0, 400)}`
}

// A receiving yjs document tidies redundant formatting marks of rich text on its own, in a local
// transaction after a remote one, and so must the C++ library. With strictCleanup off the
// reference documents skip that step (clearing the flag in 'afterTransaction', which yjs emits
// just before it), to look past that difference while hunting for others.
let strictCleanup = false
const docOf = (updates, { cleanup = strictCleanup } = {}) => {
  const doc = new Y.Doc()
  if (!cleanup) doc.on('afterTransaction', (tr) => { tr._needFormattingCleanup = false })
  for (const u of updates) Y.applyUpdate(doc, u)
  return doc
}

// Whether yjs's own formatting cleanup changes the document built from these updates.
const cleanupChanges = (updates) => {
  const doc = new Y.Doc()
  let changed = false
  doc.on('update', (_u, _origin, _doc, tr) => { if (tr.local) changed = true })
  for (const u of updates) Y.applyUpdate(doc, u, 'remote')
  return changed
}

// What must agree between two documents: every root's text, the state vector and the delete set.
const sameDoc = (a, b, roots) => {
  for (const r of roots) {
    const x = rootString(a, r)
    const y = rootString(b, r)
    if (x !== y) return `root ${r.name}: ${x.slice(0, 300)} != ${y.slice(0, 300)}`
  }
  if (hex(Y.encodeStateVector(a)) !== hex(Y.encodeStateVector(b))) return 'state vectors differ'
  if (!Y.equalSnapshots(Y.snapshot(a), Y.snapshot(b))) return 'delete sets differ'
  return null
}

const stats = { histories: 0, updates: 0, identicalEncodings: 0, encodings: 0, cleanupDiffers: 0 }

// One history: returns a list of failures (empty when C++ and yjs agree everywhere).
const checkHistory = async (seed, baseDir) => {
  const h = generateHistory(seed)
  const r = makeRandom(seed ^ 0x5bd1e995)
  const dir = path.join(baseDir, String(seed))
  mkdirSync(dir)
  const write = (name, bytes) => {
    const file = path.join(dir, name)
    writeFileSync(file, bytes)
    return file
  }
  const files = h.updates.map((u, i) => write(`u${i}.bin`, u))
  const order = r.shuffle(h.updates.map((_, i) => i))
  const merged = Y.mergeUpdates(h.updates)
  const scenarios = [
    { name: 'original order', updates: h.updates, files },
    { name: 'shuffled order', updates: order.map((i) => h.updates[i]), files: order.map((i) => files[i]) },
    { name: 'one merged update', updates: [merged], files: [write('merged.bin', merged)] }
  ]
  const failures = []
  const fail = (scenario, what) => failures.push(`${scenario}: ${what}`)

  await Promise.all(scenarios.map(async (s) => {
    const ref = docOf(s.updates)
    try {
      const [json, sv, encoded] = await Promise.all([cpp.json(h.roots, s.files), cpp.stateVector(s.files), cpp.encode(s.files)])
      if (json !== expectedJson(ref, h.roots)) fail(s.name, `json: ${jsonDiff(json, ref, h.roots)}`)
      if (hex(sv) !== hex(Y.encodeStateVector(ref))) fail(s.name, `state vector yjs ${hex(Y.encodeStateVector(ref))} C++ ${hex(sv)}`)
      const yjsEncoded = Y.encodeStateAsUpdate(ref)
      stats.encodings++
      if (Buffer.compare(Buffer.from(yjsEncoded), encoded) === 0) {
        stats.identicalEncodings++
      } else {
        let decoded
        try {
          decoded = docOf([new Uint8Array(encoded)])
        } catch (e) {
          fail(s.name, `yjs cannot read the C++ encoded state: ${e.message}`)
        }
        if (decoded) {
          const diff = sameDoc(docOf([yjsEncoded]), decoded, h.roots)
          if (diff) fail(s.name, `C++ encoded state read by yjs: ${diff}`)
        }
      }
    } catch (e) {
      fail(s.name, e.message)
    }
  }))

  // Diffs against the state of a prefix of the history, both ways.
  const k = r.int(0, h.updates.length)
  const prefix = docOf(h.updates.slice(0, k))
  const sv = Y.encodeStateVector(prefix)
  const full = docOf(h.updates)
  const yjsDiff = Y.encodeStateAsUpdate(full, sv)
  const expected = docOf([...h.updates.slice(0, k), yjsDiff])
  try {
    const cppDiff = await cpp.diff(sv, files)
    let patched
    try {
      patched = docOf([...h.updates.slice(0, k), new Uint8Array(cppDiff)])
    } catch (e) {
      fail('diff', `yjs cannot read the C++ diff: ${e.message}`)
    }
    if (patched) {
      const d = sameDoc(expected, patched, h.roots)
      if (d) fail('diff', `C++ diff after ${k} updates applied in yjs: ${d}`)
    }
    const yjsDiffFile = write('yjs.diff', yjsDiff)
    const prefixAndDiff = [...files.slice(0, k), yjsDiffFile]
    const [json, cppSv] = await Promise.all([cpp.json(h.roots, prefixAndDiff), cpp.stateVector(prefixAndDiff)])
    if (json !== expectedJson(expected, h.roots)) fail('diff', `yjs diff after ${k} updates applied by ydoc: ${jsonDiff(json, expected, h.roots)}`)
    if (hex(cppSv) !== hex(Y.encodeStateVector(expected))) fail('diff', 'yjs diff applied by ydoc: state vectors differ')
  } catch (e) {
    fail('diff', e.message)
  }

  if (!strictCleanup && cleanupChanges(h.updates)) stats.cleanupDiffers++
  stats.histories++
  stats.updates += h.updates.length
  return failures
}

// Checks every seed; returns the failures by seed and the counters.
export const runHistories = async ({ ydoc: program, seeds, scratch, runners: runnerCount, strict, deadline }) => {
  ydocPath = program
  strictCleanup = strict
  mkdirSync(scratch, { recursive: true })
  startRunners(runnerCount, scratch)
  const failed = []
  try {
    let next = 0
    const worker = async () => {
      while (next < seeds.length && Date.now() < deadline) {
        const seed = seeds[next++]
        let failures
        try {
          failures = await checkHistory(seed, scratch)
        } catch (e) {
          failures = [`harness: ${e.stack}`]
        }
        if (failures.length > 0) failed.push([seed, failures])
      }
    }
    await Promise.all(Array.from({ length: runnerCount }, worker))
  } finally {
    stopRunners()
  }
  return { failed, stats }
}

if (!isMainThread && workerData?.seeds) {
  runHistories(workerData).then((result) => parentPort.postMessage(result))
}
