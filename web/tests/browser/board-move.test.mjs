import assert from 'node:assert/strict'
import { test } from 'node:test'
import { launch } from './lib/browser.mjs'
import { makeOfficeDir, startServer } from './lib/server.mjs'
import WebSocket from 'ws'
import { WebsocketProvider } from 'y-websocket'
import * as Y from 'yjs'
import { namedPerson, onPage, openBoard } from './lib/board.mjs'
import { png } from './lib/png.mjs'

// Moving records to a new case file on a real host, with a second person on the old board.

const stores = (page, fn, arg) => page.evaluate(([src, arg]) => {
  const pinia = document.querySelector('#__nuxt').__vue_app__.config.globalProperties.$pinia
  return new Function('board', 'canvas', 'arg', `return (${src})(board, canvas, arg)`)(pinia._s.get('crdtBoard'), pinia._s.get('canvas'), arg)
}, [fn.toString(), arg])

const records = (doc, root) => Object.fromEntries([...doc.getMap(root).entries()].map(([id, m]) => [id, m.toJSON()]))

async function folders(server) {
  const res = await fetch(`${server.url}/api/folders`)
  return (await res.json()).map((f) => f.id)
}

/** The host's copy of a board, followed live: `until(test)` resolves on the update that passes it. */
function hostBoard(t, server, folderId) {
  const doc = new Y.Doc()
  const provider = new WebsocketProvider(server.wsUrl, `office:${server.officeId}/board:${folderId}`, doc, { WebSocketPolyfill: WebSocket, disableBc: true })
  t.after(() => {
    provider.destroy()
    provider.awareness.destroy()
  })
  const synced = new Promise((resolve) => provider.on('sync', (ok) => ok && resolve()))
  const state = () => ({ objects: records(doc, 'objects'), connections: records(doc, 'connections'), doc })
  return {
    async until(ok) {
      await synced
      if (ok(state())) return state()
      return new Promise((resolve) => {
        const check = () => {
          if (!ok(state())) return
          doc.off('update', check)
          resolve(state())
        }
        doc.on('update', check)
      })
    },
  }
}

async function typeNote(page, id, text) {
  await page.locator(`.board-card[data-id="${id}"] .note-body`).dblclick()
  await page.locator(`.board-card[data-id="${id}"] .ProseMirror[contenteditable="true"]`).waitFor()
  await page.keyboard.type(text)
  await page.locator(`.board-card[data-id="${id}"] .ProseMirror`, { hasText: text }).waitFor()
}

async function startMove(page, name) {
  await stores(page, (_b, canvas) => canvas.setSelection(['note-a', 'label-b']))
  await page.getByRole('button', { name: 'Move to a new case file', exact: true }).click()
  await page.getByText('Move 2 records to', { exact: true }).waitFor()
  await page.getByPlaceholder('Name the new case file').fill(name)
  await page.getByRole('button', { name: 'Move', exact: true }).click()
}

