// The cabinet against the real host: making, opening, recolouring, archiving, unarchiving and
// deleting case files, and the backup chip in a browser and, with the fake shell, in the desktop.
import assert from 'node:assert/strict'
import { rmSync } from 'node:fs'
import { dirname } from 'node:path'
import { test } from 'node:test'
import WebSocket from 'ws'
import { WebsocketProvider } from 'y-websocket'
import * as Y from 'yjs'
import { launch, person } from './lib/browser.mjs'
import { installFakeBridge } from './lib/fakeBridge.mjs'
import { makeOfficeDir, startServer } from './lib/server.mjs'

/** A server over a fresh office that is removed only once the server has stopped writing to it. */
async function serverFor(t) {
  const office = makeOfficeDir()
  const server = await startServer({ office })
  t.after(async () => {
    await server.stop()
    rmSync(dirname(office), { recursive: true, force: true })
  })
  return server
}

async function api(server, method, body) {
  const res = await fetch(`${server.url}/api/folders`, {
    method,
    headers: body ? { 'content-type': 'application/json' } : {},
    body: body ? JSON.stringify(body) : undefined,
  })
  assert.ok(res.ok, `${method} /api/folders: ${res.status}`)
  return method === 'DELETE' ? null : res.json()
}

/** Writes cards into a case file's board over the board socket, as another participant would. */
async function writeCards(server, folderId, cards) {
  const doc = new Y.Doc()
  const provider = new WebsocketProvider(server.wsUrl, `office:${server.officeId}/board:${folderId}`, doc, { WebSocketPolyfill: WebSocket, disableBc: true })
  await new Promise((r) => provider.on('sync', (synced) => synced && r()))
  doc.transact(() => {
    for (const card of cards) {
      const m = new Y.Map()
      doc.getMap('objects').set(crypto.randomUUID(), m)
      for (const [k, v] of Object.entries({ x: 100, y: 100, createdAt: 1, updatedAt: Date.now(), ...card })) m.set(k, v)
    }
  })
  // a second reader sees the cards once the host has them
  const check = new Y.Doc()
  const reader = new WebsocketProvider(server.wsUrl, `office:${server.officeId}/board:${folderId}`, check, { WebSocketPolyfill: WebSocket, disableBc: true })
  await new Promise((r) => reader.on('sync', (synced) => synced && r()))
  while (check.getMap('objects').size < cards.length) await new Promise((r) => check.once('update', r))
  for (const p of [provider, reader]) (p.destroy(), p.awareness.destroy())
}

const MONTHS = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC']

const drawer = (page, id) => page.locator(`li.drawer[data-folder-id="${id}"]`)

async function status(page, text) {
  await page.getByRole('status').filter({ hasText: text }).waitFor()
}

