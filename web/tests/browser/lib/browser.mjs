// Debian's Chromium through playwright-core, one context per person.
import { accessSync, constants } from 'node:fs'
import { delimiter, join } from 'node:path'
import { chromium } from 'playwright-core'

export function chromiumPath() {
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = join(dir, name)
      try {
        accessSync(p, constants.X_OK)
        return p
      } catch {}
    }
  }
  throw new Error('no chromium on PATH; scripts/setup installs it')
}

export async function launch(t) {
  const root = typeof process.getuid === 'function' && process.getuid() === 0
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: root ? ['--no-sandbox'] : [],
  })
  t?.after(() => browser.close())
  return browser
}

/** A fresh person: own storage, own service worker. */
export async function person(browser, opts = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, ...opts })
  const page = await context.newPage()
  page.on('pageerror', (err) => {
    page.errors ??= []
    page.errors.push(err)
  })
  return { context, page }
}
