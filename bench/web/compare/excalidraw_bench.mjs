// The board benchmark's measurements on Excalidraw: the built page (dist/) served by a local
// static server, opened in the same headless Chromium with the same viewport; reports the time
// from navigation to the cards drawn on its canvas, and the frame times of the same scripted
// pan and zoom (the zoom steps are converted so the camera follows the same path).
import { createReadStream, readFileSync, statSync } from 'node:fs'
import { createServer } from 'node:http'
import { extname, join, normalize, sep } from 'node:path'
import { fileURLToPath } from 'node:url'
import { launch, person } from '../../../web/tests/browser/lib/browser.mjs'

const here = fileURLToPath(new URL('.', import.meta.url))
const roots = [
  ['/fonts/', join(here, 'node_modules/@excalidraw/excalidraw/dist/prod/fonts')],
  ['/', join(here, 'dist')],
]
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2', '.json': 'application/json', '.svg': 'image/svg+xml', '.png': 'image/png' }
const args = process.argv.slice(2)
const SIZES = (args.find((a) => /^[\d,]+$/.test(a)) ?? '100,1000,5000').split(',').map(Number)
// --shots DIR keeps a screenshot of each board as opened, to check what was measured
const shots = args.includes('--shots') ? args[args.indexOf('--shots') + 1] : null

function serve() {
  const server = createServer((req, res) => {
    let path
    try {
      path = decodeURIComponent(new URL(req.url, 'http://x').pathname)
    } catch {
      return res.writeHead(400).end()
    }
    const [prefix, dir] = roots.find(([p]) => path.startsWith(p))
    let file = normalize(join(dir, path.slice(prefix.length) || 'index.html'))
    if (!file.startsWith(dir + sep) && file !== dir) return res.writeHead(403).end()
    try {
      if (statSync(file).isDirectory()) file = join(file, 'index.html')
      statSync(file)
    } catch {
      return res.writeHead(404).end()
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' })
    createReadStream(file).pipe(res)
  })
  return new Promise((r) => server.listen(0, '127.0.0.1', () => r(server)))
}

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b)
  return s[Math.min(s.length - 1, Math.floor(q * s.length))]
}

async function measure(browser, url, n) {
  const { context, page } = await person(browser)
  const missed = []
  page.on('requestfailed', (req) => missed.push(req.url()))
  page.on('response', (res) => res.status() >= 400 && missed.push(`${res.status()} ${res.url()}`))
  await page.goto(`${url}/?n=${n}`)
  // drawn: the scene holds every element and the static canvas shows the fill of the card
  // nearest the middle of the view (Excalidraw paints every visible element in one pass)
  const opened = await page.waitForFunction(
    () => {
      const api = window.benchApi
      const canvas = document.querySelector('canvas.excalidraw__canvas.static')
      if (!api || !canvas || api.getSceneElementsIncludingDeleted().length !== window.benchScene.elements) return false
      const s = api.getAppState()
      const z = s.zoom.value
      const mid = { x: s.width / 2 / z - s.scrollX, y: s.height / 2 / z - s.scrollY }
      let best = null
      for (const e of api.getSceneElements()) {
        if (e.type !== 'rectangle' || e.backgroundColor === '#ffffff') continue
        const d = Math.hypot(e.x - mid.x, e.y - mid.y)
        if (!best || d < best.d) best = { e, d }
      }
      if (!best) return false
      const dpr = canvas.width / canvas.clientWidth
      const px = ((best.e.x + best.e.width / 2 + s.scrollX) * z) * dpr
      const py = ((best.e.y + best.e.height - 6 + s.scrollY) * z) * dpr
      const [r, g, b] = canvas.getContext('2d').getImageData(Math.round(px), Math.round(py), 1, 1).data
      const want = { '#fff3bf': [255, 243, 191], '#e7f5ff': [231, 245, 255] }[best.e.backgroundColor]
      return Math.abs(r - want[0]) + Math.abs(g - want[1]) + Math.abs(b - want[2]) < 12 ? performance.now() : false
    },
    null,
    { polling: 'raf', timeout: 180000 },
  )
  const openMs = await opened.jsonValue()
  if (shots) await page.screenshot({ path: join(shots, `excalidraw-${n}.png`) })
  const scene = await page.evaluate(() => window.benchScene)
  const frames = await page.evaluate(async () => {
    const api = window.benchApi
    const canvas = document.querySelector('canvas.excalidraw__canvas.interactive')
    const r = canvas.getBoundingClientRect()
    const at = { clientX: r.left + r.width / 2, clientY: r.top + r.height / 2 }
    const frame = () => new Promise((res) => requestAnimationFrame(res))
    const zoom = () => api.getAppState().zoom.value
    // zoom steps round the middle of the view, where the pointer is
    document.dispatchEvent(new PointerEvent('pointermove', { ...at, bubbles: true }))
    canvas.dispatchEvent(new PointerEvent('pointermove', { ...at, bubbles: true }))
    await frame()
    const times = []
    const zooms = []
    let last = await frame()
    for (let i = 0; i < 240; i++) {
      const zooming = i % 60 >= 50
      const dir = Math.floor(i / 60) % 2 ? -1 : 1
      // the board's pinch step multiplies the zoom by exp(-min(deltaY, 10) / 100); Excalidraw's
      // subtracts deltaY / 100, so send the delta that reaches the same zoom
      const z = zoom()
      const deltaY = zooming ? 100 * (z - z * Math.exp(-10 * dir * 0.01)) : 25
      canvas.dispatchEvent(new WheelEvent('wheel', { ...at, deltaX: zooming ? 0 : 40 * dir, deltaY, ctrlKey: zooming, bubbles: true, cancelable: true }))
      const t = await frame()
      times.push(t - last)
      zooms.push(zoom())
      last = t
    }
    return { times, minZoom: Math.min(...zooms), maxZoom: Math.max(...zooms) }
  })
  if (page.errors?.length || missed.length) console.error(`${n} cards:`, ...(page.errors ?? []), ...missed)
  await context.close()
  return { n, elements: scene.elements, buildMs: scene.buildMs, openMs, median: quantile(frames.times, 0.5), p95: quantile(frames.times, 0.95), minZoom: frames.minZoom, maxZoom: frames.maxZoom }
}

