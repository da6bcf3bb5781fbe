import { computed, onBeforeUnmount, onMounted, ref } from 'vue'
import { HealthWatch } from '~/lib/healthWatch'
import { useCardIndexStore } from '~/stores/cardIndex'
import { useCrdtSessionStore } from '~/stores/crdtSession'
import { useHostSessionStore } from '~/stores/hostSession'
import { useOfficeStore } from '~/stores/office'

/**
 * The guard's health watch: checks the host every 2 s (500 ms while unreachable), redials both
 * rooms when reachability flips, and says when the Disconnected dialog is due.
 */
export function useHealthWatch() {
  const hostSession = useHostSessionStore()
  const board = useCrdtSessionStore()
  const index = useCardIndexStore()
  const office = useOfficeStore()
  const reachable = ref(true)
  const reconnecting = ref(false)

  const redialBoth = () => {
    board.redial()
    index.redial()
  }

  const watch = new HealthWatch({
    check: () => hostSession.checkHealth(),
    isOfficeClosed: () => hostSession.officeClosed,
    redial: redialBoth,
    onReachableChange: (v) => {
      reachable.value = v
    },
    events: typeof window === 'undefined' ? undefined : window,
  })

  const disconnectedDue = computed(
    () =>
      (!reachable.value || board.network.lost || index.lost) && !hostSession.officeClosed && !office.switching,
  )

  async function reconnect(): Promise<void> {
    if (reconnecting.value) return
    reconnecting.value = true
    try {
      await watch.runCheck()
      if (disconnectedDue.value) redialBoth()
    } finally {
      reconnecting.value = false
    }
  }

  onMounted(() => watch.start())
  onBeforeUnmount(() => watch.stop())

  return { reachable, disconnectedDue, reconnecting, reconnect }
}
