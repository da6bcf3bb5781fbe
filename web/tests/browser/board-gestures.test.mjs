// The board's gestures in Chromium against the real host: a marquee with the mouse, and on a
// touch screen a long press, a long press that turns into a marquee, a fling that coasts on and
// a two-finger pinch. Touches go in through the browser's own input (CDP), with timestamps
// 16 ms apart so the fling's speed does not depend on how busy the machine is.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import { camera, namedPerson, onPage, openBoard, settled, waitCamera } from './lib/board.mjs'
import { launch } from './lib/browser.mjs'
import { makeOfficeDir, startServer } from './lib/server.mjs'

const store = (page, fn, arg) =>
  page.evaluate(([src, arg]) => {
    const pinia = document.querySelector('#__nuxt').__vue_app__.config.globalProperties.$pinia
    return new Function('board', 'arg', `return (${src})(board, arg)`)(pinia._s.get('crdtBoard'), arg)
  }, [fn.toString(), arg])

// three narrow labels in a row and one far below them
const CARDS = [
  { id: 'label-a', x: 400, y: 300 },
  { id: 'label-b', x: 700, y: 300 },
  { id: 'label-c', x: 1000, y: 300 },
  { id: 'label-d', x: 400, y: 700 },
]

async function seed(page) {
  await store(page, (b, cards) => {
    for (const c of cards) b.createObject({ type: 'label', id: c.id, x: c.x, y: c.y, width: 200, height: 80, rotation: 0, content: c.id })
  }, CARDS)
  for (const c of CARDS) await page.locator(`.board-card[data-id="${c.id}"]`).waitFor()
}

const selectedIds = (page) => page.locator('.board-card.selected').evaluateAll((els) => els.map((e) => e.dataset.id).sort())

/** One finger or more through the browser's input, each step 16 ms after the last. */
function touchscreen(cdp) {
  let time = Date.now() / 1000
  const send = (type, points) => {
    time += 0.016
    return cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points.map((p, id) => ({ x: p.x, y: p.y, id })), timestamp: time })
  }
  return {
    start: (...points) => send('touchStart', points),
    move: (...points) => send('touchMove', points),
    end: () => send('touchEnd', []),
  }
}

