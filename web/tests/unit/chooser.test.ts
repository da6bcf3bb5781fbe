import { describe, expect, it } from 'vitest'
import { canCreate, doorActions, doorDetail, doorState, looksDisabled, markedPattern, markedShade, reportLine, statusLine } from '~/lib/chooser'
import { fnv1a } from '~/lib/hash'
import type { LocationReport, OfficeListEntry } from '~/lib/offices'
import { WALL_SHADES } from '~/lib/shades'

const office = (o: Partial<OfficeListEntry> = {}): OfficeListEntry => ({
  id: 'abc', name: 'Tenants', path: '/Users/ana/Tenants', lastOpenedAt: 1, open: false, missing: false, problem: null, syncWarning: null, shade: null, cabinet: null, ...o,
})
const report = (o: Partial<LocationReport> = {}): LocationReport => ({
  path: '/Volumes/Work/Riverside', exists: false, isOffice: false, notEmpty: false, nestedIn: null, syncWarning: null, ...o,
})

describe('the doors', () => {
  it.each([
    ['the open office', office(), 'abc', 'OPEN', '/Users/ana/Tenants', ['enter'], false],
    ['a closed office', office(), 'other', 'CLOSED', '/Users/ana/Tenants', ['open', 'remove'], false],
    ['a missing office', office({ missing: true }), null, 'NOT THERE', '/Users/ana/Tenants is not there. Reconnect the drive, or locate it again.', ['locate', 'remove'], true],
    ['an unreadable office', office({ problem: 'office.json is not valid JSON.' }), null, 'UNREADABLE', 'office.json is not valid JSON.', ['locate', 'remove'], true],
    ['a missing office with a problem', office({ missing: true, problem: 'gone' }), null, 'NOT THERE', 'gone', ['locate', 'remove'], true],
    ['an office in a synced folder', office({ syncWarning: 'iCloud Drive' }), null, 'CLOSED', 'This office is in iCloud Drive. Its sync client copies files while Vantry writes them and corrupts the boards. Move the office to a disk nothing syncs.', ['open', 'remove'], false],
  ] as const)('%s', (_, entry, openId, state, detail, actions, disabled) => {
    expect(doorState(entry, openId)).toBe(state)
    expect(doorDetail(entry)).toBe(detail)
    expect(doorActions(entry, openId)).toEqual(actions)
    expect(looksDisabled(entry)).toBe(disabled)
  })

  it('marks the office\'s shade and pattern, else the shade of its id and the card catalog', () => {
    expect(markedShade(office({ shade: 'plum' }))).toBe('plum')
    for (const id of ['abc', 'x', '6a13jry9fm']) {
      expect(markedShade(office({ id, shade: 'nonsense' }))).toBe(WALL_SHADES[fnv1a(id) % 5]!.id)
      expect(markedShade(office({ id }))).toBe(WALL_SHADES[fnv1a(id) % 5]!.id)
    }
    expect([null, 'steel', 'shelf', 'plan', 'Steel'].map((cabinet) => markedPattern(office({ cabinet })))).toEqual(['catalog', 'steel', 'shelf', 'catalog', 'catalog'])
  })

  it.each([
    [null, false, 2, '2 registered. The host opens one at a time.'],
    [null, false, 0, '0 registered. The host opens one at a time.'],
    [null, true, 2, 'Closing the office. The host stops, then starts again.'],
    ['Close this office before taking it off the list.', true, 2, 'Close this office before taking it off the list.'],
  ])('status line with error %s, switching %s', (error, switching, count, line) => {
    expect(statusLine(error, switching, count)).toBe(line)
  })
})

