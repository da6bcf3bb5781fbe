import { contrastRatio } from './colors'
import { fnv1a, hashMix } from './hash'
import type { IndexCard } from './cards'

// The printed look of an index card, derived from its text alone so every device prints the same.

export const PRESS_LAYOUTS = ['boxed', 'monogram', 'ruled', 'centred', 'wordmark', 'embossed', 'column', 'division'] as const
export type PressLayout = (typeof PRESS_LAYOUTS)[number]

export const PRESS_INKS: readonly (readonly [key: string, accent: string])[] = [
  ['#1f3d6b', '#c4372b'],
  ['#22201d', '#b8912e'],
  ['#22201d', '#c4372b'],
  ['#2a7039', '#2a7039'],
  ['#22201d', '#1f3d6b'],
  ['#1f3d6b', '#1f3d6b'],
  ['#8a3f27', '#22201d'],
  ['#2f7266', '#b8912e'],
  ['#1f2a5a', '#8a3f27'],
]

export const CARD_STOCK = '#f3ecd9'

export const MARK_CONSTRUCTIONS = [
  ['swoosh', 1, 1],
  ['orbit', 1, 2],
  ['arrows', 2, 2],
  ['triskelion', 1, 2],
  ['fan', 6, 9],
  ['emboss', 1, 1],
  ['stripes', 5, 7],
  ['hourglass', 2, 3],
  ['bars', 4, 7],
  ['sunburst', 9, 16],
] as const
export type MarkConstruction = (typeof MARK_CONSTRUCTIONS)[number][0]

const STOP_WORDS = new Set([
  'the', 'of', 'a', 'an', 'and', '&', 'inc', 'inc.', 'corp', 'corp.', 'corporation', 'co', 'co.',
  'ltd', 'ltd.', 'llc', 'plc', 'gmbh', 'company',
])

const normaliseSeedPart = (s: string) => s.trim().toLowerCase().replace(/\s+/g, ' ')

/** The first non-empty of organization, department and name, normalised. */
export function pressSeed(card: Pick<IndexCard, 'org' | 'dept' | 'name'>): string {
  for (const part of [card.org, card.dept, card.name]) {
    const seed = normaliseSeedPart(part ?? '')
    if (seed) return seed
  }
  return ''
}

/** Up to three initials of the seed's words, stop words left out; "X" when none. */
export function pressInitials(seed: string): string[] {
  const out: string[] = []
  for (const word of seed.split(' ')) {
    if (!word || STOP_WORDS.has(word)) continue
    const kept = word.replace(/[^\p{L}\p{N}]/gu, '')
    const first = Array.from(kept)[0]
    if (first) out.push(first)
  }
  return out
}

/** Longest line length when the words are split over two lines as evenly as possible. */
export function twoLineLength(text: string): number {
  const words = text.trim().split(/\s+/).filter(Boolean)
  const len = (ws: string[]) => Array.from(ws.join(' ')).length
  if (words.length < 2) return len(words)
  let best = Infinity
  for (let i = 1; i < words.length; i++) best = Math.min(best, Math.max(len(words.slice(0, i)), len(words.slice(i))))
  return best
}

export interface PressMark {
  construction: MarkConstruction
  count: number
  spread: number
  mirrored: boolean
  label: string
}

export interface PressDesign {
  seed: string
  /** u(k), the k-th fraction of the card's hash, for drawing details. */
  fraction: (k: number) => number
  layout: PressLayout
  keyInk: string
  accentInk: string
  nameInk: string
  mark: PressMark
  initials: string
  embossInitials: string
  nameText: string
  nameLength: number
  nameTwoLineLength: number
  orgLength: number
  orgTwoLineLength: number
}

export function pressDesign(card: Pick<IndexCard, 'org' | 'dept' | 'name'>): PressDesign {
  const seed = pressSeed(card)
  const h = fnv1a(`press:${seed}`)
  const u = (k: number) => hashMix(h, k)
  const layout = PRESS_LAYOUTS[Math.floor(u(0) * PRESS_LAYOUTS.length)]!
  const [keyInk, accentInk] = PRESS_INKS[Math.floor(u(1) * PRESS_INKS.length)]!
  const nameInk = keyInk !== accentInk && contrastRatio(accentInk, CARD_STOCK) >= 4.5 ? accentInk : keyInk
  const [construction, low, high] = MARK_CONSTRUCTIONS[Math.floor(u(2) * MARK_CONSTRUCTIONS.length)]!
  const letters = pressInitials(seed)
  const name = card.name.trim()
  const org = card.org.trim()
  return {
    seed,
    fraction: u,
    layout,
    keyInk,
    accentInk,
    nameInk,
    mark: {
      construction,
      count: low + Math.floor(u(3) * (high - low + 1)),
      spread: Math.round(u(7) * 100) / 100,
      mirrored: u(8) < 0.5,
      label: `The mark of ${seed}`,
    },
    initials: letters.length ? letters.slice(0, 3).join('').toUpperCase() : 'X',
    embossInitials: letters.length ? letters.slice(0, 2).join('').toLowerCase() : 'x',
    nameText: name || '(no name)',
    nameLength: Array.from(name).length,
    nameTwoLineLength: twoLineLength(name),
    orgLength: Array.from(org).length,
    orgTwoLineLength: twoLineLength(org),
  }
}

export const SILHOUETTE_COUNT = 6
export const SILHOUETTE_LABEL = 'A drawn silhouette in place of a photograph.'

export function silhouetteVariant(name: string): number {
  return fnv1a(name) % SILHOUETTE_COUNT
}

/** Tilt in degrees of a card on the index page (two decimals). */
export function indexCardTilt(name: string): number {
  return Math.round((((fnv1a(name) % 1000) / 999) * 2 - 1) * 1.2 * 100) / 100
}

/** Nudge in px of a card on the index page: -1, 0 or 1. */
export function indexCardNudge(name: string): number {
  return (fnv1a(`${name}:nudge`) % 3) - 1
}
