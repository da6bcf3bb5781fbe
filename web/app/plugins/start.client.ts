// Start of the app: the UUID fallback first (plain-HTTP pages have no
// crypto.randomUUID), then the session read, then, in a browser, the worker.
import { isDesktop } from '~/lib/bridge'
import { installUuidFallback } from '~/lib/ids'
import { useHostSessionStore } from '~/stores/hostSession'
import { recordBootLocation } from '~/utils/bootLocation'

// Read when this module is first evaluated, which is before the router starts.
const bootAddress = window.location.pathname + window.location.search + window.location.hash

export default defineNuxtPlugin({
  name: 'vantry-start',
  setup() {
    recordBootLocation(bootAddress)
    installUuidFallback()
    const hostSession = useHostSessionStore()
    void hostSession.load().catch(() => {})
    if (!isDesktop()) registerServiceWorker()
  },
})

function registerServiceWorker(): void {
  if (!('serviceWorker' in navigator) || !window.isSecureContext) return
  const hadController = navigator.serviceWorker.controller !== null
  let reloading = false
  // A new build's worker took over: reload so page and worker agree.
  navigator.serviceWorker.addEventListener('controllerchange', () => {
    if (!hadController || reloading) return
    reloading = true
    window.location.reload()
  })
  void navigator.serviceWorker.register('/sw.js', { scope: '/', type: 'classic' }).then(
    (registration) => {
      registration.addEventListener('updatefound', () => {
        const worker = registration.installing
        worker?.addEventListener('statechange', () => {
          if (worker.state === 'installed' && navigator.serviceWorker.controller) worker.postMessage({ type: 'SKIP_WAITING' })
        })
      })
    },
    () => {},
  )
}
