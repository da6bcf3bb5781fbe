// Calendar arithmetic of event cards, on calendar days of the viewing device's local time zone.
//
// Model API (no framework import, so the tables run in Vitest):
// - `parseDateText(text)` → {year, month (1-12), day} or null; `isDateText`, `dateText(y, m, d)`.
// - `todayText(now?)`: the local day of a moment as a date text.
// - `isTimeText(text)`: "HH:MM" with hour 00-23 and minute 00-59.
// - `nextOccurrence({date, repeat}, day)`: the first day on or after `day` the event falls on, or null.
// - `daysInMonth({date, repeat}, year, month)`: the days of that month it falls on, ascending.
// - `relativeText(from, to)`: "today", "tomorrow", "in 3 days", "in 1 month", "in 2 years", or null.
// - `dayDifference(a, b)`: whole days from a to b (rounded), or null when either is invalid.
// - `monthGrid(year, month)`: weeks starting on Monday, each seven day numbers or null.
// - `msToDayCheck(now)`: how long until the next minute boundary, plus 20 ms.

export type Repeat = 'none' | 'weekly' | 'monthly' | 'yearly'

export interface CalendarDay {
  year: number
  /** 1 to 12. */
  month: number
  day: number
}

const DATE_SHAPE = /^(\d{4})-(\d{2})-(\d{2})$/
const TIME_SHAPE = /^([01]\d|2[0-3]):([0-5]\d)$/
export const DAY_MS = 86_400_000

/** Local midnight of a day; years below 100 stay themselves (the Date constructor would add 1900). */
function localDate(year: number, monthIndex: number, day: number): Date {
  const d = new Date(2000, 0, 1, 0, 0, 0, 0)
  d.setFullYear(year, monthIndex, day)
  return d
}

/** A date text that names a day that exists, as numbers; null otherwise. */
export function parseDateText(text: unknown): CalendarDay | null {
  if (typeof text !== 'string') return null
  const m = DATE_SHAPE.exec(text)
  if (!m) return null
  const year = Number(m[1])
  const month = Number(m[2])
  const day = Number(m[3])
  const d = localDate(year, month - 1, day)
  if (d.getFullYear() !== year || d.getMonth() !== month - 1 || d.getDate() !== day) return null
  return { year, month, day }
}

export const isDateText = (text: unknown): text is string => parseDateText(text) !== null
export const isTimeText = (text: unknown): text is string => typeof text === 'string' && TIME_SHAPE.test(text)

const pad = (n: number, width: number) => String(n).padStart(width, '0')

/** The date text of a day, the year padded to four digits. */
export const dateText = (year: number, month: number, day: number) => `${pad(year, 4)}-${pad(month, 2)}-${pad(day, 2)}`

const textOf = (d: Date) => dateText(d.getFullYear(), d.getMonth() + 1, d.getDate())

/** The local day of a moment. */
export const todayText = (now: Date | number = Date.now()) => textOf(new Date(now))

const toDate = (c: CalendarDay) => localDate(c.year, c.month - 1, c.day)

/** Whole days from a to b, rounded so a change of daylight-saving time does not matter. */
export function dayDifference(a: unknown, b: unknown): number | null {
  const pa = parseDateText(a)
  const pb = parseDateText(b)
  if (!pa || !pb) return null
  return Math.round((toDate(pb).getTime() - toDate(pa).getTime()) / DAY_MS) + 0
}

export interface Recurring {
  date: string
  repeat: Repeat
}

/** The first day on or after `on` on which the event falls, as a date text; null when none. */
export function nextOccurrence(event: Recurring, on: string): string | null {
  const e = parseDateText(event.date)
  const t = parseDateText(on)
  if (!e || !t) return null
  const eDate = toDate(e)
  const tDate = toDate(t)
  if (tDate.getTime() <= eDate.getTime()) return event.date
  switch (event.repeat) {
    case 'weekly':
      return textOf(localDate(t.year, t.month - 1, t.day + ((eDate.getDay() - tDate.getDay() + 7) % 7)))
    case 'yearly':
      for (let k = 0; k <= 7; k++) {
        const d = localDate(t.year + k, e.month - 1, e.day)
        if (d.getMonth() === e.month - 1 && d.getTime() >= tDate.getTime()) return textOf(d)
      }
      return null
    case 'monthly':
      for (let k = 0; k <= 11; k++) {
        const d = localDate(t.year, t.month - 1 + k, e.day)
        if (d.getDate() === e.day && d.getTime() >= tDate.getTime()) return textOf(d)
      }
      return null
    default:
      return null
  }
}

const lastDayOf = (year: number, month: number) => localDate(year, month, 0).getDate()

/** The days of a month (1-12) on which the event falls, ascending (for the wall calendar). */
export function daysInMonth(event: Recurring, year: number, month: number): number[] {
  const e = parseDateText(event.date)
  if (!e || !Number.isInteger(year) || !Number.isInteger(month) || month < 1 || month > 12) return []
  const start = toDate(e).getTime()
  const onOrAfter = (day: number) => localDate(year, month - 1, day).getTime() >= start
  const last = lastDayOf(year, month)
  switch (event.repeat) {
    case 'none':
      return e.year === year && e.month === month ? [e.day] : []
    case 'weekly': {
      const first = 1 + ((toDate(e).getDay() - localDate(year, month - 1, 1).getDay() + 7) % 7)
      const out: number[] = []
      for (let d = first; d <= last; d += 7) if (onOrAfter(d)) out.push(d)
      return out
    }
    case 'yearly':
    case 'monthly':
      if (event.repeat === 'yearly' && month !== e.month) return []
      return e.day <= last && onOrAfter(e.day) ? [e.day] : []
    default:
      return []
  }
}

/** How far day `to` is from day `from` (today) in words; null when either is invalid or `to` is earlier. */
export function relativeText(from: unknown, to: unknown): string | null {
  const a = parseDateText(from)
  const b = parseDateText(to)
  if (!a || !b) return null
  const d = dayDifference(from, to)!
  if (d < 0) return null
  if (d === 0) return 'today'
  if (d === 1) return 'tomorrow'
  let m = 12 * (b.year - a.year) + (b.month - a.month)
  // the same day of the month m months on; a day a short month lacks runs over into the next
  if (localDate(a.year, a.month - 1 + m, a.day).getTime() > toDate(b).getTime()) m -= 1
  if (m < 1) return `in ${d} days`
  if (m < 12) return `in ${m} month${m === 1 ? '' : 's'}`
  const y = Math.floor(m / 12)
  return `in ${y} year${y === 1 ? '' : 's'}`
}

/** The weeks of a month for the form's calendar, Monday first; days outside the month are null. */
export function monthGrid(year: number, month: number): (number | null)[][] {
  const lead = (localDate(year, month - 1, 1).getDay() + 6) % 7
  const last = lastDayOf(year, month)
  const cells: (number | null)[] = [...Array<null>(lead).fill(null)]
  for (let d = 1; d <= last; d++) cells.push(d)
  while (cells.length % 7) cells.push(null)
  const weeks: (number | null)[][] = []
  for (let i = 0; i < cells.length; i += 7) weeks.push(cells.slice(i, i + 7))
  return weeks
}

/** Columns 5 and 6 of a Monday-first week are Saturday and Sunday. */
export const isWeekendColumn = (column: number) => column === 5 || column === 6

/** The wait before the day is read again: to the next minute boundary, then 20 ms, so notices turn over at midnight. */
export const msToDayCheck = (now: number) => 60_000 - (((now % 60_000) + 60_000) % 60_000) + 20
