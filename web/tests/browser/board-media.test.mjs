// Media cards added from the toolbar and the board's menu: the file choice, the copy with its
// box, the placing click, refusals, proportions on resize, files dropped on the cork, and the
// desktop's own dialogs and import command (through a stand-in shell).
import assert from 'node:assert/strict'
import { test } from 'node:test'
import { launch, person } from './lib/browser.mjs'
import { camera, namedPerson, onPage, openBoard } from './lib/board.mjs'
import { installFakeBridge } from './lib/fakeBridge.mjs'
import { png } from './lib/png.mjs'
import { makeOfficeDir, startServer } from './lib/server.mjs'

const MEDIA_ROUTE = '**/api/folders/default/media'

const store = (page, name, fn, arg) => page.evaluate(([name, src, arg]) => {
  const pinia = document.querySelector('#__nuxt').__vue_app__.config.globalProperties.$pinia
  return new Function('s', 'arg', `return (${src})(s, arg)`)(pinia._s.get(name), arg)
}, [name, fn.toString(), arg])
const board = (page, fn, arg) => store(page, 'crdtBoard', fn, arg)

/** The id of the first card of a kind that was not there before. */
async function newCard(page, type, before) {
  const h = await page.waitForFunction(([type, before]) => {
    const b = document.querySelector('#__nuxt').__vue_app__.config.globalProperties.$pinia._s.get('crdtBoard')
    return b.objects.find((o) => o.type === type && !before.includes(o.id))?.id
  }, [type, before])
  return h.jsonValue()
}
const ids = (page) => board(page, (b) => b.objects.map((o) => o.id))

/** Presses an add button (or menu entry) and answers the file chooser it opens. */
async function chooseFile(page, press, file) {
  const chooser = page.waitForEvent('filechooser')
  await press()
  const fc = await chooser
  await fc.setFiles(file)
  return fc
}

async function upload(server, name, bytes, type) {
  const form = new FormData()
  form.append('file', new Blob([bytes], { type }), name)
  const r = await fetch(`${server.url}/api/folders/default/media`, { method: 'POST', body: form, headers: { origin: server.url } })
  assert.equal(r.status, 200)
  return r.json()
}

