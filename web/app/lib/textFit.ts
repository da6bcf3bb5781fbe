// One line of text cut to a width with an ellipsis, measured on a canvas. Cutting it in CSS needs
// a clip on the line, and clips inside the turned cards of a board make the compositor split the
// card layer up, which slows every frame of a pan.

import { ref } from 'vue'

const ELLIPSIS = '…'
const CACHE_LIMIT = 4000

/** Bumped when web fonts finish loading, so that lines measured with a fallback are cut again. */
export const fontsVersion = ref(0)

let context: CanvasRenderingContext2D | null | undefined
const cache = new Map<string, string>()

function measurer(): CanvasRenderingContext2D | null {
  if (context !== undefined) return context
  context = null
  if (typeof document === 'undefined') return context
  try {
    context = document.createElement('canvas').getContext('2d')
  } catch {
    context = null
  }
  document.fonts?.addEventListener?.('loadingdone', () => {
    cache.clear()
    fontsVersion.value++
  })
  return context
}

let segmenter: Intl.Segmenter | null | undefined
function graphemes(text: string): string[] {
  segmenter ??= typeof Intl !== 'undefined' && 'Segmenter' in Intl ? new Intl.Segmenter(undefined, { granularity: 'grapheme' }) : null
  return segmenter ? Array.from(segmenter.segment(text), (s) => s.segment) : Array.from(text)
}

/**
 * `text` as one line of at most `width` CSS pixels in the CSS `font`: whole when it fits, else
 * its longest start that fits with an ellipsis. Without a canvas the text comes back whole.
 */
export function fitLine(text: string, font: string, width: number): string {
  void fontsVersion.value
  if (!text) return text
  const ctx = measurer()
  if (!ctx || !(width > 0)) return text
  const key = `${font}\n${width}\n${text}`
  const known = cache.get(key)
  if (known !== undefined) return known
  ctx.font = font
  let out = text
  if (ctx.measureText(text).width > width) {
    const parts = graphemes(text)
    const cut = (n: number) => parts.slice(0, n).join('').trimEnd() + ELLIPSIS
    let lo = 0
    let hi = parts.length - 1
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1
      if (ctx.measureText(cut(mid)).width <= width) lo = mid
      else hi = mid - 1
    }
    out = cut(lo)
  }
  if (cache.size >= CACHE_LIMIT) cache.clear()
  cache.set(key, out)
  return out
}
