import { describe, expect, it } from 'vitest'
import type { Folder, FolderStats } from '~/lib/api'
import { ARCHIVE_CAPACITY, WORKING_ORDER, cabinetRun, chunkFromEnd, workingPattern } from '~/lib/cabinet/banks'
import { calendarCells, monthPrint, nextMonth, printSeed, PRINT_ACCENTS, usableLocale } from '~/lib/cabinet/calendar'
import { drawerDecor, tally } from '~/lib/cabinet/decor'
import { bannerText, hostAddress } from '~/lib/cabinet/hosts'
import { fnv1a, hashMix } from '~/lib/hash'

const DAY = 86_400_000
const folder = (i: number, archived = false): Folder => ({
  id: `f${String(i).padStart(9, '0')}`,
  name: `Case ${i}`,
  color: '#c5d4be',
  createdAt: 1_000_000 + i,
  archived,
  isTemplate: false,
})
/** Newest first, as the store keeps them. */
const folders = (n: number, archived = false) => Array.from({ length: n }, (_, i) => folder(n - i, archived))

const stats = (over: Partial<FolderStats> = {}): FolderStats => ({
  objectCount: 0, noteCount: 0, mediaCount: 0, pinMapCount: 0, pollCount: 0, todoCount: 0, linkCount: 0,
  eventCount: 0, contactCount: 0, signupCount: 0, documentCount: 0, connectionCount: 0, lastUpdatedAt: null, events: [],
  ...over,
})

describe('the run of banks', () => {
  it.each([
    [0, [0]],
    [1, [1]],
    [8, [8]],
    [10, [2, 8]],
    [11, [3, 8]],
    [16, [8, 8]],
    [17, [1, 8, 8]],
  ])('%i working case files fill banks of %j, newest in the home bank', (n, sizes) => {
    const list = folders(n)
    const run = cabinetRun(list, 'office1', null)
    expect(run.working.map((b) => b.folders.length)).toEqual(sizes)
    expect(run.working.map((b) => b.home)).toEqual(sizes.map((_, i) => i === 0))
    expect(run.working.flatMap((b) => b.folders)).toEqual(list)
    expect(run.archive).toEqual([])
  })

  it('an eleventh case file moves into the home bank; the second bank keeps the eight older', () => {
    const ten = cabinetRun(folders(10), 'o', null)
    const eleven = cabinetRun(folders(11), 'o', null)
    expect(ten.working[1]!.folders).toEqual(eleven.working[1]!.folders)
    expect(eleven.working[0]!.folders.map((f) => f.name)).toEqual(['Case 11', 'Case 10', 'Case 9'])
  })

  it('archived case files go to plan-chest banks of 15, never home', () => {
    const list = [...folders(3), ...folders(20, true)].sort((a, b) => b.createdAt - a.createdAt)
    const run = cabinetRun(list, 'o', 'steel')
    expect(run.working.map((b) => b.folders.length)).toEqual([3])
    expect(run.archive.map((b) => [b.pattern, b.folders.length, b.home])).toEqual([['plan', 5, false], ['plan', ARCHIVE_CAPACITY, false]])
    expect(chunkFromEnd([1, 2, 3, 4, 5], 2)).toEqual([[1], [2, 3], [4, 5]])
  })

  it.each(['catalog', 'steel', 'shelf', null, 'bogus'])('the last bank shows the office pattern %s; a new home bank changes nothing older', (office) => {
    const own = office === 'steel' || office === 'shelf' ? office : 'catalog'
    let previous: string[] = []
    for (let banks = 1; banks <= 6; banks++) {
      const run = cabinetRun(folders(banks * 8), 'office-x', office)
      const patterns = run.working.map((b) => b.pattern)
      expect(patterns[patterns.length - 1]).toBe(own)
      // the older banks are the tail of the run: the same as before
      expect(patterns.slice(1)).toEqual(previous)
      previous = patterns
    }
  })

  it('steps forward by one or two places from the hash of the office id', () => {
    const id = 'abc123'
    const u = hashMix(fnv1a(`${id}:bank:1`), 1)
    const expected = WORKING_ORDER[(WORKING_ORDER.indexOf('steel') + 1 + Math.floor(u * 2)) % 3]
    expect(workingPattern(id, 'steel', 0, 2)).toBe(expected)
    expect(workingPattern(id, 'steel', 0, 2)).not.toBe('steel')
  })
})

