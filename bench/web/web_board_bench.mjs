// Board page benchmark: boards of 100, 1,000 and 5,000 mixed cards with threads, written into
// the real host over its board socket; headless Chromium opens each board and the script
// reports the time from navigation to the painted frame with every card drawn or culled, and
// the frame times (median, p95) during a scripted pan and zoom at zoom 1. Arguments: the sizes
// (100,1000,5000) and the number of runs (3); the table gives each size's medians.
import { createRequire } from 'node:module'
import { rmSync } from 'node:fs'
import { dirname } from 'node:path'
import { pathToFileURL } from 'node:url'

// the front-end's own packages, so the page and this script use the same yjs
const web = createRequire(new URL('../../web/package.json', import.meta.url))
const fromPackage = (name, file) => import(pathToFileURL(web.resolve(`${name}/package.json`).replace(/package\.json$/, file)).href)
const { default: WebSocket } = await fromPackage('ws', 'wrapper.mjs')
const Y = await fromPackage('yjs', 'dist/yjs.mjs')
const { WebsocketProvider } = await fromPackage('y-websocket', 'src/y-websocket.js')
import { launch, person } from '../../web/tests/browser/lib/browser.mjs'
import { makeOfficeDir, startServer } from '../../web/tests/browser/lib/server.mjs'

const SIZES = (process.argv[2] ?? '100,1000,5000').split(',').map(Number)
const RUNS = Math.max(1, Number(process.argv[3] ?? 3) || 1)
const KINDS = ['text', 'label', 'todo', 'contactCard']

function connect(server, doc) {
  const provider = new WebsocketProvider(server.wsUrl, `office:${server.officeId}/board:default`, doc, { WebSocketPolyfill: WebSocket, disableBc: true })
  return { provider, synced: new Promise((r) => provider.on('sync', (s) => s && r())) }
}

async function fill(server, n) {
  const doc = new Y.Doc()
  const { provider, synced } = connect(server, doc)
  await synced
  const cols = Math.ceil(Math.sqrt(n))
  const ids = []
  doc.transact(() => {
    const objects = doc.getMap('objects')
    const zOrder = doc.getArray('zOrder')
    for (let i = 0; i < n; i++) {
      const id = crypto.randomUUID()
      ids.push(id)
      const type = KINDS[i % KINDS.length]
      const m = new Y.Map()
      objects.set(id, m)
      for (const [k, v] of Object.entries({ type, x: 500 + (i % cols) * 320, y: 100 + Math.floor(i / cols) * 280, rotation: ((i * 7) % 30) / 10 - 1.5, createdAt: 1, updatedAt: 1 })) m.set(k, v)
      if (type === 'label') m.set('content', `Label ${i}`)
      if (type === 'todo') {
        m.set('item:a', { id: 'a', text: `Line one of ${i}`, done: true, createdAt: 1 })
        m.set('item:b', { id: 'b', text: 'Line two', done: false, createdAt: 2 })
      }
      if (type === 'contactCard') for (const [k, v] of Object.entries({ contactId: `c${i}`, name: `Person ${i}`, role: 'Volunteer', photoPath: '' })) m.set(k, v)
      if (type === 'text') {
        const p = new Y.XmlElement('paragraph')
        p.insert(0, [new Y.XmlText(`Note number ${i} with a few words on it`)])
        doc.getXmlFragment(`note:${id}`).insert(0, [p])
      }
      zOrder.push([id])
    }
    const connections = doc.getMap('connections')
    for (let i = 1; i < n; i += 4) {
      const c = new Y.Map()
      connections.set(crypto.randomUUID(), c)
      for (const [k, v] of Object.entries({ sourceObjectId: ids[i - 1], sourcePinId: `${ids[i - 1]}-pin-top-left`, targetObjectId: ids[i], targetPinId: `${ids[i]}-pin-top-left`, style: 'red', createdAt: 1, updatedAt: 1 })) c.set(k, v)
    }
  })
  // a second reader sees every card once the host has them
  const check = new Y.Doc()
  const reader = connect(server, check)
  await reader.synced
  while (check.getMap('objects').size < n) await new Promise((r) => check.once('update', r))
  for (const p of [provider, reader.provider]) (p.destroy(), p.awareness.destroy())
}

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b)
  return s[Math.min(s.length - 1, Math.floor(q * s.length))]
}

