// The desktop routes, with a fake shell answering the bridge requests.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import { launch, person } from './lib/browser.mjs'
import { emitDesktopEvent, installFakeBridge } from './lib/fakeBridge.mjs'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { makeOfficeDir, startServer, webRoot } from './lib/server.mjs'

const NOT_STARTED = { ok: false, error: 'The host has not started yet.' }

test('the entry page and guard in the desktop window', async (t) => {
  const server = await startServer({ office: makeOfficeDir(t) })
  t.after(() => server.stop())
  const browser = await launch(t)
  const session = {
    wsUrl: `ws://127.0.0.1:${server.wsPort}`,
    wsPort: server.wsPort,
    httpPort: server.httpPort,
    persistenceDegraded: false,
    network: { kind: 'lan', ssid: null },
    localIps: [],
    officeId: server.officeId,
    officeName: server.officeName,
    officeShade: null,
    officeCabinet: null,
  }
  const entry = { id: server.officeId, name: server.officeName, path: server.dataDir, lastOpenedAt: 1, open: true, missing: false, problem: null, syncWarning: false, shade: null, cabinet: null }

  await t.test('no office open and none held elsewhere: "/" goes to the chooser', async () => {
    const { context, page } = await person(browser)
    await installFakeBridge(context, {
      answers: {
        list_offices: { ok: true, value: { offices: [], openId: null } },
        get_host_session: NOT_STARTED,
        office_status: { ok: true, value: { state: 'none' } },
      },
    })
    await page.goto(`${server.url}/`)
    await page.waitForURL(`${server.url}/offices`)
    const calls = await page.evaluate(() => window.__fakeBridgeCalls.filter((c) => c.op === 'invoke').map((c) => c.command))
    assert.ok(calls.includes('list_offices'))
    await context.close()
  })

  await t.test('an office open: "/" goes to the cabinet, with the chrome and no service worker', async () => {
    const { context, page } = await person(browser)
    await installFakeBridge(context, {
      answers: {
        list_offices: { ok: true, value: { offices: [entry], openId: server.officeId } },
        get_host_session: { ok: true, value: session },
        office_status: { ok: true, value: { state: 'open', id: server.officeId, name: server.officeName, path: server.dataDir } },
      },
    })
    await page.goto(`${server.url}/`)
    await page.waitForURL(`${server.url}/folders`)
    // headless Chromium on Linux: the Linux title strip with its three buttons
    for (const name of ['Minimize', 'Maximize', 'Close']) await page.getByRole('button', { name, exact: true }).waitFor()
    assert.equal(await page.locator('html').getAttribute('data-window-chrome'), 'linux')
    await page.getByRole('button', { name: 'Close', exact: true }).click()
    await page.waitForFunction(() => window.__fakeBridgeCalls.some((c) => c.op === 'window' && c.action === 'close'))
    assert.equal(await page.evaluate(async () => (await navigator.serviceWorker.getRegistrations()).length), 0)

    // a second launch asks for another office
    await emitDesktopEvent(page, 'vantry://office-requested', '/Volumes/Other/Office B')
    const dialog = page.getByRole('dialog', { name: 'Open a different office?' })
    await dialog.waitFor()
    const lines = (await dialog.locator('.ui-dialog-body').innerText()).split('\n').map((l) => l.trim()).filter(Boolean)
    assert.deepEqual(lines, [
      'A second Vantry asks to open /Volumes/Other/Office B.',
      `If you open it, the host closes ${server.officeName} and every device using it loses its connection.`,
    ])
    await dialog.getByRole('button', { name: 'Stay here' }).click()
    await dialog.waitFor({ state: 'detached' })
    await context.close()
  })

  await t.test('"Open it" shows the office store\'s error, or opens the office and reloads at "/"', async () => {
    const { context, page } = await person(browser)
    const answers = {
      list_offices: { ok: true, value: { offices: [entry], openId: server.officeId } },
      get_host_session: { ok: true, value: session },
      open_office_at: { ok: false, error: '/Volumes/Other/Office B is not there. Reconnect the drive it lives on, or locate it again.' },
    }
    await installFakeBridge(context, { answers })
    await page.goto(`${server.url}/folders`)
    await page.locator('.office-chip').first().waitFor()
    await emitDesktopEvent(page, 'vantry://office-requested', '/Volumes/Other/Office B')
    const dialog = page.getByRole('dialog', { name: 'Open a different office?' })
    await dialog.getByRole('button', { name: 'Open it' }).click()
    await dialog.getByRole('alert').filter({ hasText: 'is not there. Reconnect the drive it lives on, or locate it again.' }).waitFor()
    await dialog.getByRole('button', { name: 'Stay here' }).click()

    await context.close()
    const second = await person(browser)
    await installFakeBridge(second.context, {
      answers: { ...answers, open_office_at: { ok: true, value: { id: 'other', name: 'Office B', path: '/Volumes/Other/Office B' } } },
    })
    await second.page.goto(`${server.url}/folders`)
    await second.page.locator('.office-chip').first().waitFor()
    await second.page.evaluate(() => (window.__sameLoad = true))
    await emitDesktopEvent(second.page, 'vantry://office-requested', '/Volumes/Other/Office B')
    await second.page.getByRole('dialog', { name: 'Open a different office?' }).getByRole('button', { name: 'Open it' }).click()
    // the window reloads at "/", and the entry sends it on to the cabinet
    await second.page.waitForURL(`${server.url}/folders`)
    await second.page.waitForFunction(() => window.__sameLoad === undefined)
    const opened = await second.page.evaluate(() => window.__fakeBridgeCalls.filter((c) => c.command === 'open_office_at'))
    assert.deepEqual(opened, [{ op: 'invoke', command: 'open_office_at', args: { path: '/Volumes/Other/Office B' } }])
    await second.context.close()
  })

  await t.test('a board address answered with the root page, as the desktop does, ends on the board', async () => {
    const { context, page } = await person(browser)
    await installFakeBridge(context, {
      answers: {
        list_offices: { ok: true, value: { offices: [entry], openId: server.officeId } },
        get_host_session: { ok: true, value: session },
      },
    })
    // the asset protocol's last fallback: any path without a file gets /index.html
    const root = readFileSync(join(webRoot, 'index.html'), 'utf8')
    await page.route('**/board/default', (route) => route.fulfill({ contentType: 'text/html', body: root }))
    await page.goto(`${server.url}/board/default`)
    await page.getByRole('heading', { name: 'The board' }).waitFor()
    assert.equal(page.url(), `${server.url}/board/default`)
    await context.close()
  })

  await t.test('held by Vantry Server elsewhere: the served-here panel, but not on the chooser', async () => {
    const { context, page } = await person(browser)
    const held = { path: '/Users/ana/Offices/Tenants', officeName: '', pid: 4242, holderKind: 'server', holderVersion: '1.6.0', appVersion: '1.7.1', httpPort: 3883, url: null }
    await installFakeBridge(context, {
      answers: {
        list_offices: { ok: true, value: { offices: [], openId: null } },
        get_host_session: NOT_STARTED,
        office_status: { ok: true, value: { state: 'servedHere', ...held } },
      },
    })
    await page.goto(`${server.url}/folders`)
    const panel = page.getByRole('alertdialog', { name: 'This office is open in Vantry Server on this computer.' })
    await panel.waitFor()
    const lines = (await panel.innerText()).split('\n').map((l) => l.trim()).filter(Boolean)
    assert.deepEqual(lines, [
      'This office is open in Vantry Server on this computer.',
      'Tenants',
      'Vantry Server has it open (process 4242) and does not answer on port 3883. Check the service, or open another office.',
      'Vantry Server is version 1.6.0. This app is version 1.7.1.',
      'Open another office',
    ])
    await panel.getByRole('link', { name: 'Open another office' }).click()
    await page.waitForURL(`${server.url}/offices`)
    await panel.waitFor({ state: 'detached' })
    await context.close()
  })

  await t.test('held by another Vantry with an address: "Open in browser" opens it in the system browser', async () => {
    const { context, page } = await person(browser)
    const held = { path: '/Users/ana/Offices/Tenants', officeName: 'Tenants', pid: 77, holderKind: 'desktop', holderVersion: '1.7.1', appVersion: '1.7.1', httpPort: 3883, url: 'http://192.0.2.2:3883/' }
    await installFakeBridge(context, {
      answers: {
        get_host_session: NOT_STARTED,
        office_status: { ok: true, value: { state: 'servedHere', ...held } },
      },
    })
    await page.goto(`${server.url}/cards`)
    const panel = page.getByRole('alertdialog', { name: 'This office is open in another Vantry on this computer.' })
    await panel.waitFor()
    const lines = (await panel.innerText()).split('\n').map((l) => l.trim()).filter(Boolean)
    assert.deepEqual(lines, [
      'This office is open in another Vantry on this computer.',
      'Tenants',
      'http://192.0.2.2:3883/',
      'Process 77 has it open. Quit that Vantry, or open another office.',
      'Open in browser',
      'Open another office',
    ])
    await panel.getByRole('button', { name: 'Open in browser' }).click()
    await page.waitForFunction(() => window.__fakeBridgeCalls.some((c) => c.op === 'open_url' && c.url === 'http://192.0.2.2:3883/'))
    await context.close()
  })
})