test('media cards from the toolbar and the menu', async (t) => {
  const server = await startServer({ office: makeOfficeDir(t) })
  t.after(() => server.stop())
  const browser = await launch(t)
  const ana = await namedPerson(browser, server, 'Ana Lima', '#2563eb')
  const page = ana.page
  await openBoard(page, server)
  const picture = png(160, 90)
  let image

  await t.test('an image from its file: the copying box at the clicked place, then the picture; its size is written once', async () => {
    let release
    const held = new Promise((r) => (release = r))
    await page.route(MEDIA_ROUTE, async (route) => {
      await held
      await route.continue()
    })
    const fc = await chooseFile(page, () => page.getByRole('button', { name: 'Add image', exact: true }).click(), { name: 'wide.png', mimeType: 'image/png', buffer: picture })
    assert.equal(await fc.element().getAttribute('accept'), 'image/*')
    await page.locator('.tool-status', { hasText: 'Click the cork to place the image' }).waitFor()
    const before = await ids(page)
    const at = await onPage(page, 405, 288)
    await page.mouse.click(at.x, at.y)
    await page.locator('.transit', { hasText: 'Copying wide.png' }).waitFor()
    assert.equal(await board(page, (b) => b.objects.filter((o) => o.type === 'image').length), 0)
    release()
    image = await newCard(page, 'image', before)
    await page.locator('.transit').waitFor({ state: 'detached' })
    await page.unroute(MEDIA_ROUTE)
    await page.locator(`.board-card.selected[data-id="${image}"] img`).waitFor()
    const o = await page.waitForFunction((id) => {
      const o = document.querySelector('#__nuxt').__vue_app__.config.globalProperties.$pinia._s.get('crdtBoard').objectsById[id]
      return o.originalWidth > 0 && o
    }, image)
    const rec = await o.jsonValue()
    assert.deepEqual(
      [rec.x, rec.y, rec.originalWidth, rec.originalHeight, rec.aspectRatio, rec.height],
      [400, 280, 160, 90, 160 / 90, Math.round(284 / (160 / 90) + 60)],
    )
    assert.match(rec.content, /^\/media\/folders\/default\/images\/[0-9a-z]+$/)
    assert.equal(rec.filePath, rec.content)

    // a second reader loads the same picture and writes nothing
    const ben = await namedPerson(browser, server, 'Ben Okoro', '#16a34a')
    await openBoard(ben.page, server)
    await ben.page.waitForFunction((id) => {
      const img = document.querySelector(`.board-card[data-id="${id}"] img`)
      return img?.complete && img.naturalWidth === 160
    }, image)
    await ben.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
    assert.equal(await board(ben.page, (b) => b.doc.store.clients.has(b.doc.clientID)), false)
    await ben.context.close()
  })

  await t.test('resizing the picture keeps its proportions: width to a multiple of 20, height from the width', async () => {
    await store(page, 'canvas', (c, id) => c.select(id), image)
    const card = page.locator(`.board-card.selected[data-id="${image}"]`)
    const grip = card.locator('.board-grip')
    const g = await grip.boundingBox()
    const zoom = (await camera(page)).zoom
    await page.mouse.move(g.x + g.width / 2, g.y + g.height / 2)
    await page.mouse.down()
    await page.mouse.move(g.x + g.width / 2 + 47 * zoom, g.y + g.height / 2 + 5 * zoom, { steps: 4 })
    await page.mouse.up()
    const size = await page.waitForFunction((id) => {
      const o = document.querySelector('#__nuxt').__vue_app__.config.globalProperties.$pinia._s.get('crdtBoard').objectsById[id]
      return o.width !== 300 && { width: o.width, height: o.height }
    }, image)
    assert.deepEqual(await size.jsonValue(), { width: 340, height: Math.round(324 / (160 / 90) + 60) })
  })

  await t.test('a 413 for a file with no place yet: the toolbar shows the too-large text, placing ends, nothing is written', async () => {
    await page.route(MEDIA_ROUTE, (route) => route.fulfill({ status: 413, body: '{"error":"payload_too_large"}' }))
    const before = await ids(page)
    await chooseFile(page, () => page.getByRole('button', { name: 'Add image', exact: true }).click(), { name: 'huge.png', mimeType: 'image/png', buffer: picture })
    const chip = page.locator('.media-refusal', { hasText: 'File is too large (max 100 MB)' })
    await chip.waitFor()
    assert.equal(await chip.getAttribute('title'), 'Vantry placed nothing on the board.')
    await page.locator('.tool-status', { hasText: 'Ready' }).or(page.locator('.tool-status', { hasText: 'selected' })).waitFor()
    await chip.click()
    await chip.waitFor({ state: 'detached' })
    assert.deepEqual(await ids(page), before)
    await page.unroute(MEDIA_ROUTE)
  })

  await t.test('a picture chosen for a document is refused with its text and never copied', async () => {
    let copies = 0
    const count = (r) => r.url().includes('/api/folders/default/media') && copies++
    page.on('request', count)
    const fc = await chooseFile(page, () => page.getByRole('button', { name: 'Add document', exact: true }).click(), { name: 'photo.jpg', mimeType: 'image/jpeg', buffer: picture })
    assert.equal(await fc.element().getAttribute('accept'), null)
    const chip = page.locator('.media-refusal', { hasText: 'That file is an image. Place it with ADD IMAGE.' })
    await chip.waitFor()
    await chip.click()
    page.off('request', count)
    assert.equal(copies, 0)
  })

  await t.test('a pin map from the menu at a point: placed there, selected, taking pins until Escape', async () => {
    const before = await ids(page)
    const at = await onPage(page, 760, 560)
    await page.mouse.click(at.x, at.y, { button: 'right' })
    await chooseFile(page, () => page.getByRole('menuitem', { name: 'pin map…' }).click(), { name: 'map.png', mimeType: 'image/png', buffer: png(200, 100) })
    const map = await newCard(page, 'pinMap', before)
    assert.deepEqual(await board(page, (b, id) => [b.objectsById[id].x, b.objectsById[id].y], map), [760, 560])
    const card = page.locator(`.board-card.selected[data-id="${map}"]`)
    await card.getByRole('button', { name: 'Done dropping pins' }).waitFor()
    await page.keyboard.press('Escape')
    await card.getByRole('button', { name: 'Place pins' }).waitFor()
  })

  await t.test('files dropped on the cork: kinds from type and extension, 24 apart, snapped', async () => {
    const before = await ids(page)
    const dt = await page.evaluateHandle(() => {
      const dt = new DataTransfer()
      dt.items.add(new File([new Uint8Array([0, 0, 0, 24])], 'clip.MOV', { type: 'application/octet-stream' }))
      dt.items.add(new File(['minutes'], 'minutes', { type: '' }))
      return dt
    })
    const at = await onPage(page, 60, 540)
    await page.locator('.board-area').dispatchEvent('dragover', { dataTransfer: dt, clientX: at.x, clientY: at.y })
    await page.locator('.board-area').dispatchEvent('drop', { dataTransfer: dt, clientX: at.x, clientY: at.y })
    const video = await newCard(page, 'video', before)
    const doc = await newCard(page, 'document', before)
    const places = await board(page, (b, ids) => ids.map((id) => [b.objectsById[id].x, b.objectsById[id].y]), [video, doc])
    assert.deepEqual(places, [[60, 540], [80, 560]])
    assert.equal(await board(page, (b, id) => b.objectsById[id].fileName, doc), 'minutes')
    await page.locator(`.board-card[data-id="${doc}"]`).getByRole('button', { name: 'Save' }).waitFor()
  })

  await t.test('a file pasted on the page goes to the last pointer position', async () => {
    const before = await ids(page)
    const at = await onPage(page, 300, 620)
    await page.mouse.move(at.x, at.y)
    await page.evaluate(() => {
      const dt = new DataTransfer()
      dt.items.add(new File(['a,b\n1,2\n'], 'rota.csv', { type: 'text/csv' }))
      window.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }))
    })
    const doc = await newCard(page, 'document', before)
    assert.deepEqual(await board(page, (b, id) => [b.objectsById[id].x, b.objectsById[id].y, b.objectsById[id].mime], doc), [300, 620, 'text/csv'])
    await page.locator(`.board-card[data-id="${doc}"]`).getByRole('button', { name: 'Open' }).waitFor()
  })

  await t.test('a document pinned to the end of a thread from the menu is tied to it once placed', async () => {
    const before = await ids(page)
    const threads = await board(page, (b) => b.connections.length)
    const pin = await page.locator(`.board-card[data-id="${image}"] .board-pin`).first().boundingBox()
    const end = await onPage(page, 1000, 300)
    await page.mouse.move(pin.x + pin.width / 2, pin.y + pin.height / 2)
    await page.mouse.down()
    await page.mouse.move(end.x, end.y, { steps: 5 })
    await page.mouse.up()
    await page.locator('.board-menu', { hasText: 'Pin to a new' }).waitFor()
    await chooseFile(page, () => page.getByRole('menuitem', { name: 'document…' }).click(), { name: 'minutes.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4\n%%EOF\n') })
    const doc = await newCard(page, 'document', before)
    await page.waitForFunction((n) => document.querySelector('#__nuxt').__vue_app__.config.globalProperties.$pinia._s.get('crdtBoard').connections.length === n + 1, threads)
    const tie = await board(page, (b, doc) => b.connections.find((c) => c.targetObjectId === doc), doc)
    assert.equal(tie.sourceObjectId, image)
  })

  assert.deepEqual((page.errors ?? []).map(String), [])
})

