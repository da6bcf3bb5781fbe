// The shell's shared parts: the name dialog, dialog focus, and the hourly
// check for a newer build.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import { launch, person } from './lib/browser.mjs'
import { makeOfficeDir, startServer } from './lib/server.mjs'

test('the shell', async (t) => {
  const server = await startServer({ office: makeOfficeDir(t) })
  t.after(() => server.stop())
  const browser = await launch(t)

  await t.test('the name dialog: a placeholder until named, then the name and own card', async () => {
    const { context, page } = await person(browser)
    await page.goto(`${server.url}/cards`)
    await page.getByRole('status').filter({ hasText: 'Synced' }).waitFor()
    const chip = page.locator('.name-chip')
    await chip.waitFor()
    assert.match(await chip.textContent(), /^User_[0-9a-z]{4}$/)
    await chip.click()
    const dialog = page.getByRole('dialog', { name: 'Your name' })
    await dialog.waitFor()
    // focus moves into the dialog, on its field
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('ui-field')), true)
    const field = dialog.getByLabel('Name')
    assert.equal(await field.getAttribute('maxlength'), '40')
    await field.fill('Lucy Parsons')
    await dialog.getByRole('button', { name: 'Add me to the index' }).click()
    await page.locator('.press-name', { hasText: 'Lucy Parsons' }).waitFor()
    await dialog.getByRole('button', { name: 'Add me to the index' }).waitFor({ state: 'detached' })
    await dialog.getByRole('button', { name: 'Save' }).click()
    await dialog.waitFor({ state: 'detached' })
    // focus goes back where it was
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('name-chip')), true)
    assert.equal(await chip.textContent(), 'Lucy Parsons')
    const stored = await page.evaluate((id) => ({
      identity: JSON.parse(localStorage.getItem(`vantry.identity.${id}`)),
      last: localStorage.getItem('vantry.lastUserName'),
    }), server.officeId)
    assert.equal(stored.identity.userName, 'Lucy Parsons')
    assert.equal(stored.last, 'Lucy Parsons')
    const cardId = await page.locator('.index-cell', { hasText: 'Lucy Parsons' }).getAttribute('id')
    assert.equal(`card-${stored.identity.contactId}`, cardId)
    await context.close()
  })

  await t.test('a dialog keeps Tab inside and closes on Escape', async () => {
    const { context, page } = await person(browser)
    await page.goto(`${server.url}/cards`)
    await page.locator('.name-chip').click()
    const dialog = page.getByRole('dialog', { name: 'Your name' })
    await dialog.waitFor()
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press(i % 2 ? 'Shift+Tab' : 'Tab')
      await page.keyboard.press('Tab')
      assert.equal(await page.evaluate(() => !!document.activeElement?.closest('[role=dialog]')), true)
    }
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'detached' })
    await context.close()
  })

  await t.test('the full-screen chip: only on a touch device, and it toggles', async () => {
    const mouse = await person(browser)
    await mouse.page.goto(`${server.url}/cards`)
    await mouse.page.locator('.name-chip').waitFor()
    assert.equal(await mouse.page.getByRole('button', { name: 'Full screen' }).count(), 0)
    await mouse.context.close()

    const { context, page } = await person(browser, { hasTouch: true, isMobile: true, viewport: { width: 800, height: 1000 } })
    await page.goto(`${server.url}/cards`)
    const chip = page.getByRole('button', { name: 'Full screen', exact: true })
    await chip.waitFor()
    assert.equal(await chip.getAttribute('title'), "Hide the browser's address bar and tabs")
    await chip.click()
    const leave = page.getByRole('button', { name: 'Leave full screen' })
    await leave.waitFor()
    assert.equal(await leave.getAttribute('title'), "Show the browser's address bar and tabs again")
    await leave.click()
    await chip.waitFor()
    await context.close()
  })

  await t.test('an hour after start a newer build makes the next change of page reload', async () => {
    const { context, page } = await person(browser, { serviceWorkers: 'block' })
    await page.clock.install()
    await page.route('**/_app/builds/latest.json*', (route) =>
      route.fulfill({ contentType: 'application/json', body: JSON.stringify({ id: 'a-newer-build', timestamp: Date.now() }) }),
    )
    await page.goto(`${server.url}/cards`)
    await page.getByRole('status').filter({ hasText: 'Synced' }).waitFor()
    await page.evaluate(() => (window.__sameLoad = true))
    const asked = page.waitForRequest((r) => r.url().includes('/_app/builds/latest.json?'))
    await page.clock.fastForward('01:00:01')
    await asked
    // the page has not reloaded by itself
    assert.equal(await page.evaluate(() => window.__sameLoad), true)
    await page.getByRole('link', { name: 'Cabinet' }).click()
    await page.waitForURL(/\/folders\/?$/) // a full load of /folders ends at /folders/ through the host's redirect
    await page.waitForFunction(() => window.__sameLoad === undefined)
    await context.close()
  })
})
