import { onBeforeUnmount, onMounted } from 'vue'
import { isDesktop, listen } from '~/lib/bridge'
import { makeHeldElsewhereSafe } from '~/lib/session'
import { useHostSessionStore } from '~/stores/hostSession'
import { useOfficeStore } from '~/stores/office'

/** The guard's subscriptions to the desktop's events, released when it unmounts. */
export function useDesktopEvents() {
  const stops: (() => void)[] = []
  onMounted(() => {
    if (!isDesktop()) return
    const office = useOfficeStore()
    const hostSession = useHostSessionStore()
    stops.push(
      listen<unknown>('vantry://office-requested', (path) => {
        if (typeof path === 'string' && path) office.noteRequest(path)
      }),
      listen<unknown>('vantry://office-served-here', (payload) => {
        const held = makeHeldElsewhereSafe(payload)
        if (held && !hostSession.session) hostSession.setServedHere(held)
      }),
    )
  })
  onBeforeUnmount(() => {
    for (const stop of stops.splice(0)) stop()
  })
}
