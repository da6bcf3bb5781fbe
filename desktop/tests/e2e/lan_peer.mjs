// The other side of the desktop serving test, in two parts:
//   edit <http url> <office id> <text>...  Chromium on the LAN address writes
//     one note per text, prints "EDITED" once the board says Synced, then
//     keeps typing into one more note (prints "TYPING" once it has begun)
//     until its standard input closes.
//   check <office dir> <text>...  vantry-server serves the office again and
//     every text is in the board it serves; prints "SERVED".
import { hostDocument, namedPerson, openBoard, place, typeNote } from '../../../web/tests/browser/lib/board.mjs'
import { launch } from '../../../web/tests/browser/lib/browser.mjs'
import { startServer } from '../../../web/tests/browser/lib/server.mjs'

const [mode, ...rest] = process.argv.slice(2)

async function edit(url, officeId, texts) {
  const browser = await launch()
  const server = { url, officeId }
  const { page } = await namedPerson(browser, server, 'Ana Lima', '#2563eb')
  await openBoard(page, server)
  let x = 420
  for (const text of texts) {
    const note = await place(page, 'Add text note', x, 320)
    await typeNote(page, note, text)
    x += 300
  }
  await page.locator('.runtime-chip', { hasText: 'Synced' }).waitFor()
  process.stdout.write('EDITED\n')
  let stop = false
  const closed = new Promise((resolve) => {
    process.stdin.on('end', resolve)
    process.stdin.on('close', resolve)
    process.stdin.resume()
  }).then(() => {
    stop = true
  })
  // Edits in flight: one more note, typed into until the test is done,
  // across the host's end.
  const typing = (async () => {
    try {
      const note = await place(page, 'Add text note', 420, 600)
      await page.locator(`.board-card[data-id="${note}"] .note-body`).dblclick()
      await page.locator(`.board-card[data-id="${note}"] .ProseMirror[contenteditable="true"]`).waitFor()
      await page.keyboard.type('still typing ', { delay: 10 })
      process.stdout.write('TYPING\n')
      while (!stop) await page.keyboard.type('more ', { delay: 20 })
    } catch (err) {
      if (!stop) process.stdout.write(`TYPING-FAILED ${err}\n`)
    }
  })()
  await closed
  await typing
  await browser.close().catch(() => {})
}

async function check(office, texts) {
  const server = await startServer({ office })
  try {
    const { doc } = await hostDocument(server, 'default')
    const notes = [...doc.share.keys()].filter((k) => k.startsWith('note:')).map((k) => doc.getXmlFragment(k).toString())
    for (const text of texts) {
      if (!notes.some((n) => n.includes(text))) throw new Error(`the served board lacks "${text}": ${JSON.stringify(notes)}`)
    }
    process.stdout.write('SERVED\n')
  } finally {
    await server.stop()
  }
}

try {
  if (mode === 'edit') await edit(rest[0], rest[1], rest.slice(2))
  else if (mode === 'check') await check(rest[0], rest.slice(1))
  else throw new Error(`unknown mode ${mode}`)
  process.exit(0)
} catch (err) {
  process.stderr.write(`${err.stack ?? err}\n`)
  process.exit(1)
}
