import type { EventType, Folder, FolderStats } from '../api'
import { EVENT_TYPE_INKS } from '../board/kinds/event'
import { nextOccurrence, parseDateText, todayText } from '../board/kinds/eventDates'
import { fnv1a, hashMix } from '../hash'
import { PATTERNS, type PatternId } from './banks'

// A drawer's looks, derived from its case file's statistics so that every device draws the same.

interface Tape {
  text: string
  rightRem: number
  tiltDeg: number
}

interface PostIt {
  text: string
  side: 'left' | 'right'
  insetRem: number
  topRem: number
  tiltDeg: number
  repeating: boolean
  eventType: EventType
  ink: string
}

interface MapSticker {
  side: 'left' | 'right'
  insetRem: number
  topRem: number
  tiltDeg: number
}

export interface Decor {
  wear: number
  dust: number
  mark: { xPct: number; yPct: number }
  shift: number
  tape: Tape | null
  postit: PostIt | null
  mapSticker: MapSticker | null
}

export const MONTHS = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'] as const
const DAY_MS = 86_400_000

/** The largest count's label, in this order for ties. */
const TALLIES = [
  ['noteCount', 'FIELD NOTES'],
  ['mediaCount', 'EXHIBITS'],
  ['pinMapCount', 'CHARTS'],
  ['pollCount', 'BALLOTS'],
  ['todoCount', 'CHECKLISTS'],
  ['linkCount', 'CROSS-REFS'],
  ['eventCount', 'NOTICES'],
  ['signupCount', 'ROTAS'],
  ['documentCount', 'PAPERS'],
] as const

const plainDecor = (): Decor => ({
  wear: 0, dust: 0, mark: { xPct: 50, yPct: 50 }, shift: 0, tape: null, postit: null, mapSticker: null,
})

export function tally(stats: FolderStats): string {
  let best = 'SUNDRIES'
  let most = 0
  for (const [key, label] of TALLIES) {
    if (stats[key] > most) {
      most = stats[key]
      best = label
    }
  }
  return best
}

const clamp01 = (v: number) => Math.min(1, Math.max(0, v))

/** The soonest next occurrence, from today, of the case file's events. */
function soonestEvent(events: FolderStats['events'], today: string) {
  let best: { date: string; event: FolderStats['events'][number] } | null = null
  for (const event of events) {
    const date = nextOccurrence(event, today)
    if (date && (!best || date < best.date)) best = { date, event }
  }
  return best
}

export function drawerDecor(folder: Pick<Folder, 'id' | 'createdAt'>, stats: FolderStats | null | undefined, pattern: PatternId, now: number): Decor {
  const bands = PATTERNS[pattern].bands
  if (!bands) return { ...plainDecor(), dust: 1 }
  const h = fnv1a(folder.id)
  const u = (k: number) => hashMix(h, k)
  const decor = plainDecor()
  decor.mark = { xPct: 20 + u(11) * 60, yPct: 30 + u(12) * 40 }
  decor.shift = u(13) * 2 - 1
  if (!stats) return decor

  decor.wear = Math.min(1, stats.objectCount / 16)
  const changed = Math.max(stats.lastUpdatedAt ?? 0, folder.createdAt)
  decor.dust = clamp01(((now - changed) / DAY_MS - 14) / 106)

  if (stats.objectCount >= 3) {
    const t = tally(stats)
    const choices = [
      `${stats.objectCount} ${t}`,
      `${t} · ${stats.objectCount}`,
      `REF ${10 + (h % 89)}-${String.fromCharCode(65 + ((h >>> 8) % 26))}`,
    ]
    if (stats.connectionCount >= 4) choices.push(`${stats.connectionCount} THREADS`)
    decor.tape = {
      text: choices[Math.floor(u(3) * choices.length)]!,
      rightRem: bands.tape.right.min + u(1) * bands.tape.right.span,
      tiltDeg: -3 + u(2) * 4.5,
    }
  }

  const rightOnly = PATTERNS[pattern].sides === 'right'
  const next = soonestEvent(stats.events, todayText(now))
  const day = next ? parseDateText(next.date) : null
  if (next && day) {
    decor.postit = {
      text: `${MONTHS[day.month - 1]} ${day.day}`,
      side: rightOnly ? 'right' : u(4) < 0.5 ? 'left' : 'right',
      insetRem: bands.postit.inset.min + u(5) * bands.postit.inset.span,
      topRem: bands.postit.top.min + u(6) * bands.postit.top.span,
      tiltDeg: -7 + u(7) * 13,
      repeating: next.event.repeat !== 'none',
      eventType: next.event.eventType,
      ink: EVENT_TYPE_INKS[next.event.eventType],
    }
  }

  if (stats.pinMapCount > 0) {
    decor.mapSticker = {
      side: rightOnly ? 'right' : u(4) < 0.5 ? 'right' : 'left',
      insetRem: bands.mapSeal.inset.min + u(8) * bands.mapSeal.inset.span,
      topRem: bands.mapSeal.top.min + u(9) * bands.mapSeal.top.span,
      tiltDeg: -14 + u(10) * 28,
    }
  }
  return decor
}

const r2 = (v: number) => Math.round(v * 100) / 100

/** The decor as data attributes, so tests and styles read values instead of pixels. */
export function decorAttributes(decor: Decor): Record<string, string> {
  const a: Record<string, string> = {
    'data-wear': String(r2(decor.wear)),
    'data-dust': String(r2(decor.dust)),
    'data-mark': `${r2(decor.mark.xPct)},${r2(decor.mark.yPct)}`,
    'data-shift': String(r2(decor.shift)),
  }
  if (decor.tape) {
    a['data-tape'] = decor.tape.text
    a['data-tape-tilt'] = String(r2(decor.tape.tiltDeg))
  }
  if (decor.postit) {
    a['data-postit'] = decor.postit.text
    a['data-postit-side'] = decor.postit.side
    a['data-postit-tilt'] = String(r2(decor.postit.tiltDeg))
  }
  if (decor.mapSticker) {
    a['data-map-seal'] = decor.mapSticker.side
    a['data-map-seal-tilt'] = String(r2(decor.mapSticker.tiltDeg))
  }
  return a
}