test('the cabinet in a browser', async (t) => {
  const server = await serverFor(t)
  const browser = await launch(t)
  const { page } = await person(browser)
  const existing = await api(server, 'GET')

  await t.test('a new case file named in the form opens its board', async () => {
    await page.goto(`${server.url}/folders`)
    await status(page, 'Ready')
    if (existing.length === 0) {
      await page.getByText('HOW TO START A BOARD').waitFor()
      await page.getByText('No case files yet. Type a name above and click New.').waitFor()
    }
    const field = page.getByRole('textbox', { name: 'Name a new case file' })
    const button = page.getByRole('button', { name: 'New case file' })
    assert.equal(await button.isDisabled(), true)
    await field.fill('Hall campaign')
    await page.getByRole('group', { name: 'Colour of the new case file' }).getByRole('button', { name: 'Blush' }).click()
    await field.press('Enter')
    await page.waitForURL(/\/board\/[0-9a-z]{10}$/)
    const id = page.url().split('/').pop()
    const made = (await api(server, 'GET')).find((f) => f.id === id)
    assert.deepEqual([made.name, made.color, made.archived], ['Hall campaign', '#dcc4c4', false])
  })

  let hall
  let other
  await t.test('a click on a drawer opens its board; the drawers show the store order, newest first', async () => {
    other = await api(server, 'POST', { name: 'Tenants union', color: '#c4ccd8' })
    hall = (await api(server, 'GET')).find((f) => f.name === 'Hall campaign')
    await page.goto(`${server.url}/folders`)
    await status(page, 'Ready')
    const ids = await page.locator('.cabinet-wing.working li.drawer').evaluateAll((els) => els.map((e) => e.dataset.folderId))
    assert.deepEqual(ids.slice(0, 2), [other.id, hall.id])
    assert.equal(await page.locator('.bank[data-home="true"]').getAttribute('data-pattern'), 'catalog')
    await drawer(page, hall.id).locator('.drawer-label').click()
    await page.waitForURL(`${server.url}/board/${hall.id}`)
    await page.goto(`${server.url}/folders`)
    await status(page, 'Ready')
  })

  await t.test('recolour: the drawer shows the colour and the host stores it', async () => {
    const d = drawer(page, hall.id)
    await d.hover()
    await d.getByRole('group', { name: 'Colour of Hall campaign' }).getByRole('button', { name: 'Periwinkle' }).click()
    await page.waitForFunction((id) => document.querySelector(`li.drawer[data-folder-id="${id}"]`)?.dataset.colour === '#c4ccd8', hall.id)
    await status(page, 'Ready')
    assert.equal((await api(server, 'GET')).find((f) => f.id === hall.id).color, '#c4ccd8')
    assert.match(page.url(), /\/folders\/?$/)
  })

  await t.test('archive moves the drawer into the plan chest, dusty and closed; unarchive returns it', async () => {
    await drawer(page, hall.id).hover()
    await page.getByRole('button', { name: 'Archive', exact: true }).and(page.getByTitle('Archive Hall campaign')).click()
    const archived = page.locator('.cabinet-wing.archive').locator(`li.drawer[data-folder-id="${hall.id}"]`)
    await archived.waitFor()
    assert.deepEqual(
      [await archived.getAttribute('data-pattern'), await archived.getAttribute('data-dust'), await archived.locator('.drawer-pull').getAttribute('aria-label')],
      ['plan', '1', null],
    )
    assert.equal((await api(server, 'GET')).find((f) => f.id === hall.id).archived, true)
    // an archived drawer does not open
    await archived.locator('.drawer-label').click()
    assert.match(page.url(), /\/folders\/?$/)
    await archived.getByTitle('Return Hall campaign to the cabinet').click()
    await page.locator('.cabinet-wing.working').locator(`li.drawer[data-folder-id="${hall.id}"]`).waitFor()
    assert.equal(await page.locator('.cabinet-wing.archive').count(), 0)
    assert.equal((await api(server, 'GET')).find((f) => f.id === hall.id).archived, false)
  })

  await t.test('delete asks in a dialog; "Keep it" keeps the case file, "Delete" removes it', async () => {
    await drawer(page, other.id).hover()
    await page.getByTitle('Delete Tenants union').click()
    const dialog = page.getByRole('dialog', { name: 'Delete this case file' })
    await dialog.waitFor()
    assert.equal(
      (await dialog.locator('.ui-dialog-body').innerText()).trim(),
      `The host deletes the board, the records and the media of Tenants union from its disk, at boards/${other.id}. You cannot undo this. To keep the case file, archive its drawer instead.`,
    )
    await dialog.getByRole('button', { name: 'Keep it' }).click()
    await dialog.waitFor({ state: 'detached' })
    assert.ok((await api(server, 'GET')).some((f) => f.id === other.id))
    await drawer(page, other.id).hover()
    await page.getByTitle('Delete Tenants union').click()
    await dialog.getByRole('button', { name: 'Delete', exact: true }).click()
    await drawer(page, other.id).waitFor({ state: 'detached' })
    await dialog.waitFor({ state: 'detached' })
    assert.equal((await api(server, 'GET')).some((f) => f.id === other.id), false)
  })

  await t.test('the wall: clock, index, manual, calendar and the backup chip in a browser', async () => {
    const hhmm = (d) => `Clock: ${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`
    // the page turns its clock 20 ms after the minute
    const before = hhmm(new Date(Date.now() - 1000))
    const clock = await page.getByRole('img', { name: /^Clock: \d\d:\d\d$/ }).getAttribute('aria-label')
    assert.ok([before, hhmm(new Date())].includes(clock), clock)
    assert.equal(await page.getByTitle('Open the index').getAttribute('href'), '/cards')
    assert.equal(await page.getByTitle('Open the field manual').getAttribute('href'), '/manual')
    const calendar = page.getByRole('region', { name: 'Calendar' })
    const month = await calendar.getAttribute('data-month')
    const print = await calendar.locator('.month-print').getAttribute('data-print')
    assert.equal(await calendar.locator('tbody td').count(), 42)
    await calendar.getByRole('button', { name: /^Show next month/ }).click()
    assert.notEqual(await calendar.getAttribute('data-month'), month)
    await page.mouse.move(5, 5)
    await page.waitForFunction((m) => document.querySelector('.wall-calendar').dataset.month === m, month)
    assert.equal(await calendar.locator('.month-print').getAttribute('data-print'), print)
    assert.equal(await page.locator('.version-plate').count(), 0)

    const chip = page.locator('.backup-chip')
    await chip.filter({ hasText: 'No backup yet' }).waitFor()
    assert.equal(await chip.getAttribute('title'), 'No backup recorded. Click to take one.')
    await chip.click()
    const dialog = page.getByRole('dialog', { name: 'Backups' })
    await dialog.getByText('Never').waitFor()
    await dialog.getByRole('combobox', { name: 'Reminder' }).selectOption({ label: 'Hourly' })
    await page.waitForFunction(() => document.querySelector('.backup-chip')?.dataset.due === 'true')
    await dialog.getByRole('button', { name: 'Back up everything' }).click()
    await dialog.getByRole('alert').filter({ hasText: 'Only the desktop app can take a backup.' }).waitFor()
    await dialog.getByRole('button', { name: 'Close' }).click()
  })

  await t.test('a drawer shows its board\'s records: tape, the next event\'s post-it, the map seal; the calendar marks the day', async () => {
    const folder = await api(server, 'POST', { name: 'Rent strike', color: '#ddd8c8' })
    const now = new Date()
    const next = new Date(now.getFullYear(), now.getMonth() + 1, 12)
    const date = `${next.getFullYear()}-${String(next.getMonth() + 1).padStart(2, '0')}-12`
    await writeCards(server, folder.id, [
      { type: 'label', content: 'One' },
      { type: 'label', content: 'Two' },
      { type: 'label', content: 'Three' },
      { type: 'pinMap' },
      { type: 'event', date, repeat: 'none', eventType: 'meeting', heading: 'Tenants meet' },
    ])
    await page.getByRole('button', { name: 'Refresh' }).click()
    const d = drawer(page, folder.id)
    await page.waitForFunction((id) => document.querySelector(`li.drawer[data-folder-id="${id}"]`)?.dataset.postit, folder.id)
    assert.equal(await d.getAttribute('data-postit'), `${MONTHS[next.getMonth()]} 12`)
    assert.ok((await d.getAttribute('data-tape')).length > 0)
    assert.ok(['left', 'right'].includes(await d.getAttribute('data-map-seal')))
    assert.deepEqual([await d.getAttribute('data-dust'), await d.getAttribute('data-wear')], ['0', '0.31'])
    const calendar = page.getByRole('region', { name: 'Calendar' })
    await calendar.getByRole('button', { name: /^Show next month/ }).click()
    const cell = calendar.locator('td[data-day="12"]')
    assert.deepEqual([await cell.getAttribute('data-marks'), await cell.getAttribute('title')], ['1', 'Meeting'])
    await page.mouse.move(5, 5)
  })

  await t.test('on touch, a held press opens a drawer\'s tabs without opening the board; a press outside closes them', async () => {
    const ctx = await browser.newContext({ viewport: { width: 900, height: 860 }, hasTouch: true })
    const touch = await ctx.newPage()
    await touch.goto(`${server.url}/folders`)
    await status(touch, 'Ready')
    const d = drawer(touch, hall.id)
    const box = await d.locator('.drawer-label').boundingBox()
    const at = { pointerType: 'touch', isPrimary: true, clientX: box.x + 5, clientY: box.y + 5, bubbles: true }
    await d.locator('.drawer-label').dispatchEvent('pointerdown', at)
    await touch.waitForFunction((id) => document.querySelector(`li.drawer[data-folder-id="${id}"]`).classList.contains('held'), hall.id)
    await d.locator('.drawer-label').dispatchEvent('pointerup', at)
    await d.locator('.drawer-label').dispatchEvent('click', at)
    assert.match(touch.url(), /\/folders\/?$/)
    assert.equal(await d.locator('.drawer-controls').evaluate((el) => getComputedStyle(el).pointerEvents), 'auto')
    await touch.locator('.cabinet-wall').dispatchEvent('pointerdown', { pointerType: 'touch', bubbles: true })
    await touch.waitForFunction((id) => !document.querySelector(`li.drawer[data-folder-id="${id}"]`).classList.contains('held'), hall.id)
    // a press that moves is a scroll, not a hold; its click opens the board
    await d.locator('.drawer-label').dispatchEvent('pointerdown', at)
    await d.locator('.drawer-label').dispatchEvent('pointermove', { ...at, clientX: at.clientX + 30 })
    await d.locator('.drawer-label').dispatchEvent('pointerup', at)
    await d.locator('.drawer-label').click()
    await touch.waitForURL(`${server.url}/board/${hall.id}`)
    await ctx.close()
  })

  assert.deepEqual(page.errors ?? [], [])
})

