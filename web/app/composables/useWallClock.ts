import { msToDayCheck } from '~/lib/board/kinds/eventDates'

// The time for clocks and ages: read at mount, 20 ms past each minute, and when the page shows again.
export function useWallClock(onTick?: (now: number) => void): Ref<number> {
  const now = ref(Date.now())
  let timer: ReturnType<typeof setTimeout> | null = null
  const tick = () => {
    now.value = Date.now()
    onTick?.(now.value)
    if (timer !== null) clearTimeout(timer)
    timer = setTimeout(tick, msToDayCheck(now.value))
  }
  const onVisible = () => {
    if (document.visibilityState === 'visible') tick()
  }
  onMounted(() => {
    tick()
    document.addEventListener('visibilitychange', onVisible)
  })
  onBeforeUnmount(() => {
    if (timer !== null) clearTimeout(timer)
    timer = null
    document.removeEventListener('visibilitychange', onVisible)
  })
  return now
}
