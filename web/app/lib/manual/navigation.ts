// How the manual's pages read keys, clicks and fragments.

/** The id a fragment names ("#term-index" or "term%2Dindex"), percent-decoded; null when empty or malformed. */
export function fragmentId(hash: string): string | null {
  const raw = hash.startsWith('#') ? hash.slice(1) : hash
  if (!raw) return null
  try {
    return decodeURIComponent(raw) || null
  } catch {
    return null
  }
}

export interface KeyLike {
  key: string
  metaKey: boolean
  ctrlKey: boolean
  altKey: boolean
}

export interface FocusLike {
  tagName?: string
  isContentEditable?: boolean
}

/** Fields in which a key belongs to the typing, never to the page. */
export function isTypingIn(el: FocusLike | null | undefined): boolean {
  if (!el) return false
  if (el.isContentEditable) return true
  const tag = (el.tagName ?? '').toUpperCase()
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT'
}

export type ManualKeyAction = 'contents' | 'previous' | 'next'

export function manualKeyAction(e: KeyLike, focus: FocusLike | null | undefined): ManualKeyAction | null {
  if (e.metaKey || e.ctrlKey || e.altKey || isTypingIn(focus)) return null
  if (e.key === 'Escape') return 'contents'
  if (e.key === 'ArrowLeft') return 'previous'
  if (e.key === 'ArrowRight') return 'next'
  return null
}

export interface ClickLike {
  button: number
  metaKey: boolean
  ctrlKey: boolean
  altKey: boolean
  shiftKey: boolean
  defaultPrevented: boolean
}

export type ManualLinkAction = { kind: 'fragment'; id: string | null; hash: string } | { kind: 'route'; to: string } | null

/** What a plain left click on a link of the manual does; null leaves it to the browser. */
export function manualLinkAction(e: ClickLike, href: string | null, download: boolean): ManualLinkAction {
  if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.altKey || e.shiftKey || !href) return null
  if (href.startsWith('#')) return { kind: 'fragment', id: fragmentId(href), hash: href }
  if (href.startsWith('/manual') && !download) return { kind: 'route', to: href }
  return null
}
