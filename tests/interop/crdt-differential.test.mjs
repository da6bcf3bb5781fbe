// Differential test of the C++ CRDT library against the real yjs: seeded random histories are fed
// to the `ydoc` tool in their original order, shuffled and as one merged update, and everything it
// says must match what yjs says about the same input.
//
//   CRDT_HISTORIES=5000 CRDT_TIME_BUDGET_S=600 node --test crdt-differential.test.mjs
//                                   more histories (default 2000; no new one starts after the budget,
//                                   default 140 s, so a slow machine checks fewer)
//   CRDT_SEED=1234 node --test crdt-differential.test.mjs        replay one seed, verbose
//   CRDT_FORMAT_CLEANUP=0 …   ignore yjs's receiver-side formatting cleanup (see lib/ydiff.mjs)
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { Worker } from 'node:worker_threads'
import { generateHistory } from './lib/yhistory.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const buildDir = process.env.VANTRY_BUILD_DIR ?? path.join(here, '..', '..', 'build')
const ydocPath = path.join(buildDir, 'crdt', 'ydoc')
const replaySeed = process.env.CRDT_SEED !== undefined ? Number(process.env.CRDT_SEED) : undefined
const historyCount = Number(process.env.CRDT_HISTORIES ?? 2000)
const budgetMs = Number(process.env.CRDT_TIME_BUDGET_S ?? 140) * 1000
const firstSeed = Number(process.env.CRDT_FIRST_SEED ?? 1)
const strict = process.env.CRDT_FORMAT_CLEANUP !== '0'
// Worker threads share the yjs work; each drives two runners of the tool.
const workers = Math.max(1, Math.min(8, os.cpus().length - 1))

test('the C++ library agrees with yjs on random edit histories', async (t) => {
  if (!existsSync(ydocPath)) {
    const msg = `ydoc is not built at ${ydocPath}; build the ydoc target (crdt/tools/ydoc.cpp) to run this test`
    console.log(`# SKIPPED: ${msg}`)
    t.skip(msg)
    return
  }
  const baseDir = mkdtempSync(path.join(os.tmpdir(), 'crdt-differential-'))
  const seeds = replaySeed !== undefined
    ? [replaySeed]
    : Array.from({ length: historyCount }, (_, i) => firstSeed + i)
  const failed = new Map()
  const stats = { histories: 0, updates: 0, identicalEncodings: 0, encodings: 0, cleanupDiffers: 0 }
  const started = Date.now()
  try {
    const shares = Array.from({ length: Math.min(workers, seeds.length) }, (_, w) => seeds.filter((_, i) => i % workers === w))
    const results = await Promise.all(shares.map((share, w) => new Promise((resolve, reject) => {
      const worker = new Worker(new URL('./lib/ydiff.mjs', import.meta.url), {
        workerData: { ydoc: ydocPath, seeds: share, scratch: path.join(baseDir, `w${w}`), runners: 2, strict, deadline: Date.now() + budgetMs }
      })
      worker.once('message', resolve)
      worker.once('error', reject)
      worker.once('exit', (code) => reject(new Error(`differential worker ${w} exited with ${code}`)))
    })))
    for (const r of results) {
      for (const [seed, failures] of r.failed) failed.set(seed, failures)
      for (const k of Object.keys(stats)) stats[k] += r.stats[k]
    }
  } finally {
    rmSync(baseDir, { recursive: true, force: true })
  }
  const seconds = ((Date.now() - started) / 1000).toFixed(1)
  console.log(`# ${stats.histories} histories, ${stats.updates} updates in ${seconds} s; ` +
    `${stats.identicalEncodings}/${stats.encodings} encoded states byte-identical to yjs`)
  if (stats.histories < seeds.length) {
    console.log(`# NOTE: time budget reached: ${stats.histories} of ${seeds.length} histories checked`)
  }
  if (stats.cleanupDiffers > 0) {
    console.log(`# NOTE: in ${stats.cleanupDiffers} histories a receiving yjs document also deletes redundant ` +
      'formatting marks; with CRDT_FORMAT_CLEANUP=0 that difference was not checked')
  }
  if (replaySeed !== undefined) {
    const h = generateHistory(replaySeed)
    console.log(`# seed ${replaySeed}: roots ${h.roots.map((r) => `${r.name}:${r.kind}`).join(' ')}, ${h.updates.length} updates`)
    h.updates.forEach((u, i) => console.log(`#   u${i} ${Buffer.from(u).toString('hex')}`))
  }
  if (failed.size > 0) {
    const seedsList = [...failed.keys()].sort((a, b) => a - b)
    const shown = seedsList.slice(0, 12).map((s) => `seed ${s}:\n  ${failed.get(s).join('\n  ')}`).join('\n')
    assert.fail(`${failed.size} of ${seeds.length} histories disagree with yjs ` +
      `(replay one with CRDT_SEED=<seed>): ${seedsList.slice(0, 60).join(' ')}\n${shown}`)
  }
})