test('board gestures with the mouse and on a touch screen', async (t) => {
  const server = await startServer({ office: makeOfficeDir(t) })
  t.after(() => server.stop())
  const browser = await launch(t)

  await t.test('Shift and a drag over the empty board selects the cards the marquee touches', async () => {
    const { context, page } = await namedPerson(browser, server, 'Ana Lima', '#2563eb')
    await openBoard(page, server)
    await seed(page)
    const from = await onPage(page, 350, 250)
    const to = await onPage(page, 750, 350)
    await page.keyboard.down('Shift')
    await page.mouse.move(from.x, from.y)
    await page.mouse.down()
    await page.mouse.move((from.x + to.x) / 2, (from.y + to.y) / 2, { steps: 3 })
    await page.locator('.board-marquee').waitFor()
    await page.mouse.move(to.x, to.y, { steps: 3 })
    await page.mouse.up()
    await page.keyboard.up('Shift')
    await page.locator('.board-marquee').waitFor({ state: 'detached' })
    await page.locator('.tool-status', { hasText: '2 selected' }).waitFor()
    assert.deepEqual(await selectedIds(page), ['label-a', 'label-b'])
    // the camera did not move for it
    assert.deepEqual(await onPage(page, 350, 250), from)
    assert.deepEqual(page.errors ?? [], [])
    await context.close()
  })

  await t.test('on a touch screen', async (t) => {
    const { context, page } = await namedPerson(browser, server, 'Ben Okoro', '#16a34a', { hasTouch: true })
    await openBoard(page, server)
    await seed(page)
    const cdp = await context.newCDPSession(page)
    const touch = touchscreen(cdp)

    await t.test('a long press on the empty board opens the menu there', async () => {
      const at = await onPage(page, 600, 520)
      await touch.start(at)
      const menu = page.locator('.board-menu')
      await menu.waitFor()
      await touch.end()
      await menu.getByText('Add', { exact: true }).waitFor()
      assert.equal(await page.locator('.board-card.selected').count(), 0)
      await page.keyboard.press('Escape')
      await menu.waitFor({ state: 'detached' })
    })

    await t.test('a long press that moves on draws a marquee instead', async () => {
      const from = await onPage(page, 650, 250)
      const to = await onPage(page, 1150, 380)
      await touch.start(from)
      await page.locator('.board-menu').waitFor()
      await touch.move({ x: from.x + 40, y: from.y + 20 })
      await page.locator('.board-menu').waitFor({ state: 'detached' })
      await page.locator('.board-marquee').waitFor()
      await touch.move(to)
      await touch.end()
      await page.locator('.tool-status', { hasText: '2 selected' }).waitFor()
      assert.deepEqual(await selectedIds(page), ['label-b', 'label-c'])
      assert.deepEqual(await onPage(page, 650, 250), from)
    })

    await t.test('a fling pans and the board coasts on after the finger lifts', async () => {
      await settled(page)
      const before = await camera(page)
      const area = await page.locator('.board-area').boundingBox()
      let p = { x: area.x + 1000, y: area.y + 600 }
      await touch.start(p)
      for (let i = 0; i < 8; i++) {
        p = { x: p.x - 30, y: p.y - 10 }
        await touch.move(p)
      }
      const lifted = await camera(page)
      assert.ok(lifted.x > before.x + 150, `the finger panned the board: ${JSON.stringify([before, lifted])}`)
      // a busy machine can finish the coast before a poll sees it: record every owner the camera has
      await page.evaluate(() => {
        const area = document.querySelector('.board-area')
        const owners = (window.__cameraOwners = [])
        new MutationObserver(() => owners.push(area.dataset.cameraOwner)).observe(area, {
          attributes: true,
          attributeFilter: ['data-camera-owner'],
        })
      })
      await touch.end()
      await page.waitForFunction(() => window.__cameraOwners.includes('coast'))
      await settled(page)
      const after = await camera(page)
      assert.ok(after.x > lifted.x + 20, `the board coasted on: ${JSON.stringify([lifted, after])}`)
      assert.ok(after.y >= lifted.y, 'and kept its direction')
      assert.equal(after.zoom, before.zoom)
      // no menu, no selection change from the fling
      assert.equal(await page.locator('.board-menu').count(), 0)
      assert.deepEqual(await selectedIds(page), ['label-b', 'label-c'])
    })

    await t.test('two fingers pinch the zoom about their midpoint', async () => {
      await settled(page)
      const before = await camera(page)
      const area = await page.locator('.board-area').boundingBox()
      const mid = { x: area.x + area.width / 2, y: area.y + area.height / 2 }
      const under = { x: (mid.x - area.x + before.x) / before.zoom, y: (mid.y - area.y + before.y) / before.zoom }
      await touch.start({ x: mid.x - 60, y: mid.y })
      await touch.start({ x: mid.x - 60, y: mid.y }, { x: mid.x + 60, y: mid.y })
      for (let s = 1; s <= 6; s++) await touch.move({ x: mid.x - 60 - 10 * s, y: mid.y }, { x: mid.x + 60 + 10 * s, y: mid.y })
      await touch.end()
      // 120 px apart, then 240: twice the zoom
      await waitCamera(page, (c, want) => Math.abs(c.zoom - want) < 1e-6, before.zoom * 2)
      await settled(page)
      const after = await camera(page)
      const still = { x: (mid.x - area.x + after.x) / after.zoom, y: (mid.y - area.y + after.y) / after.zoom }
      assert.ok(Math.abs(still.x - under.x) < 1 && Math.abs(still.y - under.y) < 1, `the midpoint stayed: ${JSON.stringify([under, still])}`)
      assert.equal(await page.locator('.board-menu').count(), 0)
    })

    assert.deepEqual(page.errors ?? [], [])
    await context.close()
  })
})
