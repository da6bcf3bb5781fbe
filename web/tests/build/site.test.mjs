// The built site holds every file it must, at its fixed path, with the fixed head.
import assert from 'node:assert/strict'
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs'
import { join, relative, resolve } from 'node:path'
import { test } from 'node:test'
import { parse as parseDevalue } from 'devalue'

const root = resolve(import.meta.dirname, '../../.output/public')
const BUILD_ID = 'd7a52aa2-2305-4933-b4f4-12ca3a6f220e'
const SECTIONS = [
  'a-host-with-no-screen', 'about-this-manual', 'colophon', 'custody-of-records', 'dates-and-events',
  'error-messages', 'finding-things', 'glossary', 'notation', 'record-of-revisions', 'records', 'the-board',
  'the-cabinet', 'the-first-session', 'the-installation', 'threads-and-pins', 'when-something-is-wrong',
  'working-together',
]
const ROUTES = ['/', '/offices', '/folders', '/cards', '/manual', '/manual/print', ...SECTIONS.map((s) => `/manual/${s}`)]
const pageFile = (route) => (route === '/' ? 'index.html' : `${route.slice(1)}/index.html`)
const payloadFile = (route) => (route === '/' ? '_payload.json' : `${route.slice(1)}/_payload.json`)
const read = (file) => readFileSync(join(root, file), 'utf8')

function allFiles(dir = root) {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name)
    return statSync(p).isDirectory() ? allFiles(p) : [relative(root, p)]
  })
}

test('every fixed file of the site is there', () => {
  assert.ok(existsSync(join(root, 'index.html')), `no build in ${root}`)
  const fixed = [
    '200.html', '404.html', 'sw.js', 'robots.txt', 'manifest.webmanifest', 'site.webmanifest',
    'favicon.ico', 'favicon-32x32.png', 'apple-touch-icon.png', 'android-chrome-192x192.png', 'android-chrome-512x512.png',
    ...['paper', 'grain', 'veneer', 'veneer_mask', 'veneer_spotlight', 'top_highlight', 'pin'].map((t) => `board/${t}.webp`),
    'assets/fonts/caveat/Caveat-Variable-latin.woff2', 'assets/fonts/caveat/OFL.txt',
    ...['Regular', 'Italic', 'Bold', 'BoldItalic'].map((w) => `assets/fonts/courier-prime/CourierPrime-${w}-latin.woff2`),
    'assets/fonts/courier-prime/OFL.txt',
    '_app/builds/latest.json', `_app/builds/meta/${BUILD_ID}.json`,
    ...ROUTES.map(pageFile), ...ROUTES.map(payloadFile),
  ]
  const missing = fixed.filter((f) => !existsSync(join(root, f)))
  assert.deepEqual(missing, [])
  const files = allFiles()
  assert.equal(files.filter((f) => /^swkit-[0-9a-f]{8}\.js$/.test(f)).length, 1, 'one toolkit runtime')
  assert.ok(files.some((f) => /^_app\/[^/]+\.js$/.test(f)) && files.some((f) => /^_app\/entry\.[^/]+\.css$/.test(f)))
  // no board page is prerendered: boards boot from the shell page
  assert.ok(!files.some((f) => f.startsWith('board/') && f.endsWith('.html')))
  for (const f of ['assets/fonts/caveat/OFL.txt', 'assets/fonts/courier-prime/OFL.txt']) assert.match(read(f), /SIL Open Font License/)
  const woff2 = readFileSync(join(root, 'assets/fonts/caveat/Caveat-Variable-latin.woff2'))
  assert.equal(woff2.subarray(0, 4).toString('latin1'), 'wOF2')
  const webp = readFileSync(join(root, 'board/paper.webp'))
  assert.equal(webp.subarray(8, 12).toString('latin1'), 'WEBP')
})

function head(html) {
  return html.slice(html.indexOf('<head>'), html.indexOf('</head>'))
}

const APP_DESCRIPTION = 'Boards, case files and an index for a group that organizes on its own local network'
const SHELL_DESCRIPTION =
  'A desktop board for grassroots organizing. It runs on your own machine, works over the local network with no internet at all, and anyone in the room joins from a browser.'

