import { describe, expect, it } from 'vitest'
import {
  canPostEvent,
  eventFormFrom,
  eventNotice,
  eventPostPatch,
  showsForm,
  timeFromParts,
  timePart,
  type EventCard,
} from '~/lib/board/kinds/event'
import {
  dateText,
  dayDifference,
  daysInMonth,
  isDateText,
  isTimeText,
  monthGrid,
  msToDayCheck,
  nextOccurrence,
  relativeText,
  todayText,
  type Repeat,
} from '~/lib/board/kinds/eventDates'
import { patchWrites, readObject, seedObject } from '~/lib/board/record'
import { rawMap } from './fixtures'

const event = (values: Record<string, unknown>) => readObject('e', rawMap({ type: 'event', ...values }), 0) as EventCard

describe('reading an event', () => {
  it.each([
    ['eventType', 'work', 'workshop'],
    ['eventType', 'open', 'deadline'],
    ['eventType', 'meeting', 'meeting'],
    ['eventType', 'party', 'gathering'],
    ['eventType', 3, 'gathering'],
    ['repeat', 'daily', 'none'],
    ['repeat', 'monthly', 'monthly'],
    ['date', '2025-02-30', ''],
    ['date', '2025-13-01', ''],
    ['date', '2025-02-29', ''],
    ['date', '2024-02-29', '2024-02-29'],
    ['date', '2025-2-01', ''],
    ['date', '0099-03-01', '0099-03-01'],
    ['time', '24:00', ''],
    ['time', '23:59', '23:59'],
    ['time', '9:30', ''],
    ['time', '12:60', ''],
  ])('%s stored as %j reads as %j', (key, stored, read) => {
    expect(event({ [key]: stored })[key]).toBe(read)
  })

  it('a card whose date reads empty opens its form', () => {
    expect(showsForm(event({ date: '2025-02-30' }))).toBe(true)
    expect(showsForm(event({ date: '2025-03-01' }))).toBe(false)
  })

  it('seeds defaults and refuses values no reader would keep', () => {
    const seeded = seedObject({ type: 'event', eventType: 'party', date: 'soon', time: '25:00', repeat: 'weekly' }, 0, 1)
    expect(Object.fromEntries(seeded.filter((w) => ['heading', 'eventType', 'date', 'time', 'repeat'].includes(w.key)).map((w) => [w.key, w.value]))).toEqual({
      heading: '',
      eventType: 'gathering',
      date: '',
      time: '',
      repeat: 'weekly',
    })
    const e = event({ date: '2025-03-01', eventType: 'work' })
    expect(patchWrites(e, { date: '2025-02-30', time: '7', eventType: 'open', repeat: 'sometimes' }, 9)).toEqual([])
    expect(patchWrites(e, { eventType: 'workshop' }, 9)).toEqual([])
    expect(patchWrites(e, { date: '', time: '08:05' }, 9).map((w) => w.key)).toEqual(['date', 'time', 'updatedAt'])
  })

  it('date texts pad the year; days are validated as local dates', () => {
    expect(dateText(99, 3, 1)).toBe('0099-03-01')
    expect(isDateText('2024-02-29')).toBe(true)
    expect(isDateText(20240229)).toBe(false)
    expect(isTimeText('00:00')).toBe(true)
    expect(todayText(new Date(2025, 0, 31, 23, 59))).toBe('2025-01-31')
  })
})

describe('next occurrence', () => {
  it.each<[string, string, Repeat, string, string | null]>([
    ['a yearly leap day viewed on 2025-03-01 falls in 2028', '2024-02-29', 'yearly', '2025-03-01', '2028-02-29'],
    ['a yearly leap day looks eight years ahead, so across 2100 it finds none', '2024-02-29', 'yearly', '2096-03-01', null],
    ['a yearly leap day viewed in 2097 falls in 2104', '2024-02-29', 'yearly', '2097-01-01', '2104-02-29'],
    ['a monthly 31st viewed on 30 April falls on 31 May', '2025-01-31', 'monthly', '2025-04-30', '2025-05-31'],
    ['a monthly 31st viewed on 1 February falls on 31 March', '2025-01-31', 'monthly', '2025-02-01', '2025-03-31'],
    ['a monthly 15th viewed in December falls in January', '2025-01-15', 'monthly', '2025-12-16', '2026-01-15'],
    ['a weekly Wednesday viewed on the next Thursday falls six days later', '2025-01-01', 'weekly', '2025-01-02', '2025-01-08'],
    ['a weekly event viewed on its weekday falls that day', '2025-01-01', 'weekly', '2025-03-05', '2025-03-05'],
    ['a weekly event across the year end', '2025-12-31', 'weekly', '2026-01-01', '2026-01-07'],
    ['a day on or before the date is the date', '2025-06-10', 'none', '2025-06-10', '2025-06-10'],
    ['an earlier day is the date whatever the repeat', '2025-06-10', 'monthly', '2024-01-01', '2025-06-10'],
    ['a one-off event has passed', '2025-06-10', 'none', '2025-06-11', null],
    ['a yearly event on its day next year', '2024-03-10', 'yearly', '2025-03-10', '2025-03-10'],
    ['a yearly event whose day this year passed falls next year', '2024-03-10', 'yearly', '2025-03-11', '2026-03-10'],
    ['an invalid date has none', '2025-02-30', 'weekly', '2025-01-01', null],
    ['an invalid day has none', '2025-02-01', 'weekly', 'today', null],
  ])('%s', (_name, date, repeat, on, next) => {
    expect(nextOccurrence({ date, repeat }, on)).toBe(next)
  })
})

