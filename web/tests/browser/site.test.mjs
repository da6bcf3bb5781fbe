// The site as the host serves it: the shell page for boards, the error page,
// index photographs, and the service worker's caching.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { test } from 'node:test'
import { launch, person } from './lib/browser.mjs'
import { makeOfficeDir, startServer, webRoot } from './lib/server.mjs'

test('shell page, error page and photographs', async (t) => {
  const server = await startServer({ office: makeOfficeDir(t) })
  t.after(() => server.stop())
  const browser = await launch(t)
  const { page } = await person(browser)

  await t.test('a board address boots the app from the shell page', async () => {
    const reply = await page.goto(`${server.url}/board/default`)
    assert.equal(reply.status(), 404) // the host's answer for a path with no file: 200.html
    await page.getByRole('heading', { name: 'The board' }).waitFor()
  })

  await t.test('an address that names no page shows "This page does not exist"', async () => {
    await page.goto(`${server.url}/manual/no-such-section`)
    const alert = page.getByRole('alert')
    await alert.getByRole('heading', { name: 'This page does not exist' }).waitFor()
    assert.match(await alert.textContent(), /The address matches no page in Vantry\./)
    await alert.getByRole('button', { name: 'Back to the cabinet' }).click()
    await page.waitForURL(`${server.url}/folders`)
  })

  await t.test('a photograph goes to the index media and shows on the card', async () => {
    await page.goto(`${server.url}/cards`)
    await page.getByLabel('Name a card').fill('Ida Wells')
    await page.getByLabel('Name a card').press('Enter')
    const editor = page.getByRole('dialog', { name: 'New card' })
    await editor.locator('input[type=file]').setInputFiles({
      name: 'ida.png',
      mimeType: 'image/png',
      buffer: readFileSync(join(webRoot, 'android-chrome-192x192.png')),
    })
    await editor.getByRole('button', { name: 'Take it off' }).waitFor()
    await editor.getByRole('button', { name: 'Save' }).click()
    const img = page.locator('.index-cell .press-photo img')
    await img.waitFor()
    assert.match(await img.getAttribute('src'), /^\/media\/index\/images\/[0-9a-z]{10}\?v=2$/)
    await page.waitForFunction(() => document.querySelector('.index-cell .press-photo img')?.naturalWidth > 0)
  })
})

test('the service worker: the app and seen board media offline, the API never from a cache', async (t) => {
  const server = await startServer({ office: makeOfficeDir(t) })
  t.after(() => server.stop())
  const form = new FormData()
  form.append('file', new Blob(['minutes of the meeting\n'], { type: 'text/plain' }), 'minutes.txt')
  const uploaded = await fetch(`${server.url}/api/folders/default/media`, { method: 'POST', body: form })
  assert.equal(uploaded.status, 200)
  const entry = await uploaded.json()
  const mediaPath = `/media/folders/default/${entry.kind}/${entry.id}`

  const browser = await launch(t)
  const { page } = await person(browser)
  await page.goto(`${server.url}/folders`)
  // 127.0.0.1 is a secure context, so the worker registers; it controls the next load
  assert.equal(await page.evaluate(async () => (await navigator.serviceWorker.ready).active?.scriptURL.endsWith('/sw.js')), true)
  await page.reload()
  await page.waitForFunction(() => navigator.serviceWorker.controller !== null)
  assert.equal(await page.evaluate((p) => fetch(p).then((r) => r.text()), mediaPath), 'minutes of the meeting\n')
  assert.equal(await page.evaluate(() => fetch('/api/session').then((r) => r.status)), 200)

  await server.stop()
  assert.equal(await page.evaluate((p) => fetch(p).then((r) => r.text()), mediaPath), 'minutes of the meeting\n')
  assert.equal(await page.evaluate(() => fetch('/api/session').then(() => 'answered', () => 'failed')), 'failed')
  // pages come from the precache, a board from the shell page
  await page.goto(`${server.url}/cards`)
  await page.getByText('The index is on the host. This device cannot reach it.').waitFor()
  await page.goto(`${server.url}/board/default`)
  await page.getByRole('heading', { name: 'The board' }).waitFor()
})