describe('drawer decor', () => {
  const f = folder(1)
  const now = 1_700_000_000_000

  it('without statistics: no wear, dust, tape, post-it or seal, but the stain and shift of its id', () => {
    const d = drawerDecor(f, null, 'catalog', now)
    expect([d.wear, d.dust, d.tape, d.postit, d.mapSticker]).toEqual([0, 0, null, null, null])
    const h = fnv1a(f.id)
    expect(d.mark).toEqual({ xPct: 20 + hashMix(h, 11) * 60, yPct: 30 + hashMix(h, 12) * 40 })
    expect(d.shift).toBe(hashMix(h, 13) * 2 - 1)
  })

  it.each([
    [0, 0],
    [14, 0],
    [67, 0.5],
    [120, 1],
    [400, 1],
  ])('changed %i days ago: dust %d', (days, dust) => {
    const d = drawerDecor({ ...f, createdAt: 0 }, stats({ lastUpdatedAt: now - days * DAY }), 'steel', now)
    expect(d.dust).toBeCloseTo(dust, 10)
  })

  it('dust counts from the creation when the board never changed since', () => {
    expect(drawerDecor({ ...f, createdAt: now - 120 * DAY }, stats({ lastUpdatedAt: null }), 'catalog', now).dust).toBe(1)
  })

  it('an archived drawer is always fully dusty and plain', () => {
    const d = drawerDecor(f, stats({ objectCount: 40, pinMapCount: 2, lastUpdatedAt: now }), 'plan', now)
    expect(d).toEqual({ wear: 0, dust: 1, mark: { xPct: 50, yPct: 50 }, shift: 0, tape: null, postit: null, mapSticker: null })
  })

  it('wear grows to 1 at 16 records', () => {
    expect([4, 16, 50].map((n) => drawerDecor(f, stats({ objectCount: n }), 'catalog', now).wear)).toEqual([0.25, 1, 1])
  })

  it('two records give no tape, three give one', () => {
    expect(drawerDecor(f, stats({ objectCount: 2 }), 'catalog', now).tape).toBeNull()
    const tape = drawerDecor(f, stats({ objectCount: 3, noteCount: 3 }), 'catalog', now).tape!
    const h = fnv1a(f.id)
    const choices = ['3 FIELD NOTES', 'FIELD NOTES · 3', `REF ${10 + (h % 89)}-${String.fromCharCode(65 + ((h >>> 8) % 26))}`]
    expect(tape.text).toBe(choices[Math.floor(hashMix(h, 3) * 3)])
    expect(tape.rightRem).toBeCloseTo(1.2 + hashMix(h, 1) * 6.5, 10)
    expect(tape.tiltDeg).toBeGreaterThanOrEqual(-3)
    expect(tape.tiltDeg).toBeLessThan(1.5)
  })

  it('a tape whose tally counts are all 0 reads SUNDRIES', () => {
    // find an id whose tape shows the tally (choice 0 or 1 of three)
    let id = ''
    for (let i = 0; !id; i++) if (Math.floor(hashMix(fnv1a(`s${i}`), 3) * 3) === 0) id = `s${i}`
    expect(drawerDecor({ id, createdAt: 0 }, stats({ objectCount: 5, contactCount: 5 }), 'catalog', now).tape!.text).toBe('5 SUNDRIES')
  })

  it.each([
    [{ noteCount: 2, mediaCount: 2 }, 'FIELD NOTES'],
    [{ mediaCount: 1, documentCount: 4 }, 'PAPERS'],
    [{ pollCount: 3, signupCount: 3, linkCount: 1 }, 'BALLOTS'],
    [{ contactCount: 9 }, 'SUNDRIES'],
  ])('tally of %j is %s', (counts, label) => {
    expect(tally(stats(counts))).toBe(label)
  })

  it('four threads add a THREADS choice', () => {
    const texts = new Set<string>()
    for (let i = 0; i < 60; i++) texts.add(drawerDecor({ id: `t${i}`, createdAt: 0 }, stats({ objectCount: 5, connectionCount: 4 }), 'catalog', now).tape!.text)
    expect(texts.has('4 THREADS')).toBe(true)
  })

  it('the post-it shows the soonest next event; a right-sided pattern puts it and the seal right', () => {
    const today = new Date(2026, 2, 10, 12).getTime()
    const s = stats({
      pinMapCount: 1,
      events: [
        { date: '2026-05-01', repeat: 'none', eventType: 'meeting' },
        { date: '2026-01-02', repeat: 'monthly', eventType: 'deadline' },
        { date: '2025-01-01', repeat: 'none', eventType: 'gathering' },
      ],
    })
    const d = drawerDecor(f, s, 'shelf', today)
    expect(d.postit).toMatchObject({ text: 'APR 2', side: 'right', repeating: true, eventType: 'deadline' })
    expect(d.mapSticker!.side).toBe('right')
    const c = drawerDecor(f, s, 'catalog', today)
    expect(c.postit!.side).toBe(hashMix(fnv1a(f.id), 4) < 0.5 ? 'left' : 'right')
    expect(c.mapSticker!.side).toBe(c.postit!.side === 'left' ? 'right' : 'left')
    expect(drawerDecor(f, stats({ events: [{ date: '2020-01-01', repeat: 'none', eventType: 'meeting' }] }), 'catalog', today).postit).toBeNull()
  })
})