test('media cards in the desktop window: its dialogs, the import command, Open and Save', async (t) => {
  const server = await startServer({ office: makeOfficeDir(t) })
  t.after(() => server.stop())
  const browser = await launch(t)
  const entry = await upload(server, 'wide.png', png(160, 90), 'image/png')
  const pdf = await upload(server, 'Plan.pdf', Buffer.from('%PDF-1.4\n%%EOF\n'), 'application/pdf')
  const session = {
    wsUrl: `ws://127.0.0.1:${server.wsPort}`, wsPort: server.wsPort, httpPort: server.httpPort, persistenceDegraded: false,
    network: { kind: 'lan', ssid: null }, localIps: [], officeId: server.officeId, officeName: server.officeName, officeShade: null, officeCabinet: null,
  }
  const office = { id: server.officeId, name: server.officeName, path: server.dataDir, lastOpenedAt: 1, open: true, missing: false, problem: null, syncWarning: false, shade: null, cabinet: null }
  const { context, page } = await person(browser)
  await installFakeBridge(context, {
    answers: {
      get_host_session: { ok: true, value: session },
      list_offices: { ok: true, value: { offices: [office], openId: server.officeId } },
      office_status: { ok: true, value: { state: 'open', id: server.officeId, name: server.officeName, path: server.dataDir } },
      import_media: { ok: true, value: entry },
      save_media_copy: { ok: true, value: null },
    },
    dialogs: {
      pick_file: { ok: true, value: 'file:///home/ana/Pictures/wide%20shot.png' },
      save_file: { ok: true, value: '/home/ana/Plan copy.pdf' },
    },
  })
  await openBoard(page, server)
  const calls = () => page.evaluate(() => window.__fakeBridgeCalls.filter((c) => c.op !== 'window' && c.command !== 'get_host_session' && c.command !== 'office_status'))
  const seen = (await calls()).length

  const before = await ids(page)
  await page.getByRole('button', { name: 'Add image', exact: true }).click()
  await page.locator('.tool-status', { hasText: 'Click the cork to place the image' }).waitFor()
  const at = await onPage(page, 600, 400)
  await page.mouse.click(at.x, at.y)
  const image = await newCard(page, 'image', before)
  const made = (await calls()).slice(seen)
  assert.deepEqual(made.slice(0, 2), [
    { op: 'dialog', action: 'pick_file', title: 'Select Image', filters: [{ name: 'Image Files', extensions: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg'] }] },
    { op: 'invoke', command: 'import_media', args: { folderId: 'default', filePath: '/home/ana/Pictures/wide shot.png' } },
  ])
  const rec = await board(page, (b, id) => b.objectsById[id], image)
  assert.equal(rec.content, `/media/folders/default/images/${entry.id}`)
  // the desktop shows the host's media through its HTTP address
  const src = await page.locator(`.board-card[data-id="${image}"] img`).getAttribute('src')
  assert.equal(src, `http://127.0.0.1:${server.httpPort}/media/folders/default/images/${entry.id}`)
  await page.waitForFunction((id) => document.querySelector('#__nuxt').__vue_app__.config.globalProperties.$pinia._s.get('crdtBoard').objectsById[id].originalWidth === 160, image)

  const path = `/media/folders/default/files/${pdf.id}`
  const open = await board(page, (b, path) => b.placeObject({ type: 'document', x: 100, y: 700, content: path, fileName: 'Plan.pdf', mime: 'application/pdf', size: 15 }), path)
  const save = await board(page, (b, path) => b.placeObject({ type: 'document', x: 400, y: 700, content: path, fileName: 'budget.xlsx', size: 15 }), path)
  const mark = (await calls()).length
  await page.locator(`.board-card[data-id="${open}"]`).getByRole('button', { name: 'Open' }).click()
  await page.locator(`.board-card[data-id="${save}"]`).getByRole('button', { name: 'Save' }).click()
  await page.waitForFunction((n) => window.__fakeBridgeCalls.some((c) => c.command === 'save_media_copy'), mark)
  const acted = (await calls()).slice(mark)
  assert.deepEqual(acted, [
    { op: 'open_url', url: `http://127.0.0.1:${server.httpPort}${path}?original=1&name=Plan.pdf` },
    { op: 'dialog', action: 'save_file', title: 'Save a copy', defaultPath: 'budget.xlsx', filters: [] },
    { op: 'invoke', command: 'save_media_copy', args: { mediaPath: path, destination: '/home/ana/Plan copy.pdf' } },
  ])
  assert.deepEqual((page.errors ?? []).map(String), [])
})