describe('the new-office form', () => {
  it.each([
    ['an overlap', report({ nestedIn: '/Users/ana/Tenants', isOffice: true }), 'That location overlaps the office at /Users/ana/Tenants. An office cannot hold another one.', false],
    ['an office already there', report({ isOffice: true, notEmpty: true }), '/Volumes/Work/Riverside is already an office. Locate it instead.', false],
    ['files already there', report({ notEmpty: true, syncWarning: 'Dropbox' }), '/Volumes/Work/Riverside already holds files. Pick a name nothing else uses.', false],
    ['a synced folder only warns', report({ syncWarning: 'Dropbox' }), '/Volumes/Work/Riverside is in Dropbox. Its sync client will corrupt the records. Continue only if you know nothing syncs this directory.', true],
    ['a clear place', report(), '/Volumes/Work/Riverside', true],
  ])('%s', (_, r, line, creatable) => {
    expect(reportLine(r)).toBe(line)
    expect(canCreate({ name: 'Riverside', location: '/Volumes/Work', report: r }, false)).toBe(creatable)
  })

  it.each([
    ['a name of blanks', { name: '   ', location: '/V', report: null }, false, false],
    ['no location', { name: 'R', location: null, report: null }, false, false],
    ['a switch running', { name: 'R', location: '/V', report: null }, true, false],
    ['a name typed since the last report', { name: ' R ', location: '/V', report: null }, false, true],
  ])('Create with %s', (_, form, switching, enabled) => {
    expect(canCreate(form, switching)).toBe(enabled)
  })
})

describe('the office store as the chooser uses it', async () => {
  const { createPinia, setActivePinia } = await import('pinia')
  const { useOfficeStore } = await import('~/stores/office')
  const g = globalThis as Record<string, unknown>

  /** A shell whose replies come from `answer`; a reply may be a promise the test settles. */
  function shell(answer: (m: { op: string; command?: string; args?: Record<string, unknown> }) => unknown) {
    const sent: { op: string; command?: string; args?: Record<string, unknown> }[] = []
    g.__VANTRY_DESKTOP__ = { contract: 1 }
    g.webkit = { messageHandlers: { vantry: { postMessage: async (m: (typeof sent)[number]) => (sent.push(m), answer(m)) } } }
    return sent
  }
  const listing = { ok: true, value: { offices: [office()], openId: 'abc' } }

  it('one switch at a time; a failed one reads the list again, keeps its text and ends', async () => {
    setActivePinia(createPinia())
    let settle: (r: unknown) => void = () => {}
    const sent = shell((m) => (m.command === 'switch_office' ? new Promise((r) => (settle = r)) : listing))
    const store = useOfficeStore()
    const first = store.switchTo('abc')
    expect(store.switching).toBe(true)
    expect(await store.switchTo('abc')).toBe(false)
    expect(await store.create('/V', 'R')).toBe(false)
    expect(sent.filter((m) => m.command === 'switch_office' || m.command === 'create_office').length).toBe(1)
    settle({ ok: false, error: 'The host has not started yet.' })
    expect(await first).toBe(false)
    expect([store.switching, store.error, store.status]).toEqual([false, 'The host has not started yet.', 'ready'])
    expect(sent.map((m) => m.command)).toEqual(['switch_office', 'list_offices'])
    delete g.__VANTRY_DESKTOP__
    delete g.webkit
  })

  it('changes clear the error first and set it when they fail; a failed inspection gives no report', async () => {
    setActivePinia(createPinia())
    const sent = shell((m) => {
      if (m.command === 'forget_office') return { ok: false, error: 'Close this office before taking it off the list.' }
      if (m.command === 'inspect_office_location') return { ok: false, error: 'Cannot read /V: gone' }
      return m.command === 'list_offices' ? listing : { ok: true, value: null }
    })
    const store = useOfficeStore()
    expect(await store.forget('abc')).toBe(false)
    expect(store.error).toBe('Close this office before taking it off the list.')
    expect(await store.setShade('other', 'plum')).toBe(true)
    expect(store.error).toBeNull()
    expect(await store.inspect('/V', 'R')).toBeNull()
    expect(store.error).toBe('Cannot read /V: gone')
    expect(sent.map((m) => m.command)).toEqual(['forget_office', 'set_office_shade', 'list_offices', 'inspect_office_location'])
    const failed = useOfficeStore()
    shell(() => ({ ok: false, error: 'The register cannot be read.' }))
    await expect(failed.refresh()).rejects.toThrow('The register cannot be read.')
    expect([failed.status, failed.error]).toEqual(['error', 'The register cannot be read.'])
    delete g.__VANTRY_DESKTOP__
    delete g.webkit
  })
})