describe('days of a month', () => {
  it.each<[string, string, Repeat, number, number, number[]]>([
    ['a monthly 31st in February 2025: none', '2025-01-31', 'monthly', 2025, 2, []],
    ['a monthly 31st in March 2025: the 31st', '2025-01-31', 'monthly', 2025, 3, [31]],
    ['a monthly event before its first month: none', '2025-01-31', 'monthly', 2024, 12, []],
    ['a weekly event in its own month only on and after its date', '2025-01-15', 'weekly', 2025, 1, [15, 22, 29]],
    ['a weekly event in a later month', '2025-01-15', 'weekly', 2025, 2, [5, 12, 19, 26]],
    ['a weekly event before its month: none', '2025-01-15', 'weekly', 2024, 12, []],
    ['a one-off event in its month', '2025-01-15', 'none', 2025, 1, [15]],
    ['a one-off event in another year', '2025-01-15', 'none', 2026, 1, []],
    ['a yearly event in another month: none', '2024-02-29', 'yearly', 2025, 3, []],
    ['a yearly leap day in a year without one: none', '2024-02-29', 'yearly', 2025, 2, []],
    ['a yearly leap day in a leap year', '2024-02-29', 'yearly', 2028, 2, [29]],
    ['an invalid date: none', 'x', 'weekly', 2025, 1, []],
  ])('%s', (_name, date, repeat, year, month, days) => {
    expect(daysInMonth({ date, repeat }, year, month)).toEqual(days)
  })
})

describe('relative texts', () => {
  it.each([
    ['2025-01-31', '2025-01-31', 'today'],
    ['2025-01-31', '2025-02-01', 'tomorrow'],
    ['2025-01-31', '2025-02-28', 'in 28 days'],
    ['2025-01-31', '2025-03-01', 'in 1 month'],
    ['2025-01-31', '2025-04-30', 'in 2 months'],
    ['2025-01-31', '2026-03-01', 'in 1 year'],
    ['2025-01-31', '2027-02-01', 'in 2 years'],
    ['2025-03-15', '2025-04-14', 'in 30 days'],
    ['2025-03-15', '2025-04-15', 'in 1 month'],
    ['2025-03-29', '2025-03-31', 'in 2 days'],
    ['2025-02-01', '2025-01-31', null],
    ['2025-02-30', '2025-03-01', null],
  ])('from %s to %s reads %j', (from, to, shown) => {
    expect(relativeText(from, to)).toBe(shown)
  })

  it('day differences round across daylight-saving changes and refuse invalid dates', () => {
    expect(dayDifference('2025-03-01', '2025-04-01')).toBe(31)
    expect(dayDifference('2025-10-01', '2025-11-01')).toBe(31)
    expect(dayDifference('2025-04-01', '2025-03-01')).toBe(-31)
    expect(dayDifference('2025-04-31', '2025-03-01')).toBeNull()
  })
})

describe('the notice', () => {
  it.each([
    ['a one-off event before today shows "passed"', { date: '2025-01-10' }, '2025-02-01', { date: '2025-01-10', foot: 'passed', passed: true, stamp: null }],
    ['a monthly event shows its next day and stamp', { date: '2025-01-31', repeat: 'monthly', time: '18:30' }, '2025-04-30',
      { date: '2025-05-31', monthName: 'May', year: 2025, day: 31, weekday: 'Saturday', time: '18:30', stamp: 'EVERY MONTH', foot: 'in 1 month', passed: false }],
    ['an event today', { date: '2025-02-01', repeat: 'weekly' }, '2025-02-01', { foot: 'today', stamp: 'EVERY WEEK', weekday: 'Saturday' }],
  ])('%s', (_name, values, today, shown) => {
    expect(eventNotice(event(values), today)).toMatchObject(shown)
  })

  it('a card without a date has no notice', () => {
    expect(eventNotice(event({}), '2025-01-01')).toBeNull()
  })

  it('the day is read again 20 ms after each minute boundary', () => {
    expect(msToDayCheck(60_000 * 5)).toBe(60_020)
    expect(msToDayCheck(60_000 * 5 + 59_990)).toBe(30)
  })
})

describe('the form', () => {
  it('posting patches only the changed values, the title and line trimmed', () => {
    const e = event({ heading: 'Picnic', date: '2025-06-01', content: 'Bring bread' })
    const opened = eventFormFrom(e)
    expect(eventPostPatch(opened, { ...opened })).toEqual({})
    expect(eventPostPatch(opened, { ...opened, heading: ' Picnic ', content: 'Bring  fruit ', repeat: 'yearly', time: '12:00' })).toEqual({
      content: 'Bring  fruit',
      repeat: 'yearly',
      time: '12:00',
    })
    expect(canPostEvent({ date: '2025-02-29' })).toBe(false)
    expect(canPostEvent({ date: '2024-02-29' })).toBe(true)
  })

  it.each([
    ['', 23, '00'],
    ['7', 23, '07'],
    ['31', 23, '23'],
    ['99', 59, '59'],
    ['5x', 59, '05'],
  ])('a time part %j (at most %i) is left as %j', (typed, max, shown) => {
    expect(timePart(typed, max)).toBe(shown)
  })

  it('the time of day is built from its parts', () => {
    expect(timeFromParts('9', '')).toBe('09:00')
    expect(isTimeText(timeFromParts('30', '75'))).toBe(true)
  })

  it('the month calendar starts its weeks on Monday', () => {
    const grid = monthGrid(2025, 2)
    expect(grid[0]).toEqual([null, null, null, null, null, 1, 2])
    expect(grid[4]).toEqual([24, 25, 26, 27, 28, null, null])
    expect(monthGrid(2024, 9)[0]![6]).toBe(1)
  })
})
