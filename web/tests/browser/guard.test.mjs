// The office guard against a host that stops, comes back, and comes back
// serving another office on the same ports.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import { launch, person } from './lib/browser.mjs'
import { makeOfficeDir, startServer } from './lib/server.mjs'

const DISCONNECTED = "This device cannot reach the host. Check that it is on the host's network."

async function makeCard(page, name) {
  await page.getByLabel('Name a card').fill(name)
  await page.getByLabel('Name a card').press('Enter')
  const editor = page.getByRole('dialog', { name: 'New card' })
  await editor.getByRole('button', { name: 'Save' }).click()
  await editor.waitFor({ state: 'detached' })
}

const card = (page, name) => page.locator('.press-name', { hasText: name })

test('disconnected, reconnected, then closed when the host serves another office', async (t) => {
  const office = makeOfficeDir(t)
  let server = await startServer({ office })
  t.after(() => server.stop())
  const ports = { httpPort: server.httpPort, wsPort: server.wsPort }
  const url = server.url
  const browser = await launch(t)
  const ana = await person(browser)
  const ben = await person(browser)
  for (const { page } of [ana, ben]) {
    await page.goto(`${url}/cards`)
    await page.getByRole('status').filter({ hasText: 'Synced' }).waitFor()
  }

  await t.test('stopping the host shows the Disconnected dialog', async () => {
    // a dialog of the page is open: the guard's dialog stands above it
    await ana.page.locator('.name-chip').click()
    await ana.page.getByRole('dialog', { name: 'Your name' }).waitFor()
    await server.stop()
    for (const { page } of [ana, ben]) {
      const dialog = page.getByRole('dialog', { name: 'Disconnected' })
      // one health check (2 s) with its 3 s limit, and a little slack
      await dialog.waitFor({ timeout: 6000 })
      assert.equal((await dialog.locator('.ui-dialog-body').textContent()).trim(), DISCONNECTED)
      assert.equal(await dialog.getByRole('button', { name: 'Reconnect' }).count(), 1)
      // not dismissable
      await page.keyboard.press('Escape')
      assert.equal(await dialog.count(), 1)
    }
    assert.equal(await ana.page.getByRole('status').filter({ hasText: 'Disconnected' }).count(), 1)
    const onTop = await ana.page.evaluate(() => {
      const panel = [...document.querySelectorAll('[role=dialog]')].find((d) => d.textContent.includes('Reconnect'))
      const r = panel.getBoundingClientRect()
      return panel.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2))
    })
    assert.equal(onTop, true)
  })

  await t.test('the same host back on the same ports: the dialog goes and edits sync again', async () => {
    server = await startServer({ office, ...ports })
    for (const { page } of [ana, ben]) {
      await page.getByRole('dialog', { name: 'Disconnected' }).waitFor({ state: 'detached', timeout: 8000 })
      await page.getByRole('status').filter({ hasText: 'Synced' }).waitFor()
    }
    await ana.page.keyboard.press('Escape')
    await ana.page.getByRole('dialog', { name: 'Your name' }).waitFor({ state: 'detached' })
    await makeCard(ana.page, 'After the outage')
    await card(ben.page, 'After the outage').waitFor({ timeout: 2000 })
  })

  await t.test('another office on the same ports: the closed overlay, and "Load again"', async () => {
    await server.stop()
    server = await startServer({ office: makeOfficeDir(t), ...ports })
    const overlay = ana.page.getByRole('alertdialog', { name: 'This office is closed' })
    await overlay.waitFor({ timeout: 8000 })
    const lines = (await overlay.innerText()).split('\n').map((l) => l.trim()).filter(Boolean)
    assert.deepEqual(lines, [
      'This office is closed',
      'The host is serving a different office now. This screen is out of date and the host does not receive anything you type into it.',
      'Ask the operator which office is open, then load the page again.',
      'Load again',
    ])
    // the closed office is not reported as a mere disconnection
    assert.equal(await ana.page.getByRole('dialog', { name: 'Disconnected' }).count(), 0)
    await overlay.getByRole('button', { name: 'Load again' }).click()
    await ana.page.waitForURL(`${url}/folders`)
    await ana.page.getByRole('alertdialog', { name: 'This office is closed' }).waitFor({ state: 'detached' })
    await ana.page.goto(`${url}/cards`)
    await ana.page.getByText('No cards yet. Type a name above and press [ENTER].').waitFor()
  })
})
