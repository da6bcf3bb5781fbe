import assert from 'node:assert/strict'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { test } from 'node:test'
import { launch } from './lib/browser.mjs'
import { makeOfficeDir, startServer } from './lib/server.mjs'
import { hostDocument, namedPerson, openBoard, onPage } from './lib/board.mjs'
import { png } from './lib/png.mjs'

const store = (page, fn, arg) => page.evaluate(([src, arg]) => {
  const pinia = document.querySelector('#__nuxt').__vue_app__.config.globalProperties.$pinia
  return new Function('board', 'arg', `return (${src})(board, arg)`)(pinia._s.get('crdtBoard'), arg)
}, [fn.toString(), arg])

async function addFromToolbar(page, tip, bx, by) {
  await page.getByRole('button', { name: tip, exact: true }).click()
  const at = await onPage(page, bx, by)
  const before = await page.locator('.board-card').evaluateAll((els) => els.map((e) => e.dataset.id))
  await page.mouse.click(at.x, at.y)
  const handle = await page.waitForFunction((before) => [...document.querySelectorAll('.board-card')].map((e) => e.dataset.id).find((id) => !before.includes(id)), before)
  return handle.jsonValue()
}

test('the kinds on a real board', async (t) => {
  const server = await startServer({ office: makeOfficeDir(t) })
  t.after(() => server.stop())
  const browser = await launch(t)
  const ana = await namedPerson(browser, server, 'Ana Lima', '#2563eb')
  const ben = await namedPerson(browser, server, 'Ben Okoro', '#16a34a')
  await openBoard(ana.page, server)
  await openBoard(ben.page, server)
  // the cards made here, for the host's fixture
  const kinds = {}

  await t.test('poll: both vote at once, both count', async () => {
    const id = await addFromToolbar(ana.page, 'Add poll', 700, 260)
    kinds.poll = id
    const card = ana.page.locator(`.board-card[data-id="${id}"]`)
    await card.getByLabel('Option 1').fill('Tea')
    await card.getByLabel('Option 2').fill('Coffee')
    await card.getByRole('button', { name: 'Start Poll' }).click()
    for (const [p, opt] of [[ana.page, 'Tea'], [ben.page, 'Coffee']]) {
      const c = p.locator(`.board-card[data-id="${id}"]`)
      await c.getByText(opt, { exact: true }).click()
    }
    await Promise.all([ana.page, ben.page].map((p) => p.locator(`.board-card[data-id="${id}"]`).getByRole('button', { name: 'Vote', exact: true }).click()))
    for (const p of [ana.page, ben.page]) await p.locator(`.board-card[data-id="${id}"]`).getByText('2 votes so far').waitFor()
  })

  await t.test('sign-up: both take the last place, one seat and one reserve', async () => {
    const id = await addFromToolbar(ana.page, 'Add sign-up sheet', 100, 600)
    kinds.signup = id
    const card = ana.page.locator(`.board-card[data-id="${id}"]`)
    await card.getByLabel('Job').fill('Tea tent')
    await card.getByRole('button', { name: 'Post it' }).click()
    for (const p of [ana.page, ben.page]) {
      const c = p.locator(`.board-card[data-id="${id}"]`)
      await c.locator('.signup-open').click()
      await c.locator('.signup-line input').waitFor()
    }
    await Promise.all([ana.page, ben.page].map((p) => p.keyboard.press('Enter')))
    for (const p of [ana.page, ben.page]) {
      const c = p.locator(`.board-card[data-id="${id}"]`)
      await c.locator('.signup-reserves li').waitFor()
      assert.equal(await c.locator('.signup-line:not(.open)').count(), 1)
      assert.match(await c.locator('.signup-foot').innerText(), /1 of 1 place taken/)
    }
  })

  await t.test('event: a future date is in the statistics', async () => {
    const id = await addFromToolbar(ana.page, 'Add event', 1000, 500)
    kinds.event = id
    const card = ana.page.locator(`.board-card[data-id="${id}"]`)
    await card.getByLabel('Your event title').fill('Assembly')
    await card.getByRole('button', { name: 'Meeting', exact: true }).click()
    await card.getByRole('button', { name: 'Every month', exact: true }).click()
    await card.getByLabel('A line about it…').fill('Bring the rent ledgers')
    await card.getByRole('button', { name: 'Next month' }).click()
    await card.locator('td button', { hasText: /^15$/ }).click()
    await card.getByRole('button', { name: 'Post it' }).click()
    await ben.page.locator(`.board-card[data-id="${id}"] .event-foot`).getByText(/^in /).waitFor()
    // The host counts the event once the update reaches it; ask it until it does.
    const events = await ana.page.waitForFunction(async () => {
      const stats = await (await fetch('/api/folders/stats')).json()
      const events = stats.default?.events ?? []
      return events.length ? events : null
    }, null, { polling: 100 })
    const [event] = await events.jsonValue()
    kinds.eventDate = await store(ana.page, (b, id) => b.objectsById[id].date, id)
    assert.deepEqual(event, { date: kinds.eventDate, repeat: 'monthly', eventType: 'meeting' })
  })

  await t.test('image: natural size written once; documents offer actions only for board media', async () => {
    const form = new FormData()
    form.append('file', new Blob([png(160, 90)], { type: 'image/png' }), 'wide.png')
    const up = await (await fetch(`${server.url}/api/folders/default/media`, { method: 'POST', body: form, headers: { origin: server.url } })).json()
    const path = `/media/folders/default/images/${up.id}`
    const img = await store(ana.page, (b, path) => b.placeObject({ type: 'image', x: 400, y: 500, content: path }), path)
    await ana.page.waitForFunction((id) => document.querySelector(`.board-card[data-id="${id}"] img`)?.complete, img)
    // The size is written by whoever loads the picture first; wait until it reaches the other person.
    const o = await ben.page.waitForFunction((id) => {
      const o = document.querySelector('#__nuxt').__vue_app__.config.globalProperties.$pinia._s.get('crdtBoard').objectsById[id]
      return o?.originalWidth && { w: o.originalWidth, h: o.originalHeight, height: o.height }
    }, img)
    assert.deepEqual(await o.jsonValue(), { w: 160, h: 90, height: Math.round(284 / (160 / 90) + 60) })
    const evil = await store(ana.page, (b) => b.placeObject({ type: 'document', x: 800, y: 600, content: 'javascript:alert(1)', fileName: 'x.pdf' }))
    const good = await store(ana.page, (b, path) => b.placeObject({ type: 'document', x: 1100, y: 600, content: path.replace('images', 'files'), fileName: 'Plan.PDF', size: 1536 }), path)
    await ben.page.locator(`.board-card[data-id="${good}"]`).getByRole('button', { name: 'Open' }).waitFor()
    await ben.page.locator(`.board-card[data-id="${evil}"] .document-foot`).waitFor()
    assert.equal(await ben.page.locator(`.board-card[data-id="${evil}"] button`).count(), 0)
    assert.match(await ben.page.locator(`.board-card[data-id="${good}"]`).innerText(), /1\.5 KB/)
    Object.assign(kinds, { image: img, document: good, evilDocument: evil })
  })

  await t.test('pin map: two pins, threads to one, removing that pin removes both threads, undo restores them', async () => {
    const map = await store(ana.page, (b) => b.placeObject({ type: 'pinMap', x: 40, y: 300, content: '' }))
    kinds.pinMap = map
    await ana.page.evaluate((id) => document.querySelector('#__nuxt').__vue_app__.config.globalProperties.$pinia._s.get('canvas').select(id), map)
    await ana.page.locator(`.board-card[data-id="${map}"]`).getByRole('button', { name: 'Place pins' }).click({ force: true })
    await ana.page.locator(`.board-card[data-id="${map}"] .pinmap-picture`).click({ position: { x: 600, y: 100 }, force: true })
    await ana.page.locator(`.board-card[data-id="${map}"] .pinmap-picture`).click({ position: { x: 640, y: 40 }, force: true })
    await ben.page.waitForFunction((id) => document.querySelectorAll(`.board-card[data-id="${id}"] .pinmap-pin`).length === 2, map)
    // in the order they are drawn: the first one drawn is the one pressed below
    const pins = await store(ana.page, (b, id) => Object.values(b.objectsById[id].pins).sort((p, q) => p.createdAt - q.createdAt || (p.id < q.id ? -1 : 1)).map((p) => p.id), map)
    await store(ana.page, (b, [id, pin, poll]) => {
      b.createConnection(id, pin[0], id, pin[1])
      b.createConnection(poll, `${poll}-pin-top-left`, id, pin[0])
      b.stopCapturing()
    }, [map, pins, kinds.poll])
    await ben.page.waitForFunction(() => document.querySelector('#__nuxt').__vue_app__.config.globalProperties.$pinia._s.get('crdtBoard').connections.length === 2)
    await ana.page.locator(`.board-card[data-id="${map}"] .pinmap-pin`).first().dispatchEvent('pointerdown', { pointerType: 'mouse', button: 0, bubbles: true })
    await ben.page.waitForFunction((id) => document.querySelectorAll(`.board-card[data-id="${id}"] .pinmap-pin`).length === 1, map)
    assert.equal(await store(ben.page, (b) => b.connections.length), 0)
    await store(ana.page, (b) => b.undo())
    await ben.page.waitForFunction((id) => document.querySelectorAll(`.board-card[data-id="${id}"] .pinmap-pin`).length === 2, map)
    assert.equal(await store(ben.page, (b) => b.connections.length), 2)
  })

  await t.test('dropped files: the copying box, then the card; a 413 shows the too-large text', async () => {
    const drop = (page, name, type, bytes, at) => page.evaluate(([name, type, bytes, at]) => {
      const pinia = document.querySelector('#__nuxt').__vue_app__.config.globalProperties.$pinia
      pinia._s.get('mediaTransit').dropFiles([new File([new Uint8Array(bytes)], name, { type })], at)
    }, [name, type, bytes, at])
    await ana.page.route('**/api/folders/default/media', (route) => route.fulfill({ status: 413, body: '{"error":"payload_too_large"}' }))
    await drop(ana.page, 'huge.png', 'image/png', [...png(4, 4)], { x: 500, y: 300 })
    await ana.page.locator('.transit.refused', { hasText: 'File is too large (max 100 MB)' }).waitFor()
    await ana.page.locator('.transit.refused').click({ force: true })
    await ana.page.locator('.transit').waitFor({ state: 'detached' })
    await ana.page.unroute('**/api/folders/default/media')
    const before = await store(ana.page, (b) => b.objects.length)
    await drop(ana.page, 'small.png', 'image/png', [...png(30, 20)], { x: 560, y: 320 })
    await ana.page.waitForFunction((n) => {
      const pinia = document.querySelector('#__nuxt').__vue_app__.config.globalProperties.$pinia
      return pinia._s.get('crdtBoard').objects.length === n + 1
    }, before)
    const made = await store(ana.page, (b) => { const o = b.objects[b.objects.length - 1]; return { type: o.type, x: o.x, y: o.y, fileName: o.fileName, content: o.content } })
    assert.equal(made.type, 'image')
    assert.deepEqual([made.x, made.y], [560, 320])
    assert.match(made.content, /^\/media\/folders\/default\/images\/[0-9a-z]+$/)
  })

  await t.test('the host counts every kind the page wrote, and keeps the board for the export fixture', async () => {
    // the host counts what reached it; ask until all of it has
    const want = { pollCount: 1, signupCount: 1, eventCount: 1, mediaCount: 2, pinMapCount: 1, documentCount: 2, connectionCount: 2 }
    const stats = await ana.page.waitForFunction(async (want) => {
      const s = (await (await fetch('/api/folders/stats')).json()).default
      return s && Object.entries(want).every(([k, v]) => s[k] === v) && s
    }, want, { polling: 100 })
    assert.equal((await stats.jsonValue()).events.length, 1)
    const { update } = await hostDocument(server, 'default')
    if (process.env.VANTRY_UPDATE_FIXTURES) {
      const fixtures = join(import.meta.dirname, '..', '..', '..', 'host', 'tests', 'export', 'fixtures', 'web-board')
      mkdirSync(fixtures, { recursive: true })
      writeFileSync(join(fixtures, 'kinds.update'), update)
      writeFileSync(join(fixtures, 'kinds.json'), `${JSON.stringify(kinds, null, 2)}\n`)
    }
  })

  for (const p of [ana, ben]) assert.deepEqual((p.page.errors ?? []).map(String), [])
})