test('the cabinet in the desktop window', async (t) => {
  const server = await serverFor(t)
  const browser = await launch(t)
  const session = {
    wsUrl: `ws://127.0.0.1:${server.wsPort}`, wsPort: server.wsPort, httpPort: server.httpPort, persistenceDegraded: false,
    network: { kind: 'lan', ssid: null }, localIps: [], officeId: server.officeId, officeName: server.officeName,
    officeShade: null, officeCabinet: 'steel',
  }
  const chosen = '/srv/backups/tuesday'
  const report = {
    targetDir: chosen,
    exported: [{ folderId: 'a', folderName: 'A', primaryPath: `${chosen}/A` }, { folderId: 'b', folderName: 'B', primaryPath: `${chosen}/B` }, { folderId: 'c', folderName: 'C', primaryPath: `${chosen}/C` }],
    skipped: [{ folderId: 'd', reason: 'unreadable' }],
    partial: [{ folderId: 'c' }],
    indexPath: `${chosen}/index.md`,
    indexPartial: false,
  }
  const host = (name, ips, port) => ({ name, fullName: `${name}._vantry._tcp.local.`, ips, port, wsPort: 3884, version: '1.7.1' })

  async function desktopPage(hosts) {
    const { context, page } = await person(browser)
    await installFakeBridge(context, {
      answers: {
        get_host_session: { ok: true, value: session },
        discover_hosts: { ok: true, value: hosts },
        backup_all_folders: { ok: true, value: report },
        check_for_update: { ok: true, value: { current: '1.7.1', latest: '1.8.0', updateAvailable: true } },
      },
    })
    // the folder dialog answers with a chosen directory
    await context.addInitScript((dir) => {
      const handler = window.webkit.messageHandlers.vantry
      const inner = handler.postMessage.bind(handler)
      handler.postMessage = (request) =>
        request.op === 'dialog' && request.action === 'pick_directory' ? (window.__fakeBridgeCalls.push(request), Promise.resolve({ ok: true, value: dir })) : inner(request)
    }, chosen)
    await page.goto(`${server.url}/folders`)
    await status(page, 'Ready')
    return { context, page }
  }

  await t.test('a backup goes to the chosen directory and the chip and dialog show its report', async () => {
    const { context, page } = await desktopPage([])
    assert.equal(await page.locator('.bank[data-home="true"]').getAttribute('data-pattern'), 'steel')
    const chip = page.locator('.backup-chip')
    await chip.filter({ hasText: 'No backup yet' }).click()
    const dialog = page.getByRole('dialog', { name: 'Backups' })
    await dialog.getByRole('button', { name: 'JSON' }).click()
    await dialog.getByRole('button', { name: 'Back up everything' }).click()
    await dialog.getByText('3 case files backed up, 1 of them only in part, 1 skipped, with the index').waitFor()
    await dialog.getByText(chosen).waitFor()
    await chip.filter({ hasText: 'Backup just now' }).waitFor()
    assert.match(await chip.getAttribute('title'), /^Last backup: \d{4}-\d\d-\d\dT/)
    const calls = await page.evaluate(() => window.__fakeBridgeCalls)
    assert.deepEqual(calls.filter((c) => c.op === 'dialog'), [{ op: 'dialog', action: 'pick_directory', title: 'Choose a folder for the backup' }])
    assert.deepEqual(calls.filter((c) => c.command === 'backup_all_folders').map((c) => c.args), [{ format: 'json', targetDir: chosen }])
    // the record is kept per office and read again on the next load
    await page.reload()
    await page.locator('.backup-chip', { hasText: 'Backup just now' }).waitFor()
    assert.equal(
      JSON.parse(await page.evaluate((k) => localStorage.getItem(k), `vantry.backup.last.${server.officeId}`)).targetDir,
      chosen,
    )
    await context.close()
  })

  await t.test('the version plate opens Updates; a newer version shows its dot', async () => {
    const { context, page } = await desktopPage([])
    await page.locator('.version-plate', { hasText: 'Vantry v1.7.1' }).click()
    const dialog = page.getByRole('dialog', { name: 'Updates' })
    await dialog.getByText('Not checked yet.').waitFor()
    await dialog.getByRole('button', { name: 'Check for updates' }).click()
    await dialog.getByText('v1.8.0 is out.').waitFor()
    await page.locator('.version-plate[data-update="true"] .version-dot').waitFor()
    await context.close()
  })

  await t.test('other hosts: a banner, and "Open in browser" only for an address and port from discovery', async () => {
    const { context, page } = await desktopPage([host('Shed', [], 3883), host('Hall', ['', '192.168.4.20'], 3883), host('Loft', ['10.0.0.9'], 4000)])
    const banner = page.getByRole('note')
    await banner.getByText('Another Vantry host is on this network: Hall (+1 more). Its case files are separate from these.').waitFor()
    await banner.getByRole('button', { name: 'Open in browser' }).click()
    await page.waitForFunction(() => window.__fakeBridgeCalls.some((c) => c.op === 'open_url'))
    assert.deepEqual((await page.evaluate(() => window.__fakeBridgeCalls)).filter((c) => c.op === 'open_url'), [{ op: 'open_url', url: 'http://192.168.4.20:3883' }])
    await banner.getByRole('button', { name: 'Keep hosting here' }).click()
    await banner.waitFor({ state: 'detached' })
    await context.close()

    // names instead of addresses are named but never offered to the system browser; a port
    // that is no number drops the host
    const bad = await desktopPage([host('Evil', ['evil.example/#', '1.2.3.4.5'], 3883), host('Odd', ['10.0.0.1'], '3883')])
    await status(bad.page, 'Ready')
    const badBanner = bad.page.getByRole('note')
    await badBanner.getByText('Another Vantry host is on this network: Evil. Its case files are separate from these.').waitFor()
    assert.equal(await badBanner.getByRole('button', { name: 'Open in browser' }).count(), 0)
    await bad.context.close()
  })
})
