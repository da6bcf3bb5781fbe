import type { EventRepeat, EventType, FolderStats } from '../api'
import { EVENT_TYPE_INKS, EVENT_TYPE_LABELS, REPEAT_LABELS } from '../board/kinds/event'
import { daysInMonth } from '../board/kinds/eventDates'
import { mulberry32 } from '../hash'

// The wall calendar: a month's grid, the case files' events on its days, and the month's print.

/** The page's language when the date functions take it; "en" otherwise (a C locale names "C"). */
export function usableLocale(tag: unknown): string {
  if (typeof tag !== 'string' || !tag) return 'en'
  try {
    return Intl.DateTimeFormat.supportedLocalesOf([tag]).length ? tag : 'en'
  } catch {
    return 'en'
  }
}

export interface Shown {
  year: number
  /** 0 = January. */
  monthIndex: number
}

interface CalendarMark {
  eventType: EventType
  repeat: EventRepeat
  ink: string
}

interface CalendarCell {
  year: number
  monthIndex: number
  day: number
  inMonth: boolean
  today: boolean
  weekend: boolean
  marks: CalendarMark[]
  more: number
  /** The ink of the day's number: its first repeating event's type, else none. */
  ink: string | null
  tip: string
}

const MAX_MARKS = 3

export function nextMonth(m: Shown): Shown {
  return m.monthIndex === 11 ? { year: m.year + 1, monthIndex: 0 } : { year: m.year, monthIndex: m.monthIndex + 1 }
}

export const monthOf = (now: number): Shown => {
  const d = new Date(now)
  return { year: d.getFullYear(), monthIndex: d.getMonth() }
}

type Ev = FolderStats['events'][number]

/** Every event of the month by day of the month, repeating events first. */
function eventsByDay(events: readonly Ev[], m: Shown): Map<number, Ev[]> {
  const byDay = new Map<number, Ev[]>()
  for (const event of events) {
    for (const day of daysInMonth(event, m.year, m.monthIndex + 1)) {
      const list = byDay.get(day) ?? []
      list.push(event)
      byDay.set(day, list)
    }
  }
  for (const [day, list] of byDay) {
    byDay.set(day, [...list.filter((e) => e.repeat !== 'none'), ...list.filter((e) => e.repeat === 'none')])
  }
  return byDay
}

function dayTip(events: readonly Ev[]): string {
  return events
    .map((e) => EVENT_TYPE_LABELS[e.eventType] + (e.repeat !== 'none' ? `, ${REPEAT_LABELS[e.repeat].toLowerCase()}` : ''))
    .join(' · ')
}

/** 42 cells, Monday first, from the week that holds the 1st. */
export function calendarCells(events: readonly Ev[], m: Shown, now: number): CalendarCell[] {
  const byDay = eventsByDay(events, m)
  const first = new Date(2000, 0, 1)
  first.setFullYear(m.year, m.monthIndex, 1)
  const lead = (first.getDay() + 6) % 7
  const today = new Date(now)
  const cells: CalendarCell[] = []
  for (let i = 0; i < 42; i++) {
    const d = new Date(2000, 0, 1)
    d.setFullYear(m.year, m.monthIndex, 1 - lead + i)
    const inMonth = d.getMonth() === m.monthIndex
    const dayEvents = inMonth ? (byDay.get(d.getDate()) ?? []) : []
    const firstRepeating = dayEvents.find((e) => e.repeat !== 'none')
    cells.push({
      year: d.getFullYear(),
      monthIndex: d.getMonth(),
      day: d.getDate(),
      inMonth,
      today: inMonth && d.getFullYear() === today.getFullYear() && d.getMonth() === today.getMonth() && d.getDate() === today.getDate(),
      weekend: i % 7 >= 5,
      marks: dayEvents.slice(0, MAX_MARKS).map((e) => ({ eventType: e.eventType, repeat: e.repeat, ink: EVENT_TYPE_INKS[e.eventType] })),
      more: Math.max(0, dayEvents.length - MAX_MARKS),
      ink: firstRepeating ? EVENT_TYPE_INKS[firstRepeating.eventType] : null,
      tip: dayTip(dayEvents),
    })
  }
  return cells
}

