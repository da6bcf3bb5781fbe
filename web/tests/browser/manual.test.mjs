// The field manual as the host serves it: contents, sections, keys, links,
// the print copy in a browser and in the desktop window.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { test } from 'node:test'
import { launch, person } from './lib/browser.mjs'
import { installFakeBridge } from './lib/fakeBridge.mjs'
import { makeOfficeDir, startServer, webRoot } from './lib/server.mjs'

const PDF = 'Vantry-Field-Manual-1.7.1.pdf'
const FORM = 'VFM-17'

/** True when the element's top lies inside the scrolling desk's visible part. */
function inView(page, id) {
  return page.evaluate((id) => {
    const el = document.getElementById(id)
    const desk = document.querySelector('.manual-desk')
    if (!el || !desk) return false
    const a = el.getBoundingClientRect()
    const b = desk.getBoundingClientRect()
    return a.top >= b.top - 1 && a.top < b.bottom && desk.scrollTop > 0
  }, id)
}

test('the field manual', async (t) => {
  const server = await startServer({ office: makeOfficeDir(t) })
  t.after(() => server.stop())
  const browser = await launch(t)
  const { context, page } = await person(browser)

  await t.test('the contents in its three groups, each entry with mark, folio and summary', async () => {
    await page.goto(`${server.url}/manual`)
    assert.equal(await page.title(), `${FORM} TABLE OF CONTENTS`)
    await page.getByRole('heading', { name: 'TABLE OF CONTENTS' }).waitFor()
    const groups = await page.locator('.toc-group').evaluateAll((els) =>
      els.map((g) => [g.querySelector('.toc-group-title').textContent.trim(), [...g.querySelectorAll('.toc-entry')].map((e) => e.dataset.slug)]),
    )
    assert.deepEqual(groups, [
      ['FRONT MATTER', ['about-this-manual', 'notation', 'the-installation', 'the-first-session']],
      ['CONTENTS', ['the-cabinet', 'the-board', 'records', 'threads-and-pins', 'working-together', 'dates-and-events', 'finding-things', 'custody-of-records', 'when-something-is-wrong', 'a-host-with-no-screen']],
      ['BACK MATTER', ['glossary', 'error-messages', 'record-of-revisions', 'colophon']],
    ])
    const records = page.locator('.toc-entry[data-slug="records"]')
    assert.equal(await records.locator('a').getAttribute('href'), '/manual/records')
    assert.equal(await records.locator('.toc-mark').textContent(), '§ 3')
    assert.equal(await page.locator('.toc-entry[data-slug="glossary"] .toc-mark').textContent(), '')
    assert.match(await page.locator('.masthead').innerText(), /FORM VFM-17[\s\S]*Operator's Field Manual[\s\S]*EDITION 1\.7\.1 · ISSUED 2026-12/)
    await records.locator('a').click()
    await page.waitForURL(`${server.url}/manual/records`)
    assert.equal(await page.title(), `${FORM} Records: the Kinds of Card`)
    assert.equal(await page.locator('h1.section-title').innerText(), '§ 3 Records: the Kinds of Card')
  })

  await t.test('an unknown section shows the error page', async () => {
    const reply = await page.goto(`${server.url}/manual/no-such-section`)
    assert.equal(reply.status(), 404)
    await page.getByRole('alert').getByRole('heading', { name: 'This page does not exist' }).waitFor()
  })

  await t.test('the ends of the manual have one neighbour; the heading list needs six headings', async () => {
    await page.goto(`${server.url}/manual/about-this-manual`)
    const foot = page.locator('.section-foot')
    await foot.waitFor()
    assert.equal(await foot.locator('.foot-previous').count(), 0)
    assert.equal((await foot.locator('.foot-next').innerText()).trim(), 'Notation >')
    assert.equal(await page.locator('.section-headings').count(), 0) // three headings

    await page.goto(`${server.url}/manual/colophon`)
    await foot.waitFor()
    assert.equal(await foot.locator('.foot-next').count(), 0)
    assert.equal((await foot.locator('.foot-previous').innerText()).trim(), '< Record of Revisions')

    await page.goto(`${server.url}/manual/threads-and-pins`) // five headings
    await foot.waitFor()
    assert.equal(await page.locator('.section-headings').count(), 0)
    assert.equal((await foot.locator('.foot-previous').innerText()).trim(), '< § 3 Records')

    await page.goto(`${server.url}/manual/when-something-is-wrong`) // eight
    const list = page.locator('.section-headings li')
    await list.first().waitFor()
    assert.equal(await list.count(), 8)
    assert.equal((await list.nth(5).innerText()).trim(), '9.6 Cannot open board')
  })

  await t.test('an in-page link scrolls to its target and replaces the fragment', async () => {
    await page.evaluate(() => (window.__sameLoad = true))
    await page.locator('.section-headings a', { hasText: 'Not saving to disk' }).click()
    await page.waitForURL(/\/manual\/when-something-is-wrong\/?#not-saving-to-disk$/)
    assert.ok(await inView(page, 'not-saving-to-disk'))
    assert.equal(await page.evaluate(() => window.__sameLoad), true)
  })

  await t.test('a glossary link opens the glossary inside the application at the term', async () => {
    await page.goto(`${server.url}/manual/the-installation`)
    await page.evaluate(() => (window.__sameLoad = true))
    await page.locator('a.gloss[href="/manual/glossary#term-index"]').first().click()
    await page.waitForURL(`${server.url}/manual/glossary#term-index`)
    await page.waitForFunction(() => document.querySelector('.manual-section')?.dataset.slug === 'glossary')
    await page.waitForFunction(() => document.querySelector('.manual-desk').scrollTop > 0)
    assert.ok(await inView(page, 'term-index'))
    assert.equal(await page.evaluate(() => window.__sameLoad), true)
    assert.equal(await page.locator('#term-index').innerText(), 'index')
  })

  await t.test('a fragment in the address on entry scrolls to it, percent-encoded or not', async () => {
    await page.goto(`${server.url}/manual/glossary#term%2Dpin-map`)
    await page.waitForFunction(() => document.querySelector('.manual-desk')?.scrollTop > 0)
    assert.ok(await inView(page, 'term-pin-map'))
    // a fragment that names nothing, or is no selector at all, does no harm
    await page.goto(`${server.url}/manual/glossary#a"]),b[x`)
    await page.locator('.manual-section').waitFor()
    assert.deepEqual(page.errors ?? [], [])
  })

  await t.test('keys turn the pages, but not with a modifier or while typing in a field', async () => {
    await page.goto(`${server.url}/manual/notation`)
    await page.locator('.manual-section[data-slug="notation"]').waitFor()
    await page.keyboard.press('ArrowRight')
    await page.waitForURL(`${server.url}/manual/the-installation`)
    await page.locator('.manual-section[data-slug="the-installation"]').waitFor()
    await page.keyboard.press('ArrowLeft')
    await page.waitForURL(`${server.url}/manual/notation`)
    await page.locator('.manual-section[data-slug="notation"]').waitFor()
    await page.keyboard.press('Control+ArrowRight')
    await page.keyboard.press('Alt+ArrowLeft')
    // a field on the page takes its own keys
    await page.evaluate(() => {
      const input = document.createElement('input')
      input.id = 'typing'
      document.querySelector('.manual-section').prepend(input)
      input.focus()
    })
    await page.keyboard.type('ab')
    await page.keyboard.press('ArrowLeft')
    await page.keyboard.press('ArrowRight')
    await page.keyboard.press('Escape')
    assert.equal(await page.inputValue('#typing'), 'ab')
    // the page still answers once the field lets go of the focus, and it is still on
    // the section it was on: one more page turns to the next section, not beyond
    await page.evaluate(() => document.getElementById('typing').blur())
    await page.keyboard.press('ArrowRight')
    await page.waitForURL(`${server.url}/manual/the-installation`)
    await page.locator('.manual-section[data-slug="the-installation"]').waitFor()
    await page.keyboard.press('Escape')
    await page.waitForURL(`${server.url}/manual`)
    await page.getByRole('heading', { name: 'TABLE OF CONTENTS' }).waitFor()
  })

  await t.test('"print copy" downloads the PDF from the host; the host serves it', async () => {
    await page.goto(`${server.url}/manual`)
    const link = page.getByRole('link', { name: 'print copy' })
    assert.equal(await link.getAttribute('href'), `/manual/${PDF}`)
    assert.equal(await link.getAttribute('download'), PDF)
    assert.equal(await link.getAttribute('title'), 'Save the manual as a PDF')
    const [download] = await Promise.all([page.waitForEvent('download'), link.click()])
    assert.equal(download.suggestedFilename(), PDF)
    const saved = readFileSync(await download.path())
    assert.deepEqual(saved, readFileSync(join(webRoot, 'manual', PDF)))

    const reply = await fetch(`${server.url}/manual/${PDF}`)
    assert.equal(reply.status, 200)
    assert.equal(reply.headers.get('content-type'), 'application/pdf')
    const body = Buffer.from(await reply.arrayBuffer())
    assert.equal(body.subarray(0, 5).toString('latin1'), '%PDF-')
  })

  await t.test('"return to the cabinet" and the form code lead to the cabinet', async () => {
    await page.goto(`${server.url}/manual/records`)
    assert.equal(await page.getByRole('link', { name: 'return to the cabinet' }).getAttribute('href'), '/folders')
    const form = page.locator('.sheet-form')
    assert.equal(await form.getAttribute('title'), 'Back to the cabinet')
    await form.click()
    await page.waitForURL(`${server.url}/folders`)
  })

  await t.test('the print page holds the cover, the contents without links and every section', async () => {
    await page.goto(`${server.url}/manual/print`)
    assert.equal(await page.title(), `${FORM} Print copy`)
    await page.locator('.print-cover').getByText('KEEP WITH THE INSTALLATION').waitFor()
    assert.equal(await page.locator('.manual-contents a').count(), 0)
    const slugs = await page.locator('.print-section').evaluateAll((els) => els.map((e) => e.dataset.slug))
    assert.equal(slugs.length, 18)
    assert.equal(slugs[0], 'about-this-manual')
    assert.equal(slugs[17], 'colophon')
  })
  await context.close()

  await t.test('in the desktop, "print copy" saves a copy through the app', async () => {
    const desk = await person(browser)
    await installFakeBridge(desk.context, {
      answers: { save_manual_pdf: { ok: true, value: null }, get_host_session: { ok: false, error: 'The host has not started yet.' } },
      dialogs: { save_file: [{ ok: true, value: '/Users/ana/Desktop/Manual.pdf' }, { ok: true, value: null }] },
    })
    await desk.page.goto(`${server.url}/manual`)
    const link = desk.page.getByRole('link', { name: 'print copy' })
    await link.click()
    await desk.page.waitForFunction(() => window.__fakeBridgeCalls.some((c) => c.command === 'save_manual_pdf'))
    const calls = await desk.page.evaluate(() => window.__fakeBridgeCalls.filter((c) => c.op === 'dialog' || c.command === 'save_manual_pdf'))
    assert.deepEqual(calls, [
      { op: 'dialog', action: 'save_file', title: 'Save the field manual', defaultPath: PDF, filters: [{ name: 'PDF', extensions: ['pdf'] }] },
      { op: 'invoke', command: 'save_manual_pdf', args: { fileName: PDF, destination: '/Users/ana/Desktop/Manual.pdf' } },
    ])
    // a cancelled dialog saves nothing, and the page does not download either
    let downloads = 0
    desk.page.on('download', () => downloads++)
    await link.click()
    await desk.page.waitForFunction(() => window.__fakeBridgeCalls.filter((c) => c.op === 'dialog').length === 2)
    assert.equal(await desk.page.evaluate(() => window.__fakeBridgeCalls.filter((c) => c.command === 'save_manual_pdf').length), 1)
    assert.equal(downloads, 0)
    assert.match(desk.page.url(), /\/manual\/?$/)
    await desk.context.close()
  })
})
