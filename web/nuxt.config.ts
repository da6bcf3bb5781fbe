// A static site: every route that needs no host is prerendered with its state
// file; boards boot from the shell page 200.html that the host answers with.
import { MANUAL_SECTIONS } from './app/utils/manualSections'
import { siteAssets } from './build/siteAssets'

export const BUILD_ID = 'd7a52aa2-2305-4933-b4f4-12ca3a6f220e'

const SHELL_DESCRIPTION =
  'A desktop board for grassroots organizing. It runs on your own machine, works over the local network ' +
  'with no internet at all, and anyone in the room joins from a browser.'

export default defineNuxtConfig({
  compatibilityDate: '2025-07-15',
  modules: ['@pinia/nuxt', siteAssets],
  devtools: { enabled: false },
  telemetry: false,
  ssr: true,
  buildId: BUILD_ID,
  app: {
    baseURL: '/',
    buildAssetsDir: '/_app/',
    cdnURL: '',
    head: {
      htmlAttrs: { lang: 'en' },
      title: 'Vantry',
      meta: [
        { charset: 'utf-8' },
        { name: 'viewport', content: 'width=device-width, initial-scale=1, maximum-scale=1, viewport-fit=cover' },
        { name: 'description', content: SHELL_DESCRIPTION },
        { name: 'theme-color', content: '#0b0f14' },
        { name: 'mobile-web-app-capable', content: 'yes' },
        { name: 'apple-mobile-web-app-capable', content: 'yes' },
        { name: 'apple-mobile-web-app-status-bar-style', content: 'black-translucent' },
        { name: 'apple-mobile-web-app-title', content: 'Vantry' },
      ],
      link: [
        { rel: 'icon', href: '/favicon.ico', sizes: 'any' },
        { rel: 'icon', type: 'image/png', sizes: '32x32', href: '/favicon-32x32.png' },
        { rel: 'icon', type: 'image/png', sizes: '192x192', href: '/android-chrome-192x192.png' },
        { rel: 'icon', type: 'image/png', sizes: '512x512', href: '/android-chrome-512x512.png' },
        { rel: 'apple-touch-icon', sizes: '180x180', href: '/apple-touch-icon.png' },
        { rel: 'manifest', href: '/manifest.webmanifest' },
      ],
    },
  },
  components: [{ path: '~/components', pathPrefix: false }],
  css: ['~/assets/css/fonts.css', '~/assets/css/base.css'],
  experimental: {
    appManifest: true,
    payloadExtraction: true,
    renderJsonPayloads: true,
    entryImportMap: true,
    checkOutdatedBuildInterval: 60 * 60 * 1000,
  },
  router: { options: { strict: false } },
  vite: {
    // Import maps need these engines; the desktop webview is newer still.
    build: { assetsInlineLimit: 0, target: ['es2022', 'chrome111', 'edge111', 'firefox114', 'safari16.4'] },
  },
  nitro: {
    preset: 'static',
    prerender: {
      crawlLinks: false,
      failOnError: true,
      routes: [
        '/',
        '/offices',
        '/folders',
        '/cards',
        '/manual',
        '/manual/print',
        ...MANUAL_SECTIONS.map((s) => `/manual/${s.slug}`),
      ],
    },
  },
  typescript: { strict: true, typeCheck: false },
})
