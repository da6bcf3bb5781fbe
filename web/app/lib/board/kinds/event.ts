import { readEventType, readRepeat, type EventRepeat, type EventType } from '../../api'
import type { FieldCodec } from '../codecs'
import { isText, text } from '../codecs'
import type { BoardObject } from '../types'
import { isDateText, isTimeText, nextOccurrence, parseDateText, relativeText } from './eventDates'

// Event cards ("event"): a notice of a gathering, workshop, meeting or deadline on a calendar day.
//
// Model API:
// - `eventFields` (the registry's row): `heading`, `eventType`, `date`, `time`, `repeat`; `content`
//   is the one-line description. Older types "work" and "open" read as workshop and deadline.
// - `EVENT_TYPES`, `EVENT_TYPE_LABELS`, `EVENT_TYPE_INKS`, `REPEATS`, `REPEAT_LABELS`: the form's buttons.
// - `eventNotice(event, today)`: what the notice shows (next occurrence, month, weekday, time,
//   repeat stamp, foot text or "passed"); `showsForm(event)`: a card without a date shows its form.
// - The form: `eventFormFrom(event)`, `eventPostPatch(opened, form)` (only changed keys),
//   `canPostEvent(form)`, `timePart(typed, max)` and `timeFromParts(h, m)`, `TIME_SWITCHED_ON`.

export const EVENT_TYPES = ['gathering', 'workshop', 'meeting', 'deadline'] as const
export const REPEATS = ['none', 'weekly', 'monthly', 'yearly'] as const
export const EVENT_TYPE_LABELS: Record<EventType, string> = {
  gathering: 'Gathering',
  workshop: 'Workshop',
  meeting: 'Meeting',
  deadline: 'Deadline',
}
export const EVENT_TYPE_INKS: Record<EventType, string> = {
  gathering: '#4b7652',
  workshop: '#3d5b82',
  meeting: '#4a4358',
  deadline: '#8a5a1e',
}
export const REPEAT_LABELS: Record<EventRepeat, string> = {
  none: 'Once',
  weekly: 'Every week',
  monthly: 'Every month',
  yearly: 'Every year',
}
export const EVENT_TITLE_MAX = 60
export const EVENT_TITLE_HINT = 'Your event title'
export const EVENT_LINE_HINT = 'A line about it…'
export const TIME_SWITCHED_ON = '12:00'
export const PASSED = 'passed'

/**
 * A plain value read through a check; seeds and patches write only values the check keeps as they
 * are, so no page stores what every reader would refuse.
 */
function checked<T>(fallback: T, check: (v: unknown) => T, valid: (v: unknown) => boolean): FieldCodec<T> {
  return {
    read: (raw, key) => check(raw.get(key)),
    seed: (input, key) => [{ key, value: valid(input[key]) ? input[key] : fallback }],
    patch: (key, oldValue, newValue) => (valid(newValue) && newValue !== oldValue ? [{ key, value: newValue }] : []),
  }
}

export const eventFields: Record<string, FieldCodec> = {
  heading: text(''),
  eventType: checked<EventType>('gathering', readEventType, (v) => (EVENT_TYPES as readonly unknown[]).includes(v)),
  date: checked('', (v) => (isDateText(v) ? v : ''), (v) => v === '' || isDateText(v)),
  time: checked('', (v) => (isTimeText(v) ? v : ''), (v) => v === '' || isTimeText(v)),
  repeat: checked<EventRepeat>('none', readRepeat, (v) => (REPEATS as readonly unknown[]).includes(v)),
}

export interface EventCard extends BoardObject {
  type: 'event'
  heading: string
  eventType: EventType
  date: string
  time: string
  repeat: EventRepeat
}

export const showsForm = (event: Pick<EventCard, 'date'>) => event.date === ''

const MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December']
const WEEKDAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday']

export interface EventNotice {
  /** The next occurrence from today, else the stored date. */
  date: string
  monthName: string
  year: number
  day: number
  weekday: string
  time: string
  /** The repeat label in capitals on a repeating event, else null. */
  stamp: string | null
  /** The relative text of the next occurrence, "passed", or null. */
  foot: string | null
  passed: boolean
}

/** What the notice of a card with a date shows on a given day; null for a card without a date. */
export function eventNotice(event: Pick<EventCard, 'date' | 'repeat' | 'time'>, today: string): EventNotice | null {
  if (!parseDateText(event.date)) return null
  const next = nextOccurrence(event, today)
  const shown = next ?? event.date
  const c = parseDateText(shown)!
  const weekday = new Date(2000, 0, 1)
  weekday.setFullYear(c.year, c.month - 1, c.day)
  return {
    date: shown,
    monthName: MONTHS[c.month - 1]!,
    year: c.year,
    day: c.day,
    weekday: WEEKDAYS[weekday.getDay()]!,
    time: event.time,
    stamp: event.repeat === 'none' ? null : REPEAT_LABELS[event.repeat].toUpperCase(),
    foot: next ? relativeText(today, next) : PASSED,
    passed: next === null,
  }
}

export interface EventForm {
  heading: string
  eventType: EventType
  date: string
  time: string
  repeat: EventRepeat
  content: string
}

export const eventFormFrom = (e: Pick<EventCard, 'heading' | 'eventType' | 'date' | 'time' | 'repeat' | 'content'>): EventForm => ({
  heading: e.heading,
  eventType: e.eventType,
  date: e.date,
  time: e.time,
  repeat: e.repeat,
  content: e.content,
})

export const canPostEvent = (form: Pick<EventForm, 'date'>) => isDateText(form.date)

/** The patch of a posted form: only the values changed since it opened; title and line trimmed. */
export function eventPostPatch(opened: EventForm, form: EventForm): Partial<EventForm> {
  const patch: Partial<EventForm> = {}
  const heading = form.heading.trim().slice(0, EVENT_TITLE_MAX)
  const content = form.content.trim()
  if (heading !== opened.heading) patch.heading = heading
  if (form.eventType !== opened.eventType) patch.eventType = form.eventType
  if (form.date !== opened.date) patch.date = form.date
  if (form.time !== opened.time && (form.time === '' || isTimeText(form.time))) patch.time = form.time
  if (form.repeat !== opened.repeat) patch.repeat = form.repeat
  if (content !== opened.content) patch.content = content
  return patch
}

/** A part of the time field as it is left: held within 0 to max, two digits, an empty part 0. */
export function timePart(typed: unknown, max: number): string {
  const digits = isText(typed) ? typed.replace(/\D/g, '') : ''
  const n = digits === '' ? 0 : Math.min(max, Number(digits.slice(0, 2)))
  return String(n).padStart(2, '0')
}

export const timeFromParts = (hour: unknown, minute: unknown) => `${timePart(hour, 23)}:${timePart(minute, 59)}`
