// Moving records to a new case file: 200 cards (20 of them pictures stored on the host) with
// 300 threads, 50 of which run to cards that stay. Headless Chromium against the real
// vantry-server: the time from the press on "Move" to the new board drawn, against the time
// to open that same board alone in a fresh browser context. Median of RUNS runs.
import { rmSync } from 'node:fs'
import { dirname } from 'node:path'
import { createRequire } from 'node:module'
import { pathToFileURL } from 'node:url'
import { launch, person } from '../web/tests/browser/lib/browser.mjs'
import { makeOfficeDir, startServer } from '../web/tests/browser/lib/server.mjs'
import { png } from '../web/tests/browser/lib/png.mjs'

const web = createRequire(new URL('../web/package.json', import.meta.url))
const fromPackage = (name, file) => import(pathToFileURL(web.resolve(`${name}/package.json`).replace(/package\.json$/, file)).href)
const { default: WebSocket } = await fromPackage('ws', 'wrapper.mjs')
const Y = await fromPackage('yjs', 'dist/yjs.mjs')
const { WebsocketProvider } = await fromPackage('y-websocket', 'src/y-websocket.js')

const RUNS = Number(process.argv[2] ?? 3)
const MOVED = 200
const IMAGES = 20
const STAYING = 50
const THREADS = 300
const CROSSING = 50

async function upload(server, i) {
  const form = new FormData()
  form.append('file', new Blob([png(300, 200, 40 + i * 9)], { type: 'image/png' }), `photo-${i}.png`)
  const res = await fetch(`${server.url}/api/folders/default/media`, { method: 'POST', body: form })
  if (!res.ok) throw new Error(`upload: ${res.status}`)
  return (await res.json()).id
}

function connect(server, doc) {
  const provider = new WebsocketProvider(server.wsUrl, `office:${server.officeId}/board:default`, doc, { WebSocketPolyfill: WebSocket, disableBc: true })
  return { provider, synced: new Promise((r) => provider.on('sync', (s) => s && r())) }
}

/** Writes the board into the host; gives the ids of the cards to move. */
async function fill(server) {
  const media = []
  for (let i = 0; i < IMAGES; i++) media.push(await upload(server, i))
  const doc = new Y.Doc()
  const { provider, synced } = connect(server, doc)
  await synced
  const moved = []
  const staying = []
  const put = (m, values) => { for (const [k, v] of Object.entries(values)) m.set(k, v) }
  doc.transact(() => {
    const objects = doc.getMap('objects')
    const zOrder = doc.getArray('zOrder')
    const card = (list, i, x, y) => {
      const id = crypto.randomUUID()
      list.push(id)
      const m = new Y.Map()
      objects.set(id, m)
      const image = list === moved && i < IMAGES
      const type = image ? 'image' : ['text', 'label'][i % 2]
      put(m, { type, x, y, width: 200, height: 150, rotation: 0, createdAt: 1, updatedAt: 1 })
      if (image) {
        const path = `/media/folders/default/images/${media[i]}`
        put(m, { content: path, filePath: path, width: 300, height: 200 })
      } else if (type === 'label') m.set('content', `Label ${i}`)
      else {
        const p = new Y.XmlElement('paragraph')
        p.insert(0, [new Y.XmlText(`Note ${i}: who calls the landlord, and when`)])
        doc.getXmlFragment(`note:${id}`).insert(0, [p])
      }
      zOrder.push([id])
    }
    for (let i = 0; i < MOVED; i++) card(moved, i, 600 + (i % 20) * 340, 200 + Math.floor(i / 20) * 260)
    for (let i = 0; i < STAYING; i++) card(staying, i, 600 + (i % 20) * 340, 3000 + Math.floor(i / 20) * 260)
    const connections = doc.getMap('connections')
    const tie = (a, b, n) => put(connections.set(crypto.randomUUID(), new Y.Map()), {
      sourceObjectId: a, sourcePinId: `${a}-pin-top-left`, targetObjectId: b, targetPinId: `${b}-pin-top-right`,
      style: ['red', 'twine', 'chalk', 'dashed'][n % 4], createdAt: n, updatedAt: n,
    })
    let n = 0
    // 7n + 1 and n never meet modulo 200 (one is odd), so no thread ties a card to itself
    for (; n < THREADS - CROSSING; n++) tie(moved[n % MOVED], moved[(7 * n + 1) % MOVED], n)
    for (let i = 0; i < CROSSING; i++, n++) tie(moved[(i * 3) % MOVED], staying[i % STAYING], n)
  })
  const check = new Y.Doc()
  const reader = connect(server, check)
  await reader.synced
  while (check.getMap('connections').size < THREADS) await new Promise((r) => check.once('update', r))
  for (const p of [provider, reader.provider]) (p.destroy(), p.awareness.destroy())
  moved.media = media
  return moved
}

