// Puts the fonts at their fixed paths and, once the site is complete, writes
// the service worker over it.
import { copyFile, mkdir, readFile, rm, writeFile } from 'node:fs/promises'
import { createRequire } from 'node:module'
import { dirname, join } from 'node:path'
import { defineNuxtModule } from '@nuxt/kit'
import { writeServiceWorker } from './serviceWorker'

const require = createRequire(import.meta.url)

function packageDir(name: string): string {
  return dirname(require.resolve(`${name}/package.json`))
}

// [package, file in its files/ folder, name at /assets/fonts/<dir>/]
const FONTS: Array<[string, string, string, string]> = [
  ['@fontsource/courier-prime', 'courier-prime-latin-400-normal.woff2', 'courier-prime', 'CourierPrime-Regular-latin.woff2'],
  ['@fontsource/courier-prime', 'courier-prime-latin-400-italic.woff2', 'courier-prime', 'CourierPrime-Italic-latin.woff2'],
  ['@fontsource/courier-prime', 'courier-prime-latin-700-normal.woff2', 'courier-prime', 'CourierPrime-Bold-latin.woff2'],
  ['@fontsource/courier-prime', 'courier-prime-latin-700-italic.woff2', 'courier-prime', 'CourierPrime-BoldItalic-latin.woff2'],
  ['@fontsource-variable/caveat', 'caveat-latin-wght-normal.woff2', 'caveat', 'Caveat-Variable-latin.woff2'],
]

async function stageFonts(target: string): Promise<void> {
  const licences = new Map<string, string>()
  for (const [pkg, file, dir, name] of FONTS) {
    const from = packageDir(pkg)
    await mkdir(join(target, 'assets/fonts', dir), { recursive: true })
    await copyFile(join(from, 'files', file), join(target, 'assets/fonts', dir, name))
    licences.set(dir, join(from, 'LICENSE'))
  }
  for (const [dir, licence] of licences) {
    await writeFile(join(target, 'assets/fonts', dir, 'OFL.txt'), await readFile(licence))
  }
}

export const siteAssets = defineNuxtModule({
  meta: { name: 'vantry-site-assets' },
  async setup(_options, nuxt) {
    // Staged into public/ (ignored by git) so the style sheets resolve them like any public file.
    const publicDir = join(nuxt.options.rootDir, 'public')
    await rm(join(publicDir, 'assets/fonts'), { recursive: true, force: true })
    await stageFonts(publicDir)
    if (nuxt.options.dev) return
    nuxt.hook('nitro:init', (nitro) => {
      // After the prerender and the copy of public/, when every file of the site is in place.
      let written = false
      nitro.hooks.hook('compiled', async () => {
        if (written) return
        written = true
        await writeServiceWorker(nitro.options.output.publicDir)
      })
    })
  },
})