test('moving two cards to a new case file', async (t) => {
  const server = await startServer({ office: makeOfficeDir(t) })
  t.after(() => server.stop())
  const browser = await launch(t)
  const ana = await namedPerson(browser, server, 'Ana Lima', '#2563eb')
  const ben = await namedPerson(browser, server, 'Ben Okoro', '#16a34a')
  await openBoard(ana.page, server)

  await stores(ana.page, (board) => {
    board.createObject({ type: 'text', id: 'note-a', x: 600, y: 200 })
    board.createObject({ type: 'label', id: 'label-b', x: 900, y: 200 })
    board.createObject({ type: 'label', id: 'label-s', x: 560, y: 620 })
    board.createConnection('note-a', 'note-a-pin-top-right', 'label-b', 'label-b-pin-top-left', 'twine', 'thread-ab')
    board.createConnection('note-a', 'note-a-pin-top-left', 'label-s', 'label-s-pin-top-left', 'red', 'thread-as')
    board.createConnection('label-b', 'label-b-pin-top-left', 'label-s', 'label-s-pin-top-right', 'red', 'thread-bs')
    board.stopCapturing()
  })
  await typeNote(ana.page, 'note-a', 'Rent strike')
  await ana.page.mouse.click(20, 840)

  const oldBoard = hostBoard(t, server, 'default')
  let newId
  await t.test('the cards, their threads and a back link arrive; a link card takes their place', async () => {
    await startMove(ana.page, 'Repairs')
    await ana.page.waitForURL((u) => /^\/board\/[0-9a-z]{10}$/.test(u.pathname) && !u.pathname.endsWith('/default'))
    newId = new URL(ana.page.url()).pathname.split('/').pop()
    await ana.page.locator('.runtime-chip', { hasText: 'Synced' }).waitFor()
    for (const id of ['note-a', 'label-b', `folder-${newId}`]) await ana.page.locator(`.board-card[data-id="${id}"]`).waitFor()
    await ana.page.locator('.board-card[data-id="note-a"] .ProseMirror', { hasText: 'Rent strike' }).waitFor()

    const there = await hostBoard(t, server, newId).until((s) => s.objects['note-a'] && s.connections['thread-ab'])
    const back = Object.entries(there.objects).find(([, o]) => o.type === 'folderLink')
    assert.ok(back, 'a back link on the new board')
    assert.deepEqual([back[1].folderId, back[1].x, back[1].y], ['default', 120, 610])
    assert.equal(there.objects[`folder-${newId}`].name, 'Repairs')
    assert.deepEqual(Object.keys(there.connections).sort(), ['thread-ab', 'thread-as', 'thread-bs'])
    assert.equal(there.connections['thread-ab'].targetObjectId, 'label-b')
    for (const id of ['thread-as', 'thread-bs']) assert.equal(there.connections[id].targetObjectId, back[0])
    assert.match(there.doc.getXmlFragment('note:note-a').toString(), /Rent strike/)

    const here = await oldBoard.until((s) => !s.objects['note-a'])
    const link = Object.entries(here.objects).find(([, o]) => o.type === 'folderLink')
    assert.ok(link, 'a link card on the old board')
    assert.deepEqual([link[1].folderId, link[1].name], [newId, 'Repairs'])
    assert.equal(here.objects['label-b'], undefined)
    // two threads ran from the moved cards to one staying card in one style: one remains
    assert.deepEqual(Object.keys(here.connections), ['thread-as'])
    assert.deepEqual([here.connections['thread-as'].sourceObjectId, here.connections['thread-as'].targetObjectId], [link[0], 'label-s'])
    assert.ok((await folders(server)).includes(newId))
  })

  await t.test('undo on the old board brings the cards and threads back and takes the link card away', async () => {
    await ana.page.goBack()
    await ana.page.waitForURL((u) => u.pathname === '/board/default')
    await ana.page.locator('.runtime-chip', { hasText: 'Synced' }).waitFor()
    const undo = ana.page.getByRole('button', { name: 'Undo', exact: true })
    await ana.page.waitForFunction(() => [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Undo' && !b.disabled))
    await undo.click()
    await ana.page.locator('.board-card[data-id="note-a"]').waitFor()
    const here = await oldBoard.until((s) => s.objects['note-a'] && s.objects['label-b'])
    assert.equal(Object.values(here.objects).filter((o) => o.type === 'folderLink').length, 0)
    assert.deepEqual(Object.keys(here.connections).sort(), ['thread-ab', 'thread-as', 'thread-bs'])
    assert.equal(here.connections['thread-as'].sourceObjectId, 'note-a')
    // the new case file stays
    assert.ok((await folders(server)).includes(newId))
  })

  await t.test('a moved note edited by someone else during the request: nothing moves, no new case file', async () => {
    await openBoard(ben.page, server)
    let release
    const held = new Promise((r) => (release = r))
    let seen
    const requested = new Promise((r) => (seen = r))
    await ana.page.route('**/api/folders/seeded', async (route) => {
      seen(/"id":"([0-9a-z]{10})"/.exec(route.request().postData() ?? '')?.[1])
      await held
      await route.continue()
    })
    const before = await folders(server)
    await startMove(ana.page, 'Evictions')
    await ana.page.getByText('Filing 2 records in Evictions', { exact: true }).waitFor()
    const heldId = await requested
    assert.match(heldId, /^[0-9a-z]{10}$/)

    await typeNote(ben.page, 'note-a', ' now')
    await ana.page.locator('.board-card[data-id="note-a"] .ProseMirror', { hasText: 'now' }).waitFor()
    const removal = ana.page.waitForResponse((r) => r.url().endsWith('/api/folders') && r.request().method() === 'DELETE')
    release()

    await ana.page.locator('.tool-status', { hasText: 'A record changed during the move. Nothing moved.' }).waitFor()
    assert.equal(await ana.page.locator('.tool-status').getAttribute('title'), 'The records are on this board as they were.')
    assert.equal(new URL(ana.page.url()).pathname, '/board/default')
    for (const id of ['note-a', 'label-b']) await ana.page.locator(`.board-card[data-id="${id}"]`).waitFor()
    // the host made the case file; the page takes it away again
    assert.ok((await removal).ok())
    assert.deepEqual((await folders(server)).sort(), before.sort())
    const here = await oldBoard.until(() => true)
    assert.ok(here.objects['note-a'] && here.objects['label-b'])
    assert.equal(Object.values(here.objects).filter((o) => o.type === 'folderLink').length, 0)

    // the next press clears the message
    await ana.page.mouse.click(20, 840)
    await ana.page.locator('.tool-status', { hasText: 'A record changed' }).waitFor({ state: 'detached' })
    await ana.page.unroute('**/api/folders/seeded')
  })

  await t.test("from the board's menu the link card goes to the menu's point", async () => {
    await ben.page.mouse.click(20, 840)
    await stores(ana.page, (_b, canvas) => canvas.setSelection(['note-a', 'label-b']))
    const at = await onPage(ana.page, 1000, 640)
    await ana.page.mouse.click(at.x, at.y, { button: 'right' })
    await ana.page.getByRole('menuitem', { name: 'Move 2 records to a new case file…', exact: true }).click()
    await ana.page.getByPlaceholder('Name the new case file').fill('Leases')
    await ana.page.getByRole('button', { name: 'Move', exact: true }).click()
    await ana.page.waitForURL((u) => !u.pathname.endsWith('/default'))
    const id = new URL(ana.page.url()).pathname.split('/').pop()
    const here = await oldBoard.until((s) => Object.values(s.objects).some((o) => o.type === 'folderLink' && o.folderId === id))
    const link = Object.values(here.objects).find((o) => o.type === 'folderLink' && o.folderId === id)
    assert.deepEqual([link.x, link.y, link.width, link.height, link.name], [1000, 640, 240, 160, 'Leases'])
  })

  await t.test('a moved picture arrives under the new case file and the host serves it there', async () => {
    const form = new FormData()
    form.append('file', new Blob([png(4, 3)], { type: 'image/png' }), 'street.png')
    const stored = await (await fetch(`${server.url}/api/folders/default/media`, { method: 'POST', body: form })).json()
    const path = `/media/folders/default/images/${stored.id}`
    await openBoard(ana.page, server)
    await stores(ana.page, (board, canvas, path) => {
      board.createObject({ type: 'image', id: 'image-p', x: 700, y: 900, content: path, filePath: path, fileName: 'street.png', mime: 'image/png', size: 1 })
      board.createObject({ type: 'label', id: 'label-c', x: 1100, y: 900 })
      canvas.setSelection(['image-p', 'label-c'])
    }, path)
    let sent
    const seeded = new Promise((r) => (sent = r))
    await ana.page.route('**/api/folders/seeded', async (route) => {
      sent(route.request().postDataBuffer().toString('latin1'))
      await route.continue()
    })
    await ana.page.getByRole('button', { name: 'Move to a new case file', exact: true }).click()
    await ana.page.getByPlaceholder('Name the new case file').fill('Street photos')
    await ana.page.getByRole('button', { name: 'Move', exact: true }).click()
    const body = await seeded
    const meta = JSON.parse(/name="meta"\r\n(?:[^\r\n]+\r\n)*\r\n(\{.*?\})\r\n--/s.exec(body)[1])
    assert.deepEqual(meta.media, [path])
    await ana.page.waitForURL((u) => u.pathname === `/board/${meta.id}`)
    const there = await hostBoard(t, server, meta.id).until((s) => s.objects['image-p'])
    const moved = `/media/folders/${meta.id}/images/${stored.id}`
    assert.deepEqual([there.objects['image-p'].content, there.objects['image-p'].filePath], [moved, moved])
    assert.equal((await fetch(`${server.url}${moved}`)).status, 200)
    await ana.page.locator('.board-card[data-id="image-p"] img').waitFor()
  })

  for (const p of [ana.page, ben.page]) assert.deepEqual(p.errors ?? [], [])
})
