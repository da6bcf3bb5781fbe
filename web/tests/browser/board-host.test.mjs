// The host reads what the real front-end writes: a board built in Chromium is counted by
// /api/folders/stats, and its document is kept as a fixture for the host's own export tests
// (VANTRY_UPDATE_FIXTURES=1 writes it again).
import assert from 'node:assert/strict'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { test } from 'node:test'
import { artefacts, camera, hostDocument, namedPerson, openBoard, place, settled, typeNote, waitCamera } from './lib/board.mjs'
import { launch } from './lib/browser.mjs'
import { makeOfficeDir, startServer } from './lib/server.mjs'

const fixtures = join(import.meta.dirname, '..', '..', '..', 'host', 'tests', 'export', 'fixtures', 'web-board')

async function tie(page, fromId, toId) {
  const pin = await page.locator(`.board-card[data-id="${fromId}"] .board-pin`).first().boundingBox()
  const target = await page.locator(`.board-card[data-id="${toId}"]`).boundingBox()
  const threads = await page.locator('.board-thread').count()
  await page.mouse.move(pin.x + pin.width / 2, pin.y + pin.height / 2)
  await page.mouse.down()
  await page.mouse.move(target.x + target.width / 2, target.y + target.height * 0.7, { steps: 5 })
  await page.mouse.up()
  await page.waitForFunction((n) => document.querySelectorAll('.board-thread').length === n + 1, threads)
}

test('the host counts and keeps what the board page writes', async (t) => {
  mkdirSync(artefacts, { recursive: true })
  const server = await startServer({ office: makeOfficeDir(t) })
  t.after(() => server.stop())
  const browser = await launch(t)
  const ana = await namedPerson(browser, server, 'Ana Lima', '#2563eb')
  const page = ana.page
  await openBoard(page, server)

  const note = await place(page, 'Add text note', 520, 300)
  await typeNote(page, note, 'Bring banners to the march')
  const todo = await place(page, 'Add to-do list', 820, 300)
  const line = page.locator(`.board-card[data-id="${todo}"] input[aria-label="Add a line"]`)
  for (const text of ['Call the printer', 'Book the hall']) {
    await line.fill(text)
    await line.press('Enter')
    await page.locator(`.board-card[data-id="${todo}"] .todo-text`, { hasText: text }).waitFor()
  }
  await page.locator(`.board-card[data-id="${todo}"] .todo-item`, { hasText: 'Call the printer' }).locator('input[type="checkbox"]').check()
  await page.locator(`.board-card[data-id="${todo}"] .todo-foot`, { hasText: '1 of 2 done' }).waitFor()
  const label = await place(page, 'Add label', 520, 560)
  await page.locator(`.board-card[data-id="${label}"] .label`).dblclick()
  await page.getByLabel('Label text').fill('Spring tenants drive')
  await page.getByLabel('Label text').press('Enter')
  await page.locator(`.board-card[data-id="${label}"] .label-text`, { hasText: 'Spring tenants drive' }).waitFor()
  await tie(page, note, todo)
  await tie(page, label, note)

  // a busier board for the picture
  const extra = []
  for (const [tip, x, y] of [['Add text note', 1100, 300], ['Add text note', 1080, 560], ['Add label', 700, 760], ['Add to-do list', 150, 620]]) {
    extra.push(await place(page, tip, x, y))
  }
  await typeNote(page, extra[0], 'Flyers: 500 copies, two languages')
  await typeNote(page, extra[1], 'Meet at the library steps, 10:00')
  await tie(page, todo, extra[0])
  await tie(page, extra[1], extra[3])

  await t.test('/api/folders/stats counts the cards and threads', async () => {
    const stats = await (await fetch(`${server.url}/api/folders/stats`)).json()
    const s = stats.default ?? stats.find?.((e) => e.folderId === 'default')
    assert.ok(s, JSON.stringify(stats))
    assert.equal(s.objectCount, 7)
    assert.equal(s.noteCount, 5)
    assert.equal(s.todoCount, 2)
    assert.equal(s.connectionCount, 4)
  })

  await t.test('the document the host holds has the texts, lines and threads', async () => {
    const { doc, update } = await hostDocument(server, 'default')
    const objects = doc.getMap('objects')
    assert.equal(objects.get(todo).get('heading'), 'To-Do')
    const items = [...objects.get(todo).entries()].filter(([k, v]) => k.startsWith('item:') && v).map(([, v]) => v)
    assert.deepEqual(items.map((i) => [i.text, i.done]).sort(), [['Book the hall', false], ['Call the printer', true]])
    assert.equal(items.find((i) => i.done).checkedBy, 'Ana Lima')
    assert.match(doc.getXmlFragment(`note:${note}`).toString(), /Bring banners to the march/)
    assert.equal(doc.getMap('connections').size, 4)
    if (process.env.VANTRY_UPDATE_FIXTURES) {
      mkdirSync(fixtures, { recursive: true })
      writeFileSync(join(fixtures, 'board.update'), update)
      writeFileSync(join(fixtures, 'ids.json'), `${JSON.stringify({ note, todo, label }, null, 2)}\n`)
    }
  })

  await t.test('searching brings a match into view; clearing goes back', async () => {
    const area = await page.locator('.board-area').boundingBox()
    await page.mouse.move(area.x + 200, area.y + 300)
    await page.keyboard.down('Control')
    for (let i = 0; i < 6; i++) await page.mouse.wheel(0, -400)
    await page.keyboard.up('Control')
    await settled(page)
    const before = await camera(page)
    const match = page.locator(`.board-card[data-id="${extra[1]}"]`)
    await page.getByRole('button', { name: 'Show search' }).click()
    await page.getByLabel('Search board…').fill('library steps')
    await page.locator(`.board-card.matched[data-id="${extra[1]}"]`).waitFor()
    await page.waitForFunction((id) => {
      const area = document.querySelector('.board-area')
      if (area.dataset.cameraOwner !== '') return false
      const a = area.getBoundingClientRect()
      const r = document.querySelector(`.board-card[data-id="${id}"]`)?.getBoundingClientRect()
      return !!r && r.left >= a.left && r.right <= a.right && r.top >= a.top && r.bottom <= a.bottom
    }, extra[1], { polling: 'raf' })
    assert.ok(await match.isVisible())
    await page.getByRole('button', { name: 'Clear search' }).click()
    await waitCamera(page, (c, b) => Math.abs(c.x - b.x) < 0.5 && Math.abs(c.y - b.y) < 0.5 && Math.abs(c.zoom - b.zoom) < 1e-6, before)
    await page.getByRole('button', { name: 'Hide search' }).click()
  })

  await t.test('a picture of a busy board is kept', async () => {
    await page.getByRole('button', { name: 'Frame all' }).click()
    await settled(page)
    await page.screenshot({ path: join(artefacts, 'busy-board.png') })
  })

  assert.deepEqual(page.errors ?? [], [])
})