describe('wall calendar', () => {
  const now = new Date(2026, 2, 15, 9).getTime()
  const march = { year: 2026, monthIndex: 2 }

  it('has 42 cells from the Monday of the first week, weekends in the last two columns', () => {
    const cells = calendarCells([], march, now)
    expect(cells).toHaveLength(42)
    // 1 March 2026 is a Sunday: the grid starts on Monday 23 February
    expect([cells[0]!.monthIndex, cells[0]!.day, cells[6]!.day]).toEqual([1, 23, 1])
    expect(cells.filter((c) => c.today).map((c) => c.day)).toEqual([15])
    expect(cells.slice(0, 7).map((c) => c.weekend)).toEqual([false, false, false, false, false, true, true])
    expect(calendarCells([], nextMonth(march), now).some((c) => c.today)).toBe(false)
  })

  it('a day with five events shows three marks, repeating first, and +2', () => {
    const events = [
      { date: '2026-03-10', repeat: 'none' as const, eventType: 'meeting' as const },
      { date: '2026-03-10', repeat: 'none' as const, eventType: 'gathering' as const },
      { date: '2026-03-10', repeat: 'none' as const, eventType: 'deadline' as const },
      { date: '2026-03-10', repeat: 'none' as const, eventType: 'workshop' as const },
      { date: '2026-02-24', repeat: 'weekly' as const, eventType: 'workshop' as const },
    ]
    const day = calendarCells(events, march, now).find((c) => c.inMonth && c.day === 10)!
    expect(day.marks.map((m) => m.eventType)).toEqual(['workshop', 'meeting', 'gathering'])
    expect(day.more).toBe(2)
    expect(day.ink).toBe('#3d5b82')
    expect(day.tip).toBe('Workshop, every week · Meeting · Gathering · Deadline · Workshop')
    const other = calendarCells(events, march, now).find((c) => c.inMonth && c.day === 11)!
    expect([other.marks.length, other.more, other.ink, other.tip]).toEqual([0, 0, null, ''])
    // the weekly workshop falls on every Tuesday of March
    expect(calendarCells(events, march, now).filter((c) => c.inMonth && c.marks.length).map((c) => c.day)).toEqual([3, 10, 17, 24, 31])
  })

  it('days outside the month carry no marks', () => {
    const events = [{ date: '2026-02-24', repeat: 'none' as const, eventType: 'meeting' as const }]
    expect(calendarCells(events, march, now).every((c) => c.marks.length === 0)).toBe(true)
  })
})

