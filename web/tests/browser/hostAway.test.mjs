// A page that loads while the host is away: the service worker serves it, the
// guard says Disconnected, and once the host is back the page connects.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import { launch, person } from './lib/browser.mjs'
import { makeOfficeDir, startServer } from './lib/server.mjs'

const DISCONNECTED = "This device cannot reach the host. Check that it is on the host's network."

test('a page loaded from the worker while the host is away connects once the host is back', async (t) => {
  const office = makeOfficeDir(t)
  let server = await startServer({ office })
  t.after(() => server.stop())
  const ports = { httpPort: server.httpPort, wsPort: server.wsPort }
  const browser = await launch(t)
  const { page } = await person(browser)
  await page.goto(`${server.url}/cards`)
  await page.getByRole('status').filter({ hasText: 'Synced' }).waitFor()
  await page.getByLabel('Name a card').fill('Before the outage')
  await page.getByLabel('Name a card').press('Enter')
  const editor = page.getByRole('dialog', { name: 'New card' })
  await editor.getByRole('button', { name: 'Save' }).click()
  await editor.waitFor({ state: 'detached' })
  // the worker holds the site before the host goes
  await page.evaluate(() => navigator.serviceWorker.ready.then(() => undefined))

  await server.stop()
  await page.reload()
  assert.equal(await page.evaluate(() => navigator.serviceWorker.controller !== null), true)
  const dialog = page.getByRole('dialog', { name: 'Disconnected' })
  // the first session read gives up after its attempts, then one health check
  await dialog.waitFor({ timeout: 10_000 })
  assert.equal((await dialog.locator('.ui-dialog-body').textContent()).trim(), DISCONNECTED)

  server = await startServer({ office, ...ports })
  await dialog.waitFor({ state: 'detached', timeout: 8000 })
  await page.getByRole('status').filter({ hasText: 'Synced' }).waitFor({ timeout: 8000 })
  // it is the office's own index: the card made before the outage is there
  await page.locator('.press-name', { hasText: 'Before the outage' }).waitFor()
  assert.deepEqual(page.errors ?? [], [])
})
