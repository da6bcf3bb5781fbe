// Two people on the index page against the real host.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import { launch, person } from './lib/browser.mjs'
import { makeOfficeDir, startServer } from './lib/server.mjs'

const card = (page, name) => page.locator('.index-cell', { has: page.locator('.press-name', { hasText: name }) })

async function makeCard(page, name, role) {
  await page.getByLabel('Name a card').fill(name)
  await page.getByLabel('Name a card').press('Enter')
  const editor = page.getByRole('dialog', { name: 'New card' })
  await editor.waitFor()
  assert.equal(await editor.getByLabel('Name').inputValue(), name)
  if (role) await editor.getByLabel('Role').fill(role)
  await editor.getByRole('button', { name: 'Save' }).click()
  await editor.waitFor({ state: 'detached' })
}

test('the index page: landing, cards shared live, search, delete, identity', async (t) => {
  const server = await startServer({ office: makeOfficeDir(t) })
  t.after(() => server.stop())
  const browser = await launch(t)
  const ana = await person(browser)
  const ben = await person(browser)

  await t.test('"/" lands on the cabinet in a browser', async () => {
    await ana.page.goto(`${server.url}/`)
    await ana.page.waitForURL(`${server.url}/folders`)
  })

  await ana.page.goto(`${server.url}/cards`)
  await ben.page.goto(`${server.url}/cards`)
  for (const { page } of [ana, ben]) {
    await page.getByRole('status').filter({ hasText: 'Synced' }).waitFor()
    await page.getByText('No cards yet. Type a name above and press [ENTER].').waitFor()
    assert.equal(await page.locator('.index-status').textContent(), '0 cards')
  }

  await t.test('a card made by one person appears for the other within 2 s and after a reload', async () => {
    await makeCard(ana.page, 'Rosa Parkes', 'Treasurer')
    await card(ben.page, 'Rosa Parkes').waitFor({ timeout: 2000 })
    assert.match(await card(ben.page, 'Rosa Parkes').textContent(), /Treasurer/)
    assert.equal(await ben.page.locator('.index-status').textContent(), '1 card')
    await ben.page.reload()
    await card(ben.page, 'Rosa Parkes').waitFor()
  })

  await t.test('remote text is shown as text, never as markup', async () => {
    await makeCard(ben.page, '<img src=x onerror="window.__owned=1">', '<b>bold</b>')
    await card(ana.page, '<img src=x').waitFor({ timeout: 2000 })
    assert.equal(await ana.page.evaluate(() => window.__owned ?? 0), 0)
    assert.equal(await ana.page.locator('.index-grid b').count(), 0)
  })

  await t.test('search keeps the cards whose texts hold the query, ignoring case', async () => {
    await makeCard(ana.page, 'Tom Okafor', 'Driver')
    await card(ben.page, 'Tom Okafor').waitFor({ timeout: 2000 })
    const search = ben.page.getByLabel('Find a card')
    await search.fill('TREASURER')
    await ben.page.locator('.index-status', { hasText: '1 of 3' }).waitFor()
    assert.equal(await ben.page.locator('.index-cell').count(), 1)
    await search.fill('nobody here')
    await ben.page.getByText('No card matches "nobody here".').waitFor()
    await search.fill('')
    await ben.page.locator('.index-status', { hasText: '3 cards' }).waitFor()
  })

  await t.test('the delete dialog says what happens, and the card goes for both', async () => {
    const cell = card(ben.page, 'Tom Okafor')
    await cell.hover()
    await cell.getByRole('button', { name: 'Delete' }).click()
    const dialog = ben.page.getByRole('dialog', { name: 'Delete this card' })
    await dialog.waitFor()
    assert.equal(
      (await dialog.locator('.ui-dialog-body').textContent()).trim(),
      'The host deletes the card for Tom Okafor and its photograph. You cannot undo this. Contact cards already on a board still show the name and role.',
    )
    assert.equal(await cell.getByRole('button', { name: 'Delete' }).getAttribute('title'), 'Delete Tom Okafor')
    await dialog.getByRole('button', { name: 'Keep it' }).click()
    await dialog.waitFor({ state: 'detached' })
    assert.equal(await card(ben.page, 'Tom Okafor').count(), 1)

    await cell.hover()
    await cell.getByRole('button', { name: 'Delete' }).click()
    await dialog.getByRole('button', { name: 'Delete' }).click()
    await card(ben.page, 'Tom Okafor').waitFor({ state: 'detached' })
    await card(ana.page, 'Tom Okafor').waitFor({ state: 'detached', timeout: 2000 })
  })

  await t.test('an edit saves only what was changed', async () => {
    const cell = card(ana.page, 'Rosa Parkes')
    await cell.dblclick()
    const editor = ana.page.getByRole('dialog', { name: 'Edit card' })
    await editor.waitFor()
    await editor.getByLabel('Organization').fill('Tenants Union')
    await editor.getByRole('button', { name: 'Add a line' }).click()
    await editor.getByLabel('Value').fill('rosa@example.org')
    await editor.getByRole('button', { name: 'Save' }).click()
    await editor.waitFor({ state: 'detached' })
    const other = card(ben.page, 'Rosa Parkes')
    await other.getByText('Tenants Union').waitFor({ timeout: 2000 })
    assert.match(await other.textContent(), /Treasurer/)
    assert.match(await other.textContent(), /rosa@example\.org/)
  })

  await t.test('a card deleted while its editor is open cannot be saved', async () => {
    await makeCard(ana.page, 'Short Lived')
    await card(ben.page, 'Short Lived').waitFor({ timeout: 2000 })
    await card(ana.page, 'Short Lived').dblclick()
    const editor = ana.page.getByRole('dialog', { name: 'Edit card' })
    await editor.waitFor()
    const cell = card(ben.page, 'Short Lived')
    await cell.hover()
    await cell.getByRole('button', { name: 'Delete' }).click()
    await ben.page.getByRole('dialog', { name: 'Delete this card' }).getByRole('button', { name: 'Delete' }).click()
    await editor
      .getByText('Someone deleted this card and you cannot save it. Copy anything you want to keep before you close the editor.')
      .waitFor({ timeout: 2000 })
    assert.equal(await editor.getByRole('button', { name: 'Save' }).isDisabled(), true)
    await editor.getByRole('button', { name: 'Cancel' }).click()
    await editor.waitFor({ state: 'detached' })
  })

  await t.test('the identity lives in local storage under the office-scoped key', async () => {
    const stored = await ana.page.evaluate((officeId) => ({
      scoped: localStorage.getItem(`vantry.identity.${officeId}`),
      bare: localStorage.getItem('vantry.identity'),
    }), server.officeId)
    assert.equal(stored.bare, null)
    const identity = JSON.parse(stored.scoped)
    assert.match(identity.userId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
    assert.match(identity.color, /^#[0-9a-f]{6}$/)
    assert.equal(typeof identity.userName, 'string')
  })

  await t.test('a card named in the address is highlighted', async () => {
    const id = await ana.page.locator('.index-cell', { hasText: 'Rosa Parkes' }).getAttribute('id')
    await ben.page.goto(`${server.url}/cards?card=${id.slice('card-'.length)}`)
    await ben.page.locator(`#${id}.highlighted`).waitFor()
  })

  assert.deepEqual([...(ana.page.errors ?? []), ...(ben.page.errors ?? [])], [])
})