/** Resolves with performance.now() once the board at the path shows every card, drawn or culled. */
const boardDrawn = (page, path, cards) =>
  page.waitForFunction(
    ([path, cards]) => {
      if (location.pathname !== path) return false
      const chip = document.querySelector('.runtime-chip')
      const area = document.querySelector('.board-area')
      if (!chip || !/Synced/.test(chip.textContent) || !area) return false
      const drawn = document.querySelectorAll('.board-card').length
      return drawn + Number(area.dataset.hiddenCards ?? 0) === cards ? performance.now() : false
    },
    [path, cards],
    { polling: 'raf', timeout: 180000 },
  ).then((h) => h.jsonValue())

async function run(browser) {
  const office = makeOfficeDir()
  const server = await startServer({ office })
  try {
    const moved = await fill(server)
    const { context, page } = await person(browser)
    await page.goto(`${server.url}/board/default`)
    await boardDrawn(page, '/board/default', MOVED + STAYING + 1)
    await page.evaluate((ids) => {
      const pinia = document.querySelector('#__nuxt').__vue_app__.config.globalProperties.$pinia
      pinia._s.get('canvas').setSelection(ids)
    }, moved)
    await page.getByRole('button', { name: 'Move to a new case file', exact: true }).click()
    await page.getByPlaceholder('Name the new case file').fill('Repairs')
    const submit = page.getByRole('button', { name: 'Move', exact: true })
    await submit.waitFor()
    const t0 = await submit.evaluate((b) => {
      const t = performance.now()
      b.click()
      return t
    })
    await page.waitForURL((u) => u.pathname !== '/board/default', { timeout: 180000 })
    const path = new URL(page.url()).pathname
    // the new board: the moved cards, its folder card and the back link
    const moveMs = (await boardDrawn(page, path, MOVED + 2)) - t0
    // the pictures came along: the host serves them under the new case file
    const newId = path.split('/').pop()
    const copied = await fetch(`${server.url}/media/folders/${newId}/images/${moved.media[0]}`)
    if (!copied.ok) throw new Error(`a moved picture is not under the new case file: ${copied.status}`)
    await context.close()

    const alone = await person(browser)
    await alone.page.goto(`${server.url}${path}`)
    const openMs = await boardDrawn(alone.page, path, MOVED + 2)
    await alone.context.close()
    return { moveMs, openMs }
  } finally {
    await server.stop()
    rmSync(dirname(office), { recursive: true, force: true })
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
const browser = await launch()
const rows = []
try {
  for (let i = 0; i < RUNS; i++) rows.push(await run(browser))
} finally {
  await browser.close()
}
const move = median(rows.map((r) => r.moveMs))
const open = median(rows.map((r) => r.openMs))
console.log(`Move of ${MOVED} cards (${IMAGES} pictures) with ${THREADS} threads (${CROSSING} to staying cards), median of ${RUNS} runs`)
console.log('| measure | ms |')
console.log('|---|---:|')
console.log(`| confirm to the new board drawn | ${move.toFixed(0)} |`)
console.log(`| opening that board alone | ${open.toFixed(0)} |`)
console.log(`| ratio (target at most 3x) | ${(move / open).toFixed(2)}x |`)