describe('the month print', () => {
  it('is the same for the same month every time, and its seed is the month number times the golden constant', () => {
    for (const m of [{ year: 2026, monthIndex: 0 }, { year: 1999, monthIndex: 11 }, { year: 2100, monthIndex: 6 }]) {
      expect(monthPrint(m)).toEqual(monthPrint({ ...m }))
      expect(printSeed(m)).toBe(Number((BigInt(m.year * 12 + m.monthIndex) * 2654435761n) % 2n ** 32n))
      expect(monthPrint(m).accent).toBe(PRINT_ACCENTS[(m.monthIndex + m.year) % 4])
    }
  })

  it('picks 2 or 3 distinct background and 3 or 4 distinct foreground motifs, misprinted by at most 1.6', () => {
    const seen = new Set<string>()
    let m = { year: 2026, monthIndex: 0 }
    for (let i = 0; i < 48; i++, m = nextMonth(m)) {
      const p = monthPrint(m)
      seen.add(JSON.stringify(p))
      expect(p.background.length).toBeGreaterThanOrEqual(2)
      expect(p.background.length).toBeLessThanOrEqual(3)
      expect(p.foreground.length).toBeGreaterThanOrEqual(3)
      expect(p.foreground.length).toBeLessThanOrEqual(4)
      expect(new Set(p.background.map((x) => x.kind)).size).toBe(p.background.length)
      expect(new Set(p.foreground.map((x) => x.kind)).size).toBe(p.foreground.length)
      for (const o of [p.redOffset, p.accentOffset]) for (const v of [o.x, o.y]) expect(Math.abs(v)).toBeLessThanOrEqual(1.6)
    }
    expect(seen.size).toBe(48)
  })
})

describe('the other-hosts banner', () => {
  const host = (name: string, ips: string[], port = 3883) => ({ name, fullName: name, ips, port, wsPort: null, version: '1' })

  it('names the first host and the count of the others', () => {
    expect(bannerText([])).toBeNull()
    expect(bannerText([host('Hall', ['192.168.1.4'])])).toBe('Another Vantry host is on this network: Hall. Its case files are separate from these.')
    expect(bannerText([host('Hall', ['10.0.0.2']), host('Shed', ['10.0.0.3']), host('Loft', ['10.0.0.4'])])).toBe(
      'Another Vantry host is on this network: Hall (+2 more). Its case files are separate from these.',
    )
  })

  it.each([
    [['192.168.1.4'], 3883, 'http://192.168.1.4:3883'],
    [['', '10.1.2.3'], 80, 'http://10.1.2.3:80'],
    [['evil.example/x?'], 3883, null],
    [['1.2.3.4@evil'], 3883, null],
    [['300.1.1.1'], 3883, null],
    [['10.0.0.1'], 0, null],
    [['10.0.0.1'], 1.5, null],
  ])('addresses %j on port %s open %s', (ips, port, url) => {
    expect(hostAddress(host('x', ips, port))).toBe(url)
  })
})

describe('the calendar language', () => {
  it.each([
    ['en-GB', 'en-GB'],
    ['de', 'de'],
    ['C', 'en'], // what a web view reports under a C or POSIX locale
    ['', 'en'],
    [undefined, 'en'],
    ['not a tag!', 'en'],
  ])('%j is used as %j', (tag, used) => {
    expect(usableLocale(tag)).toBe(used)
    expect(() => new Date(2026, 0, 1).toLocaleDateString(usableLocale(tag), { month: 'long' })).not.toThrow()
  })
})
