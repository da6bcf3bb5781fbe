// Two people on one board against the real host: notes, typing, drags, threads, undo, presence,
// following, framing and the zoom limits.
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { test } from 'node:test'
import { launch, person } from './lib/browser.mjs'
import { makeOfficeDir, startServer } from './lib/server.mjs'

export const artefacts = join(import.meta.dirname, '.artifacts')

/** A person with a fixed name and colour in this office. */
export async function namedPerson(browser, server, name, color) {
  const p = await person(browser)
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

async function addFromToolbar(page, tip, bx, by) {
  await page.getByRole('button', { name: tip, exact: true }).click()
  await page.locator('.tool-status', { hasText: 'Click the cork to place the' }).waitFor()
  const at = await onPage(page, bx, by)
  const before = await page.locator('.board-card').evaluateAll((els) => els.map((e) => e.dataset.id))
  await page.mouse.click(at.x, at.y)
  const handle = await page.waitForFunction(
    (before) => [...document.querySelectorAll('.board-card')].map((e) => e.dataset.id).find((id) => !before.includes(id)),
    before,
  )
  return handle.jsonValue()
}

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
})