test('every page carries the fixed head', () => {
  const pages = [...ROUTES.map(pageFile), '200.html', '404.html']
  for (const file of pages) {
    const h = head(read(file))
    const has = (s) => assert.ok(h.includes(s), `${file}: ${s}`)
    has('<meta charset="utf-8">')
    has('<meta name="viewport" content="width=device-width, initial-scale=1, maximum-scale=1, viewport-fit=cover">')
    if (!file.startsWith('manual/')) has('<title>Vantry</title>')
    has('<meta name="theme-color" content="#0b0f14">')
    has('<meta name="mobile-web-app-capable" content="yes">')
    has('<meta name="apple-mobile-web-app-capable" content="yes">')
    has('<meta name="apple-mobile-web-app-status-bar-style" content="black-translucent">')
    has('<meta name="apple-mobile-web-app-title" content="Vantry">')
    has('<link rel="icon" href="/favicon.ico"')
    has('<link rel="icon" type="image/png" sizes="32x32" href="/favicon-32x32.png">')
    has('<link rel="icon" type="image/png" sizes="192x192" href="/android-chrome-192x192.png">')
    has('<link rel="icon" type="image/png" sizes="512x512" href="/android-chrome-512x512.png">')
    has('<link rel="apple-touch-icon" sizes="180x180" href="/apple-touch-icon.png">')
    has('<link rel="manifest" href="/manifest.webmanifest">')
    const map = /<script type="importmap">([^<]*)<\/script>/.exec(h)
    assert.ok(map, `${file}: import map`)
    const entry = JSON.parse(map[1]).imports['#entry']
    assert.match(entry, /^\/_app\/[^/]+\.js$/)
    assert.ok(existsSync(join(root, entry)), `${file}: entry script ${entry}`)
    has(`<link rel="modulepreload" as="script" crossorigin href="${entry}">`)
    assert.match(h, /<link rel="stylesheet" href="\/_app\/entry\.[^"]+\.css"/)
    const shell = file === '200.html' || file === '404.html'
    has(`<meta name="description" content="${shell ? SHELL_DESCRIPTION : APP_DESCRIPTION}">`)
    if (!shell) {
      const route = file === 'index.html' ? '' : `/${file.slice(0, -'/index.html'.length)}`
      has(`<link rel="preload" as="fetch" crossorigin="anonymous" href="${route}/_payload.json?${BUILD_ID}">`)
    }
  }
})

test('the shell pages are empty mount points that differ only in their time stamp', () => {
  const strip = (s) => s.replace(/\d{13}/g, 'T')
  assert.equal(strip(read('200.html')), strip(read('404.html')))
  assert.match(read('200.html'), /<div id="__nuxt"><\/div>/)
  assert.match(read('200.html'), new RegExp(`buildId:"${BUILD_ID}",buildAssetsDir:"/_app/",cdnURL:""`))
})

const revive = Object.fromEntries(
  ['Reactive', 'ShallowReactive', 'Ref', 'ShallowRef', 'EmptyRef', 'EmptyShallowRef', 'NuxtError', 'Island', 'Skip'].map((k) => [k, (v) => v]),
)

test('state files: each page has one with its render time; the root page holds the stores', () => {
  for (const route of ROUTES) {
    const payload = parseDevalue(read(payloadFile(route)), revive)
    assert.equal(typeof payload.prerenderedAt, 'number', route)
    assert.deepEqual(payload.data, {}, route)
  }
  const html = read('index.html')
  const data = /<script type="application\/json"[^>]*id="__NUXT_DATA__"[^>]*>([^<]*)<\/script>/.exec(html)
  const state = parseDevalue(data[1], revive)
  for (const store of ['windowChrome', 'hostSession', 'office', 'crdtSession', 'cardIndex']) assert.ok(store in state.pinia, store)
  assert.equal(state.pinia.hostSession.status, 'idle')
})

test('builds manifests: the newest build and its prerendered routes', () => {
  const latest = JSON.parse(read('_app/builds/latest.json'))
  assert.deepEqual(Object.keys(latest), ['id', 'timestamp'])
  assert.equal(latest.id, BUILD_ID)
  const meta = JSON.parse(read(`_app/builds/meta/${BUILD_ID}.json`))
  assert.equal(meta.id, BUILD_ID)
  assert.equal(meta.timestamp, latest.timestamp)
  assert.deepEqual([...meta.prerendered].sort(), [...ROUTES].sort())
})

