// One ResizeObserver shared by the cards that follow their contents' size: with one observer per
// card, every card coming into view costs the browser an observer and a callback of its own.

type Callback = () => void

let observer: ResizeObserver | null = null
const callbacks = new Map<Element, Callback>()

/** Calls `fn` after each layout in which `el`'s size changed (and once after it is first laid out); returns the stop. */
export function watchSize(el: Element, fn: Callback): () => void {
  observer ??= new ResizeObserver((entries) => {
    for (const e of entries) callbacks.get(e.target)?.()
  })
  callbacks.set(el, fn)
  observer.observe(el)
  return () => {
    if (callbacks.get(el) !== fn) return
    callbacks.delete(el)
    observer?.unobserve(el)
  }
}
