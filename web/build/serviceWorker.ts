// The service worker: the whole app precached, boards booting from /200 offline,
// board media kept for when the host is out of reach, the API never cached.
import { readdir, readFile, rename, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { generateSW } from 'workbox-build'

const PRECACHE = [
  'index.html',
  '200.html',
  '{offices,folders,cards,manual}/index.html',
  'manual/*/index.html',
  'favicon.ico',
  'favicon-32x32.png',
  'apple-touch-icon.png',
  'android-chrome-192x192.png',
  'android-chrome-512x512.png',
  'board/*.webp',
  'assets/fonts/**/*.woff2',
  '_app/*.{js,css}',
  '**/_payload.json',
  '_app/builds/latest.json',
  '_app/builds/meta/*.json',
  'manifest.webmanifest',
]

// "cards/index.html" is precached as "cards", the root page as "/", the shell as "200".
export function precacheUrl(file: string): string {
  if (file === 'index.html') return '/'
  if (file.endsWith('/index.html')) return file.slice(0, -'/index.html'.length)
  if (file === '200.html') return '200'
  return file
}

export async function writeServiceWorker(publicDir: string): Promise<{ count: number }> {
  const result = await generateSW({
    swDest: join(publicDir, 'sw.js'),
    globDirectory: publicDir,
    globPatterns: PRECACHE,
    globIgnores: ['404.html', 'sw.js', 'swkit-*.js', 'workbox-*.js', '_app/manual/**'],
    // Hashed build files and the build's own meta file never change under one name.
    dontCacheBustURLsMatching: /^_app\/(?!builds\/latest\.json$)/,
    maximumFileSizeToCacheInBytes: 8 * 1024 * 1024,
    manifestTransforms: [
      async (entries) => ({
        manifest: entries.map((e) => ({ ...e, url: precacheUrl(e.url) })),
        warnings: [],
      }),
    ],
    navigateFallback: '/200',
    navigateFallbackDenylist: [/^\/api\//, /^\/media\//, /\.pdf$/],
    cleanupOutdatedCaches: true,
    skipWaiting: false,
    clientsClaim: false,
    inlineWorkboxRuntime: false,
    sourcemap: false,
    mode: 'production',
    runtimeCaching: [
      {
        urlPattern: ({ url }) => url.pathname.includes('/media/folders/'),
        handler: 'NetworkFirst',
        method: 'GET',
        options: {
          cacheName: 'vantry-media',
          expiration: { maxEntries: 500 },
          cacheableResponse: { statuses: [0, 200] },
          rangeRequests: true,
        },
      },
      {
        urlPattern: ({ url }) => url.pathname.includes('/api/'),
        handler: 'NetworkOnly',
        method: 'GET',
      },
      {
        urlPattern: ({ url }) => /\/manual\/fig-[^/]*\.webp$/.test(url.pathname),
        handler: 'CacheFirst',
        method: 'GET',
        options: {
          cacheName: 'vantry-manual-figures',
          expiration: { maxEntries: 60, maxAgeSeconds: 31_536_000 },
          cacheableResponse: { statuses: [0, 200] },
        },
      },
    ],
  })
  await renameRuntime(publicDir)
  return { count: result.count }
}

// Workbox names its runtime after itself; the site calls it swkit-<hash>.js.
async function renameRuntime(publicDir: string): Promise<void> {
  const sw = join(publicDir, 'sw.js')
  let text = await readFile(sw, 'utf8')
  for (const file of await readdir(publicDir)) {
    const m = /^workbox-([0-9a-f]{8})\.js$/.exec(file)
    if (!m) continue
    await rename(join(publicDir, file), join(publicDir, `swkit-${m[1]}.js`))
    text = text.split(`workbox-${m[1]}`).join(`swkit-${m[1]}`)
  }
  await writeFile(sw, text)
}
