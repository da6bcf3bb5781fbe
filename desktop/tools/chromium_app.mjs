// Starts Debian's Chromium in app mode on one address and prints, as JSON,
// the milliseconds from launch to the page's load event and the resident
// memory of its processes then.  node chromium_app.mjs <url> <profile dir>
import { createRequire } from 'node:module'
import { readFileSync, readdirSync } from 'node:fs'
import { join } from 'node:path'

const source = process.env.VANTRY_SOURCE_DIR ?? process.cwd()
const require = createRequire(join(source, 'web', 'package.json'))
const { chromium } = require('playwright-core')

const [url, profile] = process.argv.slice(2)
const root = typeof process.getuid === 'function' && process.getuid() === 0
const t0 = performance.now()
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: false,
  viewport: null,
  args: [`--app=${url}`, '--window-size=1200,800', '--no-first-run', '--no-default-browser-check',
    ...(root ? ['--no-sandbox'] : [])],
})
let page = context.pages()[0]
if (!page) page = await context.waitForEvent('page')
await page.waitForLoadState('load')
const ms = performance.now() - t0

let rssKb = 0
for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
  try {
    const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8')
    if (!cmd.includes(profile)) continue
    const m = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))
    if (m) rssKb += Number(m[1])
  } catch {}
}
console.log(JSON.stringify({ ms: Math.round(ms), rssKb }))
await context.close()
