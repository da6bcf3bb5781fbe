import { onBeforeUnmount, onMounted } from 'vue'
import { useCardIndexStore } from '~/stores/cardIndex'

/** Holds the index room for as long as the calling component is mounted. */
export function useCardIndex() {
  const index = useCardIndexStore()
  let held = false
  onMounted(() => {
    held = true
    void index.connect()
  })
  onBeforeUnmount(() => {
    if (held) index.release()
    held = false
  })
  return index
}