test('web manifests and crawler rules, field for field', () => {
  const icons = [
    { src: '/android-chrome-192x192.png', sizes: '192x192', type: 'image/png' },
    { src: '/android-chrome-512x512.png', sizes: '512x512', type: 'image/png' },
  ]
  const common = { name: 'Vantry', short_name: 'Vantry', start_url: '/', display: 'standalone', background_color: '#0b0f14', theme_color: '#0b0f14' }
  assert.deepEqual(JSON.parse(read('manifest.webmanifest')), {
    ...common,
    description: 'A local-network board for grassroots organizing',
    lang: 'en',
    scope: '/',
    icons: [icons[0], { ...icons[1], purpose: 'any maskable' }],
  })
  assert.deepEqual(JSON.parse(read('site.webmanifest')), { ...common, icons })
  assert.equal(read('robots.txt'), 'User-Agent: *\nDisallow:\n')
})

test('the service worker precaches the app and leaves out what it must', () => {
  const sw = read('sw.js')
  assert.match(sw, /importScripts\("\.\/swkit-[0-9a-f]{8}"\)|define\(\["\.\/swkit-[0-9a-f]{8}"\]/)
  const entries = [...sw.matchAll(/\{url:"([^"]*)",revision:(null|"([0-9a-f]{32})")\}/g)].map((m) => ({ url: m[1], revision: m[3] ?? null }))
  const urls = entries.map((e) => e.url)
  assert.equal(new Set(urls).size, urls.length)
  for (const route of ROUTES) assert.ok(urls.includes(route === '/' ? '/' : route.slice(1)), route)
  assert.ok(urls.includes('200'))
  for (const f of ['favicon.ico', 'favicon-32x32.png', 'apple-touch-icon.png', 'android-chrome-192x192.png', 'android-chrome-512x512.png', 'manifest.webmanifest', '_app/builds/latest.json', `_app/builds/meta/${BUILD_ID}.json`]) {
    assert.ok(urls.includes(f), f)
  }
  assert.equal(urls.filter((u) => u.startsWith('board/')).length, 7)
  assert.equal(urls.filter((u) => u.endsWith('.woff2')).length, 5)
  assert.equal(urls.filter((u) => u.endsWith('_payload.json')).length, ROUTES.length)
  const appFiles = allFiles().filter((f) => /^_app\/[^/]+\.(js|css)$/.test(f))
  for (const f of appFiles) assert.ok(urls.includes(f), f)
  for (const never of ['404.html', '404', 'sw.js', 'site.webmanifest', 'robots.txt']) assert.ok(!urls.includes(never), never)
  assert.ok(!urls.some((u) => u.startsWith('swkit-') || u.endsWith('OFL.txt') || u.endsWith('.pdf') || u.startsWith('_app/manual/')))
  for (const e of entries) {
    const hashed = e.url.startsWith('_app/') && e.url !== '_app/builds/latest.json'
    assert.equal(e.revision === null, hashed, e.url)
  }
  assert.match(sw, /NavigationRoute\(\w+\.createHandlerBoundToURL\("\/200"\),\{denylist:\[\/\^\\\/api\\\/\/,\/\^\\\/media\\\/\/,\/\\\.pdf\$\/\]\}\)/)
  assert.match(sw, /cacheName:"vantry-media",plugins:\[new \w+\.ExpirationPlugin\(\{maxEntries:500\}\),new \w+\.CacheableResponsePlugin\(\{statuses:\[0,200\]\}\),new \w+\.RangeRequestsPlugin\]/)
  assert.match(sw, /pathname\.includes\("\/api\/"\),new \w+\.NetworkOnly/)
  assert.match(sw, /cacheName:"vantry-manual-figures",plugins:\[new \w+\.ExpirationPlugin\(\{maxEntries:60,maxAgeSeconds:31536e3\}\)/)
  assert.match(sw, /cleanupOutdatedCaches\(\)/)
  assert.match(sw, /SKIP_WAITING/)
})
