// Shared steps of the board's browser tests.
import { join } from 'node:path'
import WebSocket from 'ws'
import { WebsocketProvider } from 'y-websocket'
import * as Y from 'yjs'
import { person } from './browser.mjs'

export const artefacts = join(import.meta.dirname, '..', '.artifacts')

/** A person with a fixed name and colour in this office (opts as for a browser context). */
export async function namedPerson(browser, server, name, color, opts = {}) {
  const p = await person(browser, opts)
  await p.context.addInitScript(
    ([key, identity]) => {
      if (!localStorage.getItem(key)) localStorage.setItem(key, identity)
    },
    [`vantry.identity.${server.officeId}`, JSON.stringify({ userId: crypto.randomUUID(), userName: name, color })],
  )
  return p
}

export async function openBoard(page, server, folderId = 'default') {
  await page.goto(`${server.url}/board/${folderId}`)
  await page.locator('.runtime-chip', { hasText: 'Synced' }).waitFor()
  await page.locator(`.board-card[data-id="folder-${folderId}"]`).waitFor()
}

/** The camera as the board area shows it. */
export async function camera(page) {
  const [x, y, zoom] = (await page.locator('.board-area').getAttribute('data-camera')).split(',').map(Number)
  return { x, y, zoom }
}

/** Where a board point is on the page. */
export async function onPage(page, bx, by) {
  const box = await page.locator('.board-area').boundingBox()
  const c = await camera(page)
  return { x: box.x + bx * c.zoom - c.x, y: box.y + by * c.zoom - c.y }
}

/** A card's stored place, read from its transform. */
export async function cardPlace(page, id) {
  const t = await page.locator(`.board-card[data-id="${id}"]`).evaluate((el) => el.style.transform)
  const m = /translate\(([-\d.]+)px, ([-\d.]+)px\)/.exec(t)
  return { x: Number(m[1]), y: Number(m[2]) }
}

/** Waits until the camera satisfies a test, polling on animation frames. */
export function waitCamera(page, fn, arg) {
  return page.waitForFunction(
    ([src, arg]) => {
      const [x, y, zoom] = document.querySelector('.board-area').dataset.camera.split(',').map(Number)
      return new Function('c', 'arg', `return (${src})(c, arg)`)({ x, y, zoom }, arg)
    },
    [fn.toString(), arg],
    { polling: 'raf' },
  )
}

/** Waits until no gesture holds the camera and no animation runs. */
export function settled(page) {
  return page.waitForFunction(() => {
    const d = document.querySelector('.board-area').dataset
    return d.cameraOwner === '' && d.cameraHeld === 'false'
  }, null, { polling: 'raf' })
}

/** Another peer on a board: its own document over the board socket, without a page. */
export function peer(server, folderId = 'default') {
  const doc = new Y.Doc()
  const provider = new WebsocketProvider(server.wsUrl, `office:${server.officeId}/board:${folderId}`, doc, {
    WebSocketPolyfill: WebSocket,
    disableBc: true,
  })
  const synced = new Promise((resolve) => provider.on('sync', (s) => s && resolve()))
  return { doc, provider, synced, close: () => (provider.destroy(), provider.awareness.destroy()) }
}

/** A board record as a peer writes it: a Y.Map of the given fields. */
export function record(fields) {
  const m = new Y.Map()
  for (const [k, v] of Object.entries(fields)) m.set(k, v)
  return m
}

/** The board's document as the host holds it, read over the board socket. */
export async function hostDocument(server, folderId) {
  const doc = new Y.Doc()
  const provider = new WebsocketProvider(server.wsUrl, `office:${server.officeId}/board:${folderId}`, doc, {
    WebSocketPolyfill: WebSocket,
    disableBc: true,
  })
  await new Promise((resolve) => provider.on('sync', (synced) => synced && resolve()))
  const update = Y.encodeStateAsUpdate(doc)
  provider.destroy()
  provider.awareness.destroy()
  return { doc, update }
}

// Places a card with a toolbar button at board point (bx, by); its id. With `hint`, waits for
// the status line to show it before the click on the cork.
export async function place(page, tip, bx, by, hint) {
  await page.getByRole('button', { name: tip, exact: true }).click()
  if (hint) await page.locator('.tool-status', { hasText: hint }).waitFor()
  const at = await onPage(page, bx, by)
  const before = await page.locator('.board-card').evaluateAll((els) => els.map((e) => e.dataset.id))
  await page.mouse.click(at.x, at.y)
  const handle = await page.waitForFunction(
    (before) => [...document.querySelectorAll('.board-card')].map((e) => e.dataset.id).find((id) => !before.includes(id)),
    before,
  )
  return handle.jsonValue()
}

// Types into a text note, then clicks away until it is no longer edited.
export async function typeNote(page, id, text) {
  await page.locator(`.board-card[data-id="${id}"] .note-body`).dblclick()
  await page.locator(`.board-card[data-id="${id}"] .ProseMirror[contenteditable="true"]`).waitFor()
  // the page focuses the new editor a moment after making it; keys typed before that are lost
  await page.waitForFunction((id) => document.activeElement?.closest(`.board-card[data-id="${id}"] .ProseMirror`), id)
  await page.keyboard.type(text)
  await page.locator(`.board-card[data-id="${id}"] .ProseMirror`, { hasText: text }).waitFor()
  await page.mouse.click(20, 840)
  await page.locator(`.board-card[data-id="${id}"] .ProseMirror[contenteditable="false"]`).waitFor()
}
