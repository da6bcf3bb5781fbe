import { msToDayCheck } from '~/lib/board/kinds/eventDates'

// The time for clocks and ages: read at mount, 20 ms past each minute, and when the page shows again.
// Every user on the page shares one timer and one listener.
const now = ref(Date.now())
const listeners = new Set<(now: number) => void>()
let users = 0
let timer: ReturnType<typeof setTimeout> | null = null

function tick() {
  now.value = Date.now()
  for (const listener of listeners) listener(now.value)
  if (timer !== null) clearTimeout(timer)
  timer = setTimeout(tick, msToDayCheck(now.value))
}

function onVisible() {
  if (document.visibilityState === 'visible') tick()
}

export function useWallClock(onTick?: (now: number) => void): Ref<number> {
  if (users === 0) now.value = Date.now()
  onMounted(() => {
    if (onTick) listeners.add(onTick)
    if (users++ === 0) document.addEventListener('visibilitychange', onVisible)
    tick()
  })
  onBeforeUnmount(() => {
    if (onTick) listeners.delete(onTick)
    if (--users > 0) return
    if (timer !== null) clearTimeout(timer)
    timer = null
    document.removeEventListener('visibilitychange', onVisible)
  })
  return now
}
