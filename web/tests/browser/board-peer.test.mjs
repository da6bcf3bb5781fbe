// Whatever another peer writes into the board or its awareness, the page keeps drawing: links
// only for safe addresses and without stored classes, colours normalised, names as text.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import * as Y from 'yjs'
import { namedPerson, openBoard, peer, record } from './lib/board.mjs'
import { launch } from './lib/browser.mjs'
import { makeOfficeDir, startServer } from './lib/server.mjs'

test('a hostile peer cannot break the board page', async (t) => {
  const server = await startServer({ office: makeOfficeDir(t) })
  t.after(() => server.stop())
  const browser = await launch(t)
  const ana = await namedPerson(browser, server, 'Ana Lima', '#2563eb')
  const page = ana.page
  await openBoard(page, server)
  await page.evaluate(() => {
    window.__opened = []
    window.open = (...args) => {
      window.__opened.push(args)
      return null
    }
  })

  const mallory = peer(server)
  t.after(() => mallory.close())
  await mallory.synced
  mallory.doc.transact(() => {
    const objects = mallory.doc.getMap('objects')
    const zOrder = mallory.doc.getArray('zOrder')
    objects.set('note-1', record({ type: 'text', x: 500, y: 300, width: 260, height: 180, textColor: 'red;background:url(x)' }))
    const p = new Y.XmlElement('paragraph')
    const text = new Y.XmlText()
    text.insert(0, 'bad', { link: { href: 'javascript:window.__owned=1', class: 'evil' } })
    text.insert(3, ' good', { link: { href: 'https://example.org/a', class: 'evil', target: '_self', rel: 'opener' } })
    text.insert(8, ' <img src=x onerror="window.__owned=2">')
    p.insert(0, [text])
    mallory.doc.getXmlFragment('note:note-1').insert(0, [p])
    objects.set('odd-1', record({ type: 'nonsense', x: 820, y: 300, width: 'wide', fontSize: 1e300, content: '<b>kept as text</b>' }))
    objects.set('far-1', record({ type: 'label', x: 1e308, y: -5, content: 'far away' }))
    objects.set('todo-1', record({ type: 'todo', x: 500, y: 560, 'item:a': { text: 42 }, 'item:b': { text: 'real line', done: 'yes' }, 'item:c': null }))
    objects.set('junk', 'not a record')
    zOrder.push(['note-1', 'odd-1', 'missing', 'far-1', 'todo-1'])
    mallory.doc.getMap('connections').set('c1', record({ sourceObjectId: 'note-1', targetObjectId: 'gone', style: 'laser' }))
  })
  mallory.provider.awareness.setLocalState({
    user: { id: 'mallory', name: '<b>Mallory</b>', color: 'url(javascript:1)' },
    pointer: { x: 600, y: 400 },
    drag: { objects: { 'note-1': { x: 'left', y: 0 } } },
    view: { x: 1, y: 1, zoom: -3 },
  })

  await t.test('the records draw with their defaults', async () => {
    await page.locator('.board-card[data-id="note-1"] .ProseMirror', { hasText: 'good' }).waitFor()
    await page.locator('.board-card[data-id="odd-1"]').waitFor()
    assert.equal(await page.locator('.board-card[data-id="odd-1"]').getAttribute('data-kind'), 'text')
    const todo = page.locator('.board-card[data-id="todo-1"]')
    assert.deepEqual(await todo.locator('.todo-text').allTextContents(), ['real line'])
    assert.equal(await todo.locator('input[type="checkbox"]').isChecked(), false)
    assert.equal(await page.locator('.board-thread').count(), 0)
  })

  await t.test('links draw only for safe addresses, never with a stored class', async () => {
    const links = page.locator('.board-card[data-id="note-1"] a')
    assert.equal(await links.count(), 2)
    const attrs = await links.evaluateAll((as) => as.map((a) => ({ href: a.getAttribute('href'), cls: a.getAttribute('class'), target: a.target, rel: a.rel })))
    assert.deepEqual(attrs, [
      { href: null, cls: null, target: '_blank', rel: 'noopener noreferrer nofollow' },
      { href: 'https://example.org/a', cls: null, target: '_blank', rel: 'noopener noreferrer nofollow' },
    ])
    await links.nth(1).click()
    assert.deepEqual(await page.evaluate(() => window.__opened), [['https://example.org/a', '_blank', 'noopener']])
    await links.nth(0).click()
    assert.equal(await page.evaluate(() => window.__opened.length), 1)
  })

  await t.test('the peer shows by name as text, in a normalised colour', async () => {
    const pointer = page.locator('.board-pointer')
    await pointer.waitFor()
    assert.equal(await pointer.locator('.board-pointer-name').textContent(), '<b>Mallory</b>')
    assert.match(await pointer.locator('.board-pointer-dot').evaluate((el) => el.style.background), /^rgb\(\d+, \d+, \d+\)$/)
    assert.equal(await page.locator('.board-area b').count(), 0)
    assert.equal(await page.evaluate(() => window.__owned ?? 0), 0)
  })

  await t.test('a record that cannot be drawn can still be deleted, and the page keeps working', async () => {
    await page.locator('.board-card[data-id="odd-1"]').click()
    await page.keyboard.press('Delete')
    await page.locator('.board-card[data-id="odd-1"]').waitFor({ state: 'detached' })
    // the peer sees the deletion; the page still places cards
    if (mallory.doc.getMap('objects').has('odd-1')) await new Promise((resolve) => mallory.doc.getMap('objects').observe(() => !mallory.doc.getMap('objects').has('odd-1') && resolve()))
    await page.getByRole('button', { name: 'Add label', exact: true }).click()
    const area = await page.locator('.board-area').boundingBox()
    await page.mouse.click(area.x + 300, area.y + 700)
    await page.locator('.board-card[data-kind="label"]').waitFor()
  })

  assert.deepEqual(page.errors ?? [], [])
})
