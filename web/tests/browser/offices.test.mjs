// The office chooser in a browser, and in the desktop window with a fake shell.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import { launch, person } from './lib/browser.mjs'
import { installFakeBridge } from './lib/fakeBridge.mjs'
import { makeOfficeDir, startServer } from './lib/server.mjs'

const BROWSER = 'Choose offices in the desktop app on the host.'
const entry = (o) => ({ lastOpenedAt: 1, open: false, missing: false, problem: null, syncWarning: null, shade: null, cabinet: null, ...o })
const OFFICES = [
  entry({ id: 'riverside1', name: 'Riverside Tenants', path: '/Users/ana/Offices/Riverside', open: true, shade: 'plum', cabinet: 'steel' }),
  entry({ id: 'hallcamp22', name: 'Hall Campaign', path: '/Users/ana/Offices/Hall' }),
  entry({ id: 'oldusb0003', name: 'Old Drive', path: '/Volumes/USB/Office', missing: true }),
  entry({ id: 'broken0004', name: 'Broken', path: '/Users/ana/Broken', problem: 'office.json cannot be read.' }),
  entry({ id: 'dropbox005', name: 'Synced', path: '/Users/ana/Dropbox/Office', syncWarning: 'Dropbox', cabinet: 'shelf' }),
]
const LISTING = { ok: true, value: { offices: OFFICES, openId: 'riverside1' } }

const SHADES = ['verdigris', 'ledger', 'oxblood', 'tobacco', 'plum']
const fnv1a = (text) => {
  let h = 2166136261
  for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 16777619)
  return h >>> 0
}
const lines = async (locator) => (await locator.innerText()).split('\n').map((l) => l.trim()).filter(Boolean)
const status = (page) => page.locator('.chooser-status')
const door = (page, id) => page.locator(`.office-door[data-id="${id}"]`)
const invoked = (page, command) => page.evaluate((command) => window.__fakeBridgeCalls.filter((c) => c.command === command).map((c) => c.args), command)