/** Weekday heads, Monday first: two letters of the short name, the long name for the abbreviation. */
export function weekdayHeads(locale?: string): { short: string; long: string }[] {
  const heads = []
  for (let i = 0; i < 7; i++) {
    const d = new Date(2024, 0, 1 + i) // 1 January 2024 was a Monday
    heads.push({
      short: d.toLocaleDateString(locale, { weekday: 'short' }).slice(0, 2),
      long: d.toLocaleDateString(locale, { weekday: 'long' }),
    })
  }
  return heads
}

export function monthName(m: Shown, locale?: string): string {
  const d = new Date(2000, m.monthIndex, 1)
  d.setFullYear(m.year)
  return d.toLocaleDateString(locale, { month: 'long' })
}

// The month's print: the same picture for the same month on every device.

export const PRINT_PAPER = '#ebe2cb'
export const PRINT_RED = '#c4372b'
export const PRINT_BLACK = '#22201d'
export const PRINT_ACCENTS = ['#d6a23f', '#2d4f7d', '#2f7266', '#8a3f27'] as const
const BACKGROUND_MOTIFS = ['bands', 'sun', 'wedges', 'rays'] as const
const FOREGROUND_MOTIFS = ['hatch', 'type', 'dots', 'rings', 'arc', 'checker'] as const
const PRINT_MISREGISTER = 1.6
/** The print's drawing area, in units. */
export const PRINT_W = 100
export const PRINT_H = 40

type PrintInk = 'red' | 'black' | 'accent'
type MotifKind = (typeof BACKGROUND_MOTIFS)[number] | (typeof FOREGROUND_MOTIFS)[number]

export interface Motif {
  kind: MotifKind
  ink: PrintInk
  x: number
  y: number
  size: number
  turn: number
  count: number
}

export interface MonthPrint {
  accent: string
  background: Motif[]
  foreground: Motif[]
  redOffset: { x: number; y: number }
  accentOffset: { x: number; y: number }
}

export function printSeed(m: Shown): number {
  return ((m.year * 12 + m.monthIndex) * 2654435761) % 4294967296
}

function pick<T>(list: readonly T[], count: number, rnd: () => number): T[] {
  const pool = [...list]
  const out: T[] = []
  while (out.length < count && pool.length) out.push(pool.splice(Math.floor(rnd() * pool.length), 1)[0]!)
  return out
}

const INKS: readonly PrintInk[] = ['red', 'black', 'accent']
const round2 = (v: number) => Math.round(v * 100) / 100

function motif(kind: MotifKind, rnd: () => number, sizeLo: number, sizeHi: number): Motif {
  return {
    kind,
    ink: INKS[Math.floor(rnd() * INKS.length)]!,
    x: round2(rnd() * PRINT_W),
    y: round2(rnd() * PRINT_H),
    size: round2(sizeLo + rnd() * (sizeHi - sizeLo)),
    turn: round2(rnd() * 360),
    count: 3 + Math.floor(rnd() * 6),
  }
}

export function monthPrint(m: Shown): MonthPrint {
  const rnd = mulberry32(printSeed(m))
  const background = pick(BACKGROUND_MOTIFS, 2 + Math.floor(rnd() * 2), rnd).map((k) => motif(k, rnd, 14, 34))
  const foreground = pick(FOREGROUND_MOTIFS, 3 + Math.floor(rnd() * 2), rnd).map((k) => motif(k, rnd, 5, 16))
  const offset = () => round2((rnd() * 2 - 1) * PRINT_MISREGISTER)
  const redOffset = { x: offset(), y: offset() }
  const accentOffset = { x: offset(), y: offset() }
  return {
    accent: PRINT_ACCENTS[(((m.monthIndex + m.year) % 4) + 4) % 4]!,
    background,
    foreground,
    redOffset,
    accentOffset,
  }
}

/** A short text of the print's choices, for a data attribute. */
export function printSignature(p: MonthPrint): string {
  return `${p.background.map((x) => x.kind).join(',')}|${p.foreground.map((x) => x.kind).join(',')}|${p.accent}`
}
