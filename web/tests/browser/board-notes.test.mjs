// A note nobody works in shows its text without an editor; it must look as the editor draws it,
// follow the text as others change it, and turn into the editor on a double click.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import * as Y from 'yjs'
import { namedPerson, openBoard, peer } from './lib/board.mjs'
import { launch } from './lib/browser.mjs'
import { makeOfficeDir, startServer } from './lib/server.mjs'

const paragraph = (...texts) => {
  const p = new Y.XmlElement('paragraph')
  p.insert(0, texts.map((t) => {
    const x = new Y.XmlText()
    if (typeof t === 'string') x.insert(0, t)
    else x.insert(0, t.text, t.marks)
    return x
  }))
  return p
}

// what the note shows, without the editor's own markers
const shape = (el) => el.evaluate((root) => {
  const walk = (n) => n.nodeType === 3 ? n.textContent : n.classList?.contains('ProseMirror-trailingBreak') ? '<br>'
    : `<${n.tagName.toLowerCase()}${n.getAttribute('href') ? ` href=${n.getAttribute('href')}` : ''}${n.getAttribute('class') && n.tagName !== 'BR' ? ' class' : ''}>${[...n.childNodes].map(walk).join('')}`
  return { html: [...root.childNodes].map(walk).join(''), height: root.getBoundingClientRect().height }
})

test('a note nobody works in', async (t) => {
  const server = await startServer({ office: makeOfficeDir(t) })
  t.after(() => server.stop())
  const browser = await launch(t)
  const writer = peer(server)
  t.after(() => writer.close())
  await writer.synced
  writer.doc.transact(() => {
    const m = new Y.Map()
    writer.doc.getMap('objects').set('note-1', m)
    for (const [k, v] of Object.entries({ type: 'text', x: 500, y: 300, width: 300, height: 260, rotation: 0, createdAt: 1, updatedAt: 1 })) m.set(k, v)
    writer.doc.getArray('zOrder').push(['note-1'])
    writer.doc.getXmlFragment('note:note-1').insert(0, [
      paragraph('Rent strike'),
      paragraph(),
      paragraph('See ', { text: 'the plan', marks: { link: { href: 'https://example.org/plan', class: 'evil' } } }),
      paragraph('Bring banners'),
    ])
  })
  const ana = await namedPerson(browser, server, 'Ana Lima', '#2563eb')
  const page = ana.page
  await openBoard(page, server)
  const body = page.locator('.board-card[data-id="note-1"] .ProseMirror')

  await t.test('its text is drawn as the editor would draw it', async () => {
    await body.filter({ hasText: 'Bring banners' }).waitFor()
    assert.equal(await body.getAttribute('contenteditable'), 'false')
    const drawn = await shape(body)
    assert.equal(drawn.html, '<p>Rent strike<p><br><p>See <a href=https://example.org/plan>the plan<p>Bring banners')
    await page.locator('.board-card[data-id="note-1"] .note-body').dblclick()
    await page.locator('.board-card[data-id="note-1"] .ProseMirror[contenteditable="true"]').waitFor()
    const edited = await shape(body)
    assert.equal(edited.html, drawn.html)
    assert.ok(Math.abs(edited.height - drawn.height) < 1, `the same height: ${drawn.height} and ${edited.height}`)
    await page.keyboard.type(' now')
    await body.filter({ hasText: 'Bring banners now' }).waitFor()
    await page.mouse.click(20, 840)
    await page.locator('.board-card[data-id="note-1"] .ProseMirror[contenteditable="false"]').waitFor()
  })

  await t.test('another person\'s edit shows in a note drawn without an editor', async () => {
    const ben = await namedPerson(browser, server, 'Ben Okoro', '#16a34a')
    await openBoard(ben.page, server)
    const other = ben.page.locator('.board-card[data-id="note-1"] .ProseMirror')
    await other.filter({ hasText: 'Bring banners now' }).waitFor()
    writer.doc.getXmlFragment('note:note-1').insert(1, [paragraph('Meet at noon')])
    await other.filter({ hasText: 'Meet at noon' }).waitFor()
    assert.equal(await other.getAttribute('contenteditable'), 'false')
    assert.deepEqual(ben.page.errors ?? [], [])
    await ben.context.close()
  })

  assert.deepEqual(page.errors ?? [], [])
})
