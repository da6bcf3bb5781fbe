// See bench/web.sh.
import { spawn } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import { delimiter, join } from 'node:path'
import { createInterface } from 'node:readline'
import { gzipSync } from 'node:zlib'

const source = process.env.VANTRY_SOURCE_DIR
const build = process.env.VANTRY_BUILD_DIR
const require = createRequire(join(source, 'web', 'package.json'))
const Y = require('yjs')
const WebSocket = require('ws')
const syncProtocol = require('y-protocols/sync')
const encoding = require('lib0/encoding')
const { chromium } = require('playwright-core')

const RUNS = Number(process.env.WEB_BENCH_RUNS ?? 5)
const webRoot = join(source, 'web', '.output', 'public')

function startServer(office) {
  const child = spawn(join(build, 'host', 'vantry-server'), ['--office', office, '--create', '--http-port', '0', '--ws-port', '0', '--no-mdns', '--print-ready', '--web-root', webRoot], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { ...process.env, VANTRY_LOG: 'warn' },
  })
  return new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`server ended with ${code}`)))
    createInterface({ input: child.stdout }).on('line', (line) => {
      if (line.startsWith('VANTRY_HOST_SERVICES_READY ')) resolve({ child, ...JSON.parse(line.slice(27)) })
    })
  })
}

// Writes n cards into the office's index room the way the front-end does, and
// waits until the host has taken them (its answer to a later step 1).
async function fillIndex(server, n) {
  const doc = new Y.Doc()
  const cards = doc.getMap('cards')
  const orgs = ['Tenants Union', 'Food Co-op', 'Mutual Aid Network', '', 'Library Friends', 'Transit Riders']
  doc.transact(() => {
    for (let i = 0; i < n; i++) {
      const r = new Y.Map()
      cards.set(crypto.randomUUID(), r)
      r.set('name', `Person ${String(i).padStart(4, '0')}`)
      r.set('role', i % 3 ? 'Volunteer' : 'Organizer')
      r.set('org', orgs[i % orgs.length])
      r.set('dept', '')
      r.set('note', i % 5 ? '' : 'Has a van')
      r.set('photoPath', '')
      const lineId = crypto.randomUUID()
      r.set(`line:${lineId}`, { id: lineId, kind: 'email', value: `person${i}@example.org`, createdAt: 1 })
      r.set('createdAt', 1_700_000_000_000 + i)
      r.set('updatedAt', 1_700_000_000_000 + i)
    }
  })
  const ws = new WebSocket(`ws://127.0.0.1:${server.wsPort}/office:${server.officeId}/index`)
  await new Promise((r, j) => (ws.once('open', r), ws.once('error', j)))
  const send = (write) => {
    const e = encoding.createEncoder()
    encoding.writeVarUint(e, 0)
    write(e)
    ws.send(encoding.toUint8Array(e))
  }
  let answers = 0
  const taken = new Promise((resolve) => {
    ws.on('message', (data) => {
      const bytes = new Uint8Array(data)
      // a sync step 2 answers one of our step 1s
      if (bytes[0] === 0 && bytes[1] === 1 && ++answers === 2) resolve()
    })
  })
  send((e) => syncProtocol.writeSyncStep1(e, new Y.Doc()))
  send((e) => syncProtocol.writeUpdate(e, Y.encodeStateAsUpdate(doc)))
  send((e) => syncProtocol.writeSyncStep1(e, doc))
  await taken
  ws.close()
}

function chromiumPath() {
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      try {
        require('node:fs').accessSync(join(dir, name), require('node:fs').constants.X_OK)
        return join(dir, name)
      } catch {}
    }
  }
  throw new Error('no chromium on PATH')
}

async function firstLoadBytes(browser, url, ready) {
  const context = await browser.newContext()
  const page = await context.newPage()
  const bodies = []
  page.on('response', (r) => {
    const type = r.request().resourceType()
    if (type === 'script' || type === 'stylesheet') bodies.push(r.body().then((b) => ({ type, raw: b.length, gz: gzipSync(b, { level: 9 }).length })).catch(() => null))
  })
  await page.goto(url, { waitUntil: 'networkidle' })
  await ready(page)
  const all = (await Promise.all(bodies)).filter(Boolean)
  await context.close()
  const sum = (type, k) => all.filter((b) => b.type === type).reduce((s, b) => s + b[k], 0)
  return { js: sum('script', 'gz'), jsRaw: sum('script', 'raw'), css: sum('stylesheet', 'gz'), files: all.length }
}

async function timeToUsable(browser, url, n) {
  const times = []
  for (let i = 0; i < RUNS; i++) {
    const context = await browser.newContext({ serviceWorkers: 'block' })
    const page = await context.newPage()
    const t0 = performance.now()
    await page.goto(url)
    await page.waitForFunction((n) => document.querySelectorAll('.index-cell').length === n && !document.querySelector('input[aria-label="Name a card"]')?.disabled, n, { timeout: 120_000, polling: 'raf' })
    times.push(performance.now() - t0)
    await context.close()
  }
  times.sort((a, b) => a - b)
  return times[Math.floor(times.length / 2)]
}

const dirs = []
const servers = []
try {
  const browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] })
  const results = {}
  for (const n of [10, 1000]) {
    const dir = mkdtempSync(join(tmpdir(), 'vantry-web-bench-'))
    dirs.push(dir)
    const server = await startServer(join(dir, 'office'))
    servers.push(server)
    await fillIndex(server, n)
    const base = `http://127.0.0.1:${server.httpPort}`
    if (n === 10) {
      results.cards = await firstLoadBytes(browser, `${base}/cards`, (p) => p.locator('.index-cell').first().waitFor())
      results.board = await firstLoadBytes(browser, `${base}/board/default`, (p) => p.getByRole('heading').first().waitFor())
    }
    results[n] = await timeToUsable(browser, `${base}/cards`, n)
  }
  await browser.close()
  const kb = (b) => `${(b / 1024).toFixed(1)} KB`
  const rows = [
    ['first load /cards: JS (gzip)', kb(results.cards.js), 'at most 250 KB'],
    ['first load /cards: CSS (gzip)', kb(results.cards.css), ''],
    ['first load /cards: JS uncompressed', kb(results.cards.jsRaw), ''],
    ['first load board: JS (gzip)', kb(results.board.js), ''],
    ['first load board: CSS (gzip)', kb(results.board.css), ''],
    [`usable /cards, 10 cards (median of ${RUNS})`, `${results[10].toFixed(0)} ms`, ''],
    [`usable /cards, 1,000 cards (median of ${RUNS})`, `${results[1000].toFixed(0)} ms`, ''],
    ['1,000 cards / 10 cards', `${(results[1000] / results[10]).toFixed(2)}x`, 'at most 3x'],
  ]
  console.log('| measure | value | target |')
  console.log('|---|---|---|')
  for (const r of rows) console.log(`| ${r.join(' | ')} |`)
} finally {
  for (const s of servers) s.child.kill('SIGTERM')
  for (const d of dirs) setTimeout(() => rmSync(d, { recursive: true, force: true }), 500)
}