const server = await serve()
const url = `http://127.0.0.1:${server.address().port}`
const browser = await launch()
const rows = []
try {
  for (const n of SIZES) rows.push(await measure(browser, url, n))
} finally {
  await browser.close()
  server.close()
}
const beside = args.includes('--beside') ? args[args.indexOf('--beside') + 1] : null
if (beside) {
  // the board benchmark's table (its rows: | cards | open | median | p95 | slow frames |) next to these rows
  const ours = new Map()
  for (const line of readFileSync(beside, 'utf8').split('\n')) {
    const m = line.match(/^\|\s*(\d+)\s*\|\s*([\d.]+)\s*\|\s*([\d.]+)\s*\|\s*([\d.]+)\s*\|(?:[^|]*\|)?$/)
    if (m) ours.set(Number(m[1]), m.slice(2))
  }
  console.log('| cards | Vantry open to drawn (ms) | Excalidraw open to drawn (ms) | Vantry frame median / p95 (ms) | Excalidraw frame median / p95 (ms) | Excalidraw elements |')
  console.log('|---:|---:|---:|---:|---:|---:|')
  for (const r of rows) {
    const [open, median, p95] = ours.get(r.n) ?? ['-', '-', '-']
    console.log(`| ${r.n} | ${open} | ${r.openMs.toFixed(0)} | ${median} / ${p95} | ${r.median.toFixed(1)} / ${r.p95.toFixed(1)} | ${r.elements} |`)
  }
  const [first, ...rest] = rows
  for (const r of rest) console.log(`Excalidraw ${r.n} cards: open ${(r.openMs / first.openMs).toFixed(1)}x, p95 frame ${(r.p95 / first.p95).toFixed(2)}x of ${first.n}`)
  console.log(`Excalidraw scene build in the page (part of its open time): ${rows.map((r) => `${r.n}: ${r.buildMs.toFixed(0)} ms`).join(', ')}`)
} else if (args.includes('--json')) console.log(JSON.stringify(rows))
else {
  console.log('| cards | elements | open to drawn (ms) | of which building the scene (ms) | frame median (ms) | frame p95 (ms) | zoom range |')
  console.log('|---:|---:|---:|---:|---:|---:|---|')
  for (const r of rows) console.log(`| ${r.n} | ${r.elements} | ${r.openMs.toFixed(0)} | ${r.buildMs.toFixed(0)} | ${r.median.toFixed(1)} | ${r.p95.toFixed(1)} | ${r.minZoom.toFixed(2)}-${r.maxZoom.toFixed(2)} |`)
}