async function measure(browser, server, n) {
  const { context, page } = await person(browser)
  // From the page's first frame on, each frame looks whether every card is drawn or culled;
  // the time is taken in the task after that frame, once its layout and paint are done.
  await page.addInitScript((n) => {
    const check = () => {
      const area = document.querySelector('.board-area')
      const drawn = area ? document.querySelectorAll('.board-card').length : 0
      if (area && drawn > 0 && drawn + Number(area.dataset.hiddenCards) === n + 1) setTimeout(() => (window.__boardDrawnAt = performance.now()))
      else requestAnimationFrame(check)
    }
    requestAnimationFrame(check)
  }, n)
  await page.goto(`${server.url}/board/default`)
  await page.locator('.runtime-chip', { hasText: 'Synced' }).waitFor({ timeout: 120000 })
  const opened = await page.waitForFunction(() => window.__boardDrawnAt, null, { timeout: 120000 })
  const openMs = await opened.jsonValue()
  const frames = await page.evaluate(async () => {
    const area = document.querySelector('.board-area')
    const r = area.getBoundingClientRect()
    const at = { clientX: r.left + r.width / 2, clientY: r.top + r.height / 2 }
    const zoom = () => Number(area.dataset.zoom)
    const frame = () => new Promise((res) => requestAnimationFrame(res))
    // zoom to 1, where culling matters
    for (let i = 0; i < 200 && zoom() < 0.99; i++) {
      area.dispatchEvent(new WheelEvent('wheel', { ...at, deltaY: -100, ctrlKey: true, bubbles: true, cancelable: true }))
      await frame()
    }
    const times = []
    let last = await frame()
    for (let i = 0; i < 240; i++) {
      const zooming = i % 60 >= 50
      const dir = Math.floor(i / 60) % 2 ? -1 : 1
      area.dispatchEvent(new WheelEvent('wheel', { ...at, deltaX: zooming ? 0 : 40 * dir, deltaY: zooming ? 20 * dir : 25, ctrlKey: zooming, bubbles: true, cancelable: true }))
      const t = await frame()
      times.push(t - last)
      last = t
    }
    return times
  })
  await context.close()
  // frames of two and of three vsyncs or more: twelve of them in 240 move the p95 up a vsync
  return { openMs, median: quantile(frames, 0.5), p95: quantile(frames, 0.95), slow: frames.filter((t) => t > 25).length, long: frames.filter((t) => t > 42).length }
}

const browser = await launch()
// each run opens every size once, so a change of the machine's load falls on all sizes alike
const runs = []
for (let r = 0; r < RUNS; r++) {
  const run = []
  for (const n of SIZES) {
    const office = makeOfficeDir()
    const server = await startServer({ office })
    try {
      await fill(server, n)
      run.push({ n, ...(await measure(browser, server, n)) })
    } finally {
      await server.stop()
      rmSync(dirname(office), { recursive: true, force: true })
    }
  }
  runs.push(run)
}
await browser.close()
const median = (xs) => quantile(xs, 0.5)
const rows = SIZES.map((n, i) => ({
  n,
  openMs: median(runs.map((run) => run[i].openMs)),
  median: median(runs.map((run) => run[i].median)),
  p95: median(runs.map((run) => run[i].p95)),
  slow: median(runs.map((run) => run[i].slow)),
  long: median(runs.map((run) => run[i].long)),
}))
if (RUNS > 1) console.log(`Medians of ${RUNS} runs:`)
console.log('| cards | open to drawn (ms) | frame median (ms) | frame p95 (ms) | frames of 2+ / 3+ vsyncs (of 240) |')
console.log('|---:|---:|---:|---:|---:|')
for (const r of rows) console.log(`| ${r.n} | ${r.openMs.toFixed(0)} | ${r.median.toFixed(1)} | ${r.p95.toFixed(1)} | ${r.slow} / ${r.long} |`)
const [first, ...rest] = rows
for (const r of rest) {
  console.log(`${r.n} cards: open ${(r.openMs / first.openMs).toFixed(1)}x, p95 frame ${(r.p95 / first.p95).toFixed(2)}x of ${first.n}`)
}
if (RUNS > 1) {
  console.log('each run, open ms (p95 frame ms, frames of 2+ / 3+ vsyncs):')
  for (const run of runs) {
    const ratios = run.slice(1).map((r) => `${r.n}: ${(r.openMs / run[0].openMs).toFixed(1)}x`)
    console.log(`  ${run.map((r) => `${r.n}: ${r.openMs.toFixed(0)} (${r.p95.toFixed(1)}, ${r.slow}/${r.long})`).join(', ')}; open ${ratios.join(', ')}`)
  }
}
