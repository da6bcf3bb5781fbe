// Two people on one board against the real host: notes, typing, drags, threads, undo, presence,
// following, framing and the zoom limits.
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { test } from 'node:test'
import { artefacts, camera, cardPlace, hostDocument, namedPerson, onPage, openBoard, place, settled, waitCamera } from './lib/board.mjs'
import { launch } from './lib/browser.mjs'
import { makeOfficeDir, startServer } from './lib/server.mjs'

const addFromToolbar = (page, tip, bx, by) => place(page, tip, bx, by, 'Click the cork to place the')

test('a board shared by two people', async (t) => {
  mkdirSync(artefacts, { recursive: true })
  const server = await startServer({ office: makeOfficeDir(t) })
  t.after(() => server.stop())
  const browser = await launch(t)
  const ana = await namedPerson(browser, server, 'Ana Lima', '#2563eb')
  const ben = await namedPerson(browser, server, 'Ben Okoro', '#16a34a')
  await openBoard(ana.page, server)
  await openBoard(ben.page, server)

  let note
  await t.test('a note added from the toolbar appears at the snapped place for both', async () => {
    note = await addFromToolbar(ana.page, 'Add text note', 613, 207)
    await ben.page.locator(`.board-card[data-id="${note}"]`).waitFor()
    for (const { page } of [ana, ben]) assert.deepEqual(await cardPlace(page, note), { x: 620, y: 200 })
    await ana.page.locator('.tool-status', { hasText: '1 selected' }).waitFor()
  })

  await t.test('typing shows for the other with a caret and the name', async () => {
    await ana.page.locator(`.board-card[data-id="${note}"] .note-body`).dblclick()
    await ana.page.locator(`.board-card[data-id="${note}"] .ProseMirror[contenteditable="true"]`).waitFor()
    await ana.page.keyboard.type('Bring banners')
    const other = ben.page.locator(`.board-card[data-id="${note}"] .ProseMirror`)
    await other.filter({ hasText: 'Bring banners' }).waitFor()
    const caret = ben.page.locator(`.board-card[data-id="${note}"] .note-caret-name`)
    await caret.filter({ hasText: 'Ana Lima' }).waitFor()
    assert.equal(await caret.evaluate((el) => el.style.backgroundColor), 'rgb(37, 99, 235)')
    await ana.page.keyboard.press('Escape')
    await ana.page.mouse.click(30, 700)
  })

  await t.test('a live drag shows for the other, then the final place', async () => {
    const from = await onPage(ana.page, 700, 260)
    await ana.page.mouse.move(from.x, from.y)
    await ana.page.mouse.down()
    await ana.page.mouse.move(from.x + 60, from.y + 30, { steps: 4 })
    await ana.page.mouse.move(from.x + 100, from.y + 40, { steps: 4 })
    await ben.page.waitForFunction((id) => document.querySelector(`.board-card[data-id="${id}"]`).style.transform.startsWith('translate(720px, 240px)'), note)
    assert.deepEqual(await cardPlace(ben.page, note), { x: 720, y: 240 })
    await ana.page.mouse.up()
    await ana.page.waitForFunction((id) => document.querySelector(`.board-card[data-id="${id}"]`).style.transform.startsWith('translate(720px, 240px)'), note)
    assert.deepEqual(await cardPlace(ana.page, note), { x: 720, y: 240 })
  })

  let label
  await t.test('a thread between two cards', async () => {
    label = await addFromToolbar(ben.page, 'Add label', 300, 620)
    await ana.page.locator(`.board-card[data-id="${label}"]`).waitFor()
    const pin = await ana.page.locator(`.board-card[data-id="${note}"] .board-pin`).first().boundingBox()
    const target = await onPage(ana.page, 460, 660)
    await ana.page.mouse.move(pin.x + pin.width / 2, pin.y + pin.height / 2)
    await ana.page.mouse.down()
    await ana.page.mouse.move(target.x, target.y, { steps: 6 })
    await ana.page.mouse.up()
    for (const { page } of [ana, ben]) await page.locator('.board-thread').waitFor()
    assert.equal(await ben.page.locator('.board-thread').count(), 1)
  })

  await t.test('Delete takes the card and its threads; Mod-Z brings them back', async () => {
    const at = await onPage(ben.page, 460, 650)
    await ben.page.mouse.click(at.x, at.y)
    await ben.page.locator('.tool-status', { hasText: '1 selected' }).waitFor()
    await ben.page.keyboard.press('Delete')
    for (const { page } of [ana, ben]) {
      await page.locator(`.board-card[data-id="${label}"]`).waitFor({ state: 'detached' })
      await page.locator('.board-thread').waitFor({ state: 'detached' })
    }
    await ben.page.keyboard.press('Control+z')
    for (const { page } of [ana, ben]) {
      await page.locator(`.board-card[data-id="${label}"]`).waitFor()
      await page.locator('.board-thread').waitFor()
    }
  })

  await t.test('presence shows the other person, and Follow moves the camera to theirs', async () => {
    const chip = ben.page.locator('.presence-chip')
    await chip.waitFor()
    assert.equal((await chip.locator('.presence-count').textContent()).trim(), '1')
    assert.equal(await chip.getAttribute('title'), 'Follow someone on this board')
    // Ana looks elsewhere
    const area = await ana.page.locator('.board-area').boundingBox()
    await ana.page.mouse.move(area.x + 600, area.y + 500)
    for (let i = 0; i < 8; i++) await ana.page.mouse.wheel(0, 120)
    await ana.page.keyboard.down('Control')
    await ana.page.mouse.wheel(0, -200)
    await ana.page.keyboard.up('Control')
    await waitCamera(ana.page, (c) => c.zoom > 1)
    // the published view settles when the wheel hold ends
    await ana.page.waitForFunction(() => !document.querySelector('.board-area').dataset.camera.includes('NaN'))
    await chip.click()
    await ben.page.getByRole('menuitem', { name: /Ana Lima/ }).click()
    await ben.page.locator('.board-follow-bar', { hasText: 'Following Ana Lima' }).waitFor()
    // both areas are the same size, so the follower's camera ends where the leader's is
    const same = (c, t) => Math.abs(c.x - t.x) < 2 && Math.abs(c.y - t.y) < 2 && Math.abs(c.zoom - t.zoom) < 0.001
    await settled(ana.page)
    const target = await camera(ana.page)
    try {
      await waitCamera(ben.page, same, target)
    } catch (err) {
      throw new Error(`follower at ${JSON.stringify(await camera(ben.page))}, leader at ${JSON.stringify(target)}: ${err.message}`)
    }
    await ben.page.getByRole('button', { name: 'Stop following' }).click()
    await ben.page.locator('.board-follow-bar').waitFor({ state: 'detached' })
  })

  await t.test('"Frame all" brings every card into view', async () => {
    await ben.page.getByRole('button', { name: 'Frame all' }).click()
    await settled(ben.page)
    const framed = () => {
      if (document.querySelector('.board-area').dataset.cameraOwner !== '') return false
      const area = document.querySelector('.board-area').getBoundingClientRect()
      const cards = [...document.querySelectorAll('.board-card')]
      return cards.length === 3 && cards.every((c) => {
        const r = c.getBoundingClientRect()
        return r.left >= area.left && r.right <= area.right && r.top >= area.top && r.bottom <= area.bottom
      })
    }
    try {
      await ben.page.waitForFunction(framed, null, { polling: 'raf', timeout: 5000 })
    } catch (err) {
      const rects = await ben.page.evaluate(() => [...document.querySelectorAll('.board-card, .board-area')].map((c) => JSON.stringify(c.getBoundingClientRect())))
      throw new Error(`${JSON.stringify(await camera(ben.page))} ${rects.join(' ')}: ${err.message}`)
    }
    assert.ok((await camera(ben.page)).zoom <= 1)
  })

  await t.test('zoom stops at its limits', async () => {
    const area = await ben.page.locator('.board-area').boundingBox()
    await ben.page.mouse.move(area.x + area.width / 2, area.y + area.height / 2)
    await ben.page.keyboard.down('Control')
    for (let i = 0; i < 40; i++) await ben.page.mouse.wheel(0, 400)
    const out = await camera(ben.page)
    for (let i = 0; i < 5; i++) await ben.page.mouse.wheel(0, 400)
    assert.equal((await camera(ben.page)).zoom, out.zoom)
    assert.ok(out.zoom >= 0.1 && out.zoom < 0.6, `zoomed out to ${out.zoom}`)
    for (let i = 0; i < 60; i++) await ben.page.mouse.wheel(0, -400)
    await ben.page.keyboard.up('Control')
    assert.equal((await camera(ben.page)).zoom, 5)
  })

  await t.test('a contact card placed from the index follows a rename in the index', async () => {
    const index = await ben.context.newPage()
    await index.goto(`${server.url}/cards`)
    await index.getByRole('status').filter({ hasText: 'Synced' }).waitFor()
    await index.getByLabel('Name a card').fill('Rosa Parkes')
    await index.getByLabel('Name a card').press('Enter')
    const editor = index.getByRole('dialog', { name: 'New card' })
    await editor.getByLabel('Role').fill('Treasurer')
    await editor.getByRole('button', { name: 'Save' }).click()
    await editor.waitFor({ state: 'detached' })

    await ana.page.getByRole('button', { name: 'Frame all' }).click()
    await settled(ana.page)
    await ana.page.getByRole('button', { name: 'Place a contact card', exact: true }).click()
    const pick = ana.page.getByRole('dialog', { name: 'Place a contact card' })
    await pick.getByText('Pick a card from the index. Then click the cork where you want it.').waitFor()
    await pick.getByRole('button', { name: /Rosa Parkes/ }).click()
    await pick.waitFor({ state: 'detached' })
    const area = await ana.page.locator('.board-area').boundingBox()
    await ana.page.mouse.click(area.x + area.width - 200, area.y + area.height - 220)
    const contact = ana.page.locator('.board-card[data-kind="contactCard"]')
    await contact.locator('.contact-name', { hasText: 'Rosa Parkes' }).waitFor()
    assert.equal(await contact.locator('.contact-role').textContent(), 'Treasurer')

    await index.locator('.index-cell', { hasText: 'Rosa Parkes' }).dblclick()
    const edit = index.getByRole('dialog', { name: 'Edit card' })
    await edit.getByLabel('Name').fill('Rosa L. Parkes')
    await edit.getByRole('button', { name: 'Save' }).click()
    await edit.waitFor({ state: 'detached' })
    await contact.locator('.contact-name', { hasText: 'Rosa L. Parkes' }).waitFor()
    await ben.page.getByRole('button', { name: 'Frame all' }).click()
    await ben.page.locator('.board-card[data-kind="contactCard"] .contact-name', { hasText: 'Rosa L. Parkes' }).waitFor()
    // and the stored record was refreshed, for readers without the index
    const id = await contact.getAttribute('data-id')
    const { doc } = await hostDocument(server, 'default')
    assert.equal(doc.getMap('objects').get(id).get('name'), 'Rosa L. Parkes')
    assert.equal(doc.getMap('objects').get(id).get('role'), 'Treasurer')
    await index.close()
  })

  assert.deepEqual([...(ana.page.errors ?? []), ...(ben.page.errors ?? [])], [])
})
