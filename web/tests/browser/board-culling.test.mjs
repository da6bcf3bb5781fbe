// Cards in the culling margin are made but not painted until they come near the view, cards
// beyond it are not made at all, and a contact card cuts a long name to its width.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import { camera, namedPerson, openBoard, peer, record, settled, waitCamera } from './lib/board.mjs'
import { launch } from './lib/browser.mjs'
import { makeOfficeDir, startServer } from './lib/server.mjs'

test('culling margin and contact card lines', async (t) => {
  const server = await startServer({ office: makeOfficeDir(t) })
  t.after(() => server.stop())
  const browser = await launch(t)
  const { page } = await namedPerson(browser, server, 'Ana Lima', '#2563eb')
  await openBoard(page, server)
  await settled(page)
  const c = await camera(page)
  assert.equal(c.zoom, 1)
  const area = await page.locator('.board-area').boundingBox()

  const other = peer(server)
  t.after(() => other.close())
  await other.synced
  const { doc } = other
  const y = c.y + 200
  doc.transact(() => {
    const objects = doc.getMap('objects')
    const put = (id, fields) => {
      objects.set(id, record({ x: 0, y, rotation: 0, createdAt: 1, updatedAt: 1, ...fields }))
      doc.getArray('zOrder').push([id])
    }
    put('seen', { type: 'label', x: c.x + 400, content: 'In view' })
    put('margin', { type: 'label', x: c.x + area.width + 60, content: 'Just past the edge' })
    put('far', { type: 'label', x: c.x + area.width + 900, content: 'Far away' })
    put('person', { type: 'contactCard', x: c.x + 800, name: 'Maximiliana Wolkenstein-Oberhausen of the Riverside Tenants', role: 'Volunteer', contactId: 'c1', photoPath: '' })
    put('short', { type: 'contactCard', x: c.x + 1000, name: 'Ana', role: 'Treasurer of the Riverside Tenants Union and its Food Bank', contactId: 'c2', photoPath: '' })
  })

  await t.test('a card in the margin is made but not shown; one beyond it is not made', async () => {
    await page.locator('.board-card[data-id="margin"]').waitFor({ state: 'attached' })
    assert.equal(await page.locator('.board-card[data-id="seen"]').isVisible(), true)
    assert.equal(await page.locator('.board-card[data-id="margin"]').isVisible(), false)
    assert.match(await page.locator('.board-card[data-id="margin"]').getAttribute('class'), /\bahead\b/)
    assert.equal(await page.locator('.board-card[data-id="far"]').count(), 0)
  })

  await t.test('a pan that brings the margin card into view shows it', async () => {
    await page.mouse.move(area.x + area.width / 2, area.y + area.height / 2)
    await page.mouse.wheel(300, 0)
    await waitCamera(page, (cam, x0) => cam.x > x0 + 100, c.x)
    await settled(page)
    await page.locator('.board-card[data-id="margin"]').waitFor({ state: 'visible' })
    assert.doesNotMatch(await page.locator('.board-card[data-id="margin"]').getAttribute('class'), /\bahead\b/)
  })

  await t.test('a contact card cuts a long name or role to its width with an ellipsis', async () => {
    const line = (id, cls) => page.locator(`.board-card[data-id="${id}"] .${cls}`)
    await line('person', 'contact-name').waitFor()
    // lines cut while a web font was still loading are cut again once it is there
    await page.evaluate(() => document.fonts.ready.then(() => new Promise((r) => requestAnimationFrame(() => r()))))
    const name = await line('person', 'contact-name').textContent()
    assert.match(name, /^Maximiliana.*…$/)
    assert.equal(await line('person', 'contact-role').textContent(), 'Volunteer')
    assert.equal(await line('short', 'contact-name').textContent(), 'Ana')
    assert.match(await line('short', 'contact-role').textContent(), /^Treasurer.*…$/)
    for (const [id, cls] of [['person', 'contact-name'], ['short', 'contact-role']]) {
      const fits = await line(id, cls).evaluate((el) => el.scrollWidth <= el.clientWidth)
      assert.equal(fits, true, `${id} ${cls} fits its card`)
    }
  })

  assert.deepEqual(page.errors ?? [], [])
})