test('the office chooser', async (t) => {
  const server = await startServer({ office: makeOfficeDir(t) })
  t.after(() => server.stop())
  const browser = await launch(t)
  const session = {
    wsUrl: `ws://127.0.0.1:${server.wsPort}`, wsPort: server.wsPort, httpPort: server.httpPort, persistenceDegraded: false,
    network: { kind: 'lan', ssid: null }, localIps: [], officeId: server.officeId, officeName: server.officeName, officeShade: null, officeCabinet: null,
  }

  await t.test('in a browser: no doors, and every action says to use the desktop app', async () => {
    const { context, page } = await person(browser)
    await page.goto(`${server.url}/offices`)
    await status(page).getByText('0 registered. The host opens one at a time.').waitFor()
    await page.getByText('An office is a directory of records and two offices share nothing. The host serves one office at a time. When it closes one, every device using it loses its connection.').waitFor()
    assert.equal(await page.locator('.office-door').count(), 0)
    await page.getByRole('button', { name: 'Locate an office' }).click()
    await status(page).getByText(BROWSER).waitFor()
    await page.getByRole('button', { name: 'New office' }).click()
    const dialog = page.getByRole('dialog', { name: 'New office' })
    await dialog.getByRole('button', { name: 'Choose a location' }).click()
    await dialog.getByRole('alert').getByText(BROWSER).waitFor()
    assert.equal(await dialog.getByRole('button', { name: 'Create' }).isDisabled(), true)
    await context.close()
  })

  await t.test('in the desktop: the doors with their states, looks and buttons', async () => {
    const { context, page } = await person(browser)
    await installFakeBridge(context, {
      answers: {
        list_offices: LISTING,
        get_host_session: { ok: true, value: session },
        set_office_shade: { ok: true, value: null },
        set_office_cabinet: { ok: false, error: 'A cabinet pattern is catalog, steel or shelf.' },
        forget_office: { ok: true, value: null },
      },
    })
    await page.goto(`${server.url}/offices`)
    await status(page).getByText('5 registered. The host opens one at a time.').waitFor()
    const doors = await page.locator('.office-door').evaluateAll((els) => els.map((e) => [e.dataset.id, e.dataset.state]))
    assert.deepEqual(doors, [['riverside1', 'OPEN'], ['hallcamp22', 'CLOSED'], ['oldusb0003', 'NOT THERE'], ['broken0004', 'UNREADABLE'], ['dropbox005', 'CLOSED']])
    // the room takes the open office's shade
    assert.equal(await page.locator('.chooser').getAttribute('data-shade'), 'plum')

    assert.deepEqual(await lines(door(page, 'riverside1')), ['Riverside Tenants', 'OPEN', '/Users/ana/Offices/Riverside', 'Enter'])
    assert.deepEqual(await lines(door(page, 'hallcamp22')), ['Hall Campaign', 'CLOSED', '/Users/ana/Offices/Hall', 'Open', 'Remove'])
    assert.deepEqual(await lines(door(page, 'oldusb0003')), ['Old Drive', 'NOT THERE', '/Volumes/USB/Office is not there. Reconnect the drive, or locate it again.', 'Locate', 'Remove'])
    assert.deepEqual(await lines(door(page, 'broken0004')), ['Broken', 'UNREADABLE', 'office.json cannot be read.', 'Locate', 'Remove'])
    assert.deepEqual((await lines(door(page, 'dropbox005'))).slice(2), [
      'This office is in Dropbox. Its sync client copies files while Vantry writes them and corrupts the boards. Move the office to a disk nothing syncs.',
      'Open',
      'Remove',
    ])
    await page.getByText('Remove takes an office off this list and leaves its directory where it is. To delete the records, delete the directory in the file manager.').waitFor()

    // marked looks: the office's own, else its id's shade and the card catalog
    const marked = (id) =>
      door(page, id).evaluate((d) => [d.querySelector('.swatch[data-marked="true"]').dataset.shade, d.querySelector('.pattern[data-marked="true"]').dataset.pattern])
    assert.deepEqual(await marked('riverside1'), ['plum', 'steel'])
    assert.deepEqual(await marked('dropbox005'), [SHADES[fnv1a('dropbox005') % 5], 'shelf'])
    assert.deepEqual(await marked('hallcamp22'), [SHADES[fnv1a('hallcamp22') % 5], 'catalog'])
    const titles = await door(page, 'hallcamp22').locator('.swatch, .pattern').evaluateAll((els) => els.map((e) => e.title))
    assert.deepEqual(titles, ['Verdigris', 'Ledger blue', 'Oxblood', 'Tobacco', 'Plum', 'Card catalog', 'Steel cabinet', 'Archive shelf'])
    for (const id of ['oldusb0003', 'broken0004']) {
      assert.deepEqual(await door(page, id).locator('.swatch, .pattern').evaluateAll((els) => els.map((e) => e.disabled)), Array(8).fill(true))
    }
    assert.equal(await door(page, 'hallcamp22').locator('.swatch:disabled').count(), 0)

    // a look is written for that office and the list read again
    const listed = (await invoked(page, 'list_offices')).length
    await door(page, 'hallcamp22').getByRole('button', { name: 'Oxblood' }).click()
    await page.waitForFunction((n) => window.__fakeBridgeCalls.filter((c) => c.command === 'list_offices').length > n, listed)
    assert.deepEqual(await invoked(page, 'set_office_shade'), [{ id: 'hallcamp22', shade: 'oxblood' }])
    // a refused change shows the app's text as it stands
    await door(page, 'hallcamp22').getByRole('button', { name: 'Archive shelf' }).click()
    await status(page).getByText('A cabinet pattern is catalog, steel or shelf.').waitFor()
    assert.deepEqual(await invoked(page, 'set_office_cabinet'), [{ id: 'hallcamp22', cabinet: 'shelf' }])
    await door(page, 'oldusb0003').getByRole('button', { name: 'Remove' }).click()
    await status(page).getByText('5 registered. The host opens one at a time.').waitFor()
    assert.deepEqual(await invoked(page, 'forget_office'), [{ id: 'oldusb0003' }])

    await door(page, 'riverside1').getByRole('link', { name: 'Enter' }).click()
    await page.waitForURL(`${server.url}/folders`)
    await context.close()
  })

  await t.test('a switch: the buttons wait while it runs, a failure shows its text, success reloads at "/"', async () => {
    const { context, page } = await person(browser)
    await installFakeBridge(context, {
      answers: {
        list_offices: LISTING,
        get_host_session: { ok: true, value: session },
        switch_office: { hold: true, ok: false, error: '/Users/ana/Offices/Hall is not there. Reconnect the drive it lives on, or locate it again.' },
      },
    })
    await page.goto(`${server.url}/offices`)
    const open = door(page, 'hallcamp22').getByRole('button', { name: 'Open' })
    await open.click()
    await status(page).getByText('Closing the office. The host stops, then starts again.').waitFor()
    for (const button of [open, page.getByRole('button', { name: 'New office' }), page.getByRole('button', { name: 'Locate an office' }), door(page, 'oldusb0003').getByRole('button', { name: 'Locate' })]) {
      assert.equal(await button.isDisabled(), true)
    }
    await open.click({ force: true }) // a second click while it runs does nothing
    assert.equal(await page.evaluate(() => window.__fakeBridgeHeld('switch_office')), 1)
    const listed = (await invoked(page, 'list_offices')).length
    await page.evaluate(() => window.__fakeBridgeRelease('switch_office'))
    await status(page).getByText('/Users/ana/Offices/Hall is not there. Reconnect the drive it lives on, or locate it again.').waitFor()
    assert.equal(await open.isDisabled(), false)
    assert.ok((await invoked(page, 'list_offices')).length > listed, 'the list is read again')
    assert.deepEqual(await invoked(page, 'switch_office'), [{ id: 'hallcamp22' }])

    await page.evaluate(() => {
      window.__fakeBridgeAnswers.switch_office = { ok: true, value: { id: 'hallcamp22', name: 'Hall Campaign', path: '/Users/ana/Offices/Hall' } }
      window.__sameLoad = true
    })
    await open.click()
    await page.waitForURL(`${server.url}/folders`)
    assert.equal(await page.evaluate(() => window.__sameLoad), undefined)
    assert.deepEqual(await invoked(page, 'switch_office'), [{ id: 'hallcamp22' }, { id: 'hallcamp22' }])
    await context.close()
  })

  await t.test('locating asks for a directory and opens what was chosen', async () => {
    const { context, page } = await person(browser)
    await installFakeBridge(context, {
      answers: { list_offices: LISTING, get_host_session: { ok: true, value: session }, open_office_at: { ok: true, value: { id: 'oldusb0003', name: 'Old Drive', path: '/Volumes/USB2/Office' } } },
      dialogs: { pick_directory: [{ ok: true, value: null }, { ok: true, value: 'file:///Volumes/USB2/Office' }] },
    })
    await page.goto(`${server.url}/offices`)
    await door(page, 'oldusb0003').getByRole('button', { name: 'Locate' }).click()
    await page.waitForFunction(() => window.__fakeBridgeCalls.some((c) => c.op === 'dialog'))
    assert.deepEqual(await invoked(page, 'open_office_at'), []) // cancelled
    await page.getByRole('button', { name: 'Locate an office' }).click()
    await page.waitForURL(`${server.url}/folders`)
    const calls = await page.evaluate(() => window.__fakeBridgeCalls.filter((c) => c.op === 'dialog' || c.command === 'open_office_at'))
    assert.deepEqual(calls, [
      { op: 'dialog', action: 'pick_directory', title: 'Locate an office' },
      { op: 'dialog', action: 'pick_directory', title: 'Locate an office' },
      { op: 'invoke', command: 'open_office_at', args: { path: '/Volumes/USB2/Office' } },
    ])
    await context.close()
  })

  await t.test('a new office: the inspection enables and disables Create', async () => {
    const { context, page } = await person(browser)
    const report = (o) => ({ ok: true, value: { path: '/Volumes/Work/Riverside', exists: false, isOffice: false, notEmpty: false, nestedIn: null, syncWarning: null, ...o } })
    await installFakeBridge(context, {
      answers: {
        list_offices: LISTING,
        get_host_session: { ok: true, value: session },
        inspect_office_location: {
          byArgs: [
            [{ parentDir: '/Users/ana/Offices/Riverside/sub' }, report({ path: '/Users/ana/Offices/Riverside/sub/Riverside', nestedIn: '/Users/ana/Offices/Riverside' })],
            [{ parentDir: '/Users/ana/Dropbox' }, report({ path: '/Users/ana/Dropbox/Riverside', syncWarning: 'Dropbox' })],
            [{ parentDir: '/Volumes/Work', name: 'Riverside' }, report({ path: '/Volumes/Work/Riverside' })],
          ],
          otherwise: { ok: false, error: 'Cannot read /Volumes/Gone: No such file or directory' },
        },
        create_office: { ok: true, value: { id: 'newoffice1', name: 'Riverside', path: '/Volumes/Work/Riverside' } },
      },
      dialogs: {
        pick_directory: [
          { ok: true, value: '/Users/ana/Offices/Riverside/sub' },
          { ok: true, value: '/Users/ana/Offices/Riverside/sub' },
          { ok: true, value: '/Users/ana/Dropbox' },
          { ok: true, value: '/Volumes/Gone' },
          { ok: true, value: '/Volumes/Work' },
        ],
      },
    })
    await page.goto(`${server.url}/offices`)
    await status(page).getByText('5 registered. The host opens one at a time.').waitFor()
    await page.getByRole('button', { name: 'New office' }).click()
    const dialog = page.getByRole('dialog', { name: 'New office' })
    const name = dialog.getByLabel('Name')
    const create = dialog.getByRole('button', { name: 'Create' })
    const choose = dialog.getByRole('button', { name: 'Choose a location' })
    const reportLine = dialog.locator('[data-role="report"]')
    assert.equal(await name.getAttribute('placeholder'), 'Riverside Tenants Union')
    assert.equal(await dialog.locator('[data-role="location"]').innerText(), 'No location chosen')
    await dialog.getByText('Choose a location for the new office on a disk nothing syncs. Dropbox, OneDrive, Google Drive and iCloud Drive copy files while Vantry writes them and corrupt the boards.').waitFor()
    assert.equal(await create.isDisabled(), true)

    // a place without a name is not inspected
    await choose.click()
    await dialog.locator('[data-role="location"]').getByText('/Users/ana/Offices/Riverside/sub').waitFor()
    assert.deepEqual(await invoked(page, 'inspect_office_location'), [])
    assert.equal(await create.isDisabled(), true)

    await name.fill('  Riverside ')
    await choose.click() // inside another office
    await reportLine.getByText('That location overlaps the office at /Users/ana/Offices/Riverside. An office cannot hold another one.').waitFor()
    assert.equal(await create.isDisabled(), true)
    const dialogTitles = await page.evaluate(() => window.__fakeBridgeCalls.filter((c) => c.op === 'dialog').map((c) => c.title))
    assert.deepEqual(dialogTitles, ['Where does this office go?', 'Where does this office go?'])
    assert.deepEqual(await invoked(page, 'inspect_office_location'), [{ parentDir: '/Users/ana/Offices/Riverside/sub', name: 'Riverside' }])

    await choose.click() // a synced folder only warns
    await reportLine.getByText('/Users/ana/Dropbox/Riverside is in Dropbox. Its sync client will corrupt the records. Continue only if you know nothing syncs this directory.').waitFor()
    assert.equal(await create.isDisabled(), false)
    await name.press('End')
    await name.type('x') // typing clears the report
    await reportLine.waitFor({ state: 'detached' })
    await name.press('Backspace')

    await choose.click() // a failed inspection leaves no report and shows why
    await dialog.getByRole('alert').getByText('Cannot read /Volumes/Gone: No such file or directory').waitFor()
    assert.equal(await reportLine.count(), 0)
    await status(page).getByText('Cannot read /Volumes/Gone: No such file or directory').waitFor()

    await choose.click()
    await reportLine.getByText('/Volumes/Work/Riverside', { exact: true }).waitFor()
    assert.deepEqual((await invoked(page, 'inspect_office_location')).at(-1), { parentDir: '/Volumes/Work', name: 'Riverside' })
    await create.click()
    await page.waitForURL(`${server.url}/folders`)
    const inspections = await invoked(page, 'inspect_office_location')
    assert.deepEqual(inspections.slice(-2), [{ parentDir: '/Volumes/Work', name: 'Riverside' }, { parentDir: '/Volumes/Work', name: 'Riverside' }], 'Create inspects again')
    assert.deepEqual(await invoked(page, 'create_office'), [{ parentDir: '/Volumes/Work', name: 'Riverside' }])
    await context.close()
  })
})
