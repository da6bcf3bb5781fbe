// Cabinet page benchmark: offices of 10 and 300 case files (one in ten archived), made through the
// host's API; each run opens /folders in a fresh context and takes the time from navigation to
// the page being usable: the list loaded ("Ready") with every drawer drawn. Median of the runs.
import { launch, person } from '../web/tests/browser/lib/browser.mjs'
import { makeOfficeDir, startServer } from '../web/tests/browser/lib/server.mjs'

const SIZES = (process.argv[2] ?? '10,300').split(',').map(Number)
const RUNS = Number(process.argv[3] ?? 7)
const COLOURS = ['#c5d4be', '#dcc4c4', '#ddd8c8', '#c4ccd8']

async function fill(server, n) {
  for (let i = 0; i < n; i++) {
    const res = await fetch(`${server.url}/api/folders`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ name: `Case file ${i}`, color: COLOURS[i % 4] }),
    })
    const folder = await res.json()
    if (i % 10 === 9) {
      await fetch(`${server.url}/api/folders`, {
        method: 'PATCH',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ id: folder.id, archived: true }),
      })
    }
  }
  const list = await (await fetch(`${server.url}/api/folders`)).json()
  return list.length
}

async function once(browser, server, drawers) {
  const { context, page } = await person(browser)
  await page.goto(`${server.url}/folders`)
  const usable = await page.waitForFunction(
    (n) =>
      document.querySelector('.cabinet-status')?.textContent === 'Ready' && document.querySelectorAll('li.drawer').length === n
        ? performance.now()
        : false,
    drawers,
    { polling: 'raf', timeout: 120000 },
  )
  const ms = await usable.jsonValue()
  await context.close()
  return ms
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

const browser = await launch()
const rows = []
for (const n of SIZES) {
  const server = await startServer({ office: makeOfficeDir() })
  try {
    const drawers = await fill(server, n)
    await once(browser, server, drawers) // warm the host and the browser's code cache
    const times = []
    for (let r = 0; r < RUNS; r++) times.push(await once(browser, server, drawers))
    rows.push({ n: drawers, median: median(times), min: Math.min(...times), max: Math.max(...times) })
  } finally {
    await server.stop()
  }
}
await browser.close()
console.log('| case files | usable, median (ms) | min (ms) | max (ms) |')
console.log('|---:|---:|---:|---:|')
for (const r of rows) console.log(`| ${r.n} | ${r.median.toFixed(0)} | ${r.min.toFixed(0)} | ${r.max.toFixed(0)} |`)
const [first, ...rest] = rows
for (const r of rest) console.log(`${r.n} case files: ${(r.median / first.median).toFixed(2)}x the time of ${first.n} (target at most 5x)`)
