import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import type { Folder } from '~/lib/api'
import { ageText, backupSummary, chipText, isDue, readLastBackup, readPrefs, type LastBackup } from '~/lib/cabinet/backup'
import { setOfficeScope } from '~/lib/officeScope'
import { useBackupStore } from '~/stores/backup'
import { useFoldersStore } from '~/stores/folders'
import { MemoryStorage } from './memoryStorage'

const g = globalThis as Record<string, unknown>
let storage: MemoryStorage

beforeEach(() => {
  setActivePinia(createPinia())
  storage = new MemoryStorage()
  g.localStorage = storage
  setOfficeScope('office1')
})
afterEach(() => {
  delete g.__VANTRY_DESKTOP__
  delete g.webkit
  delete g.localStorage
  setOfficeScope(null)
})

function installShell(answer: (m: Record<string, unknown>) => unknown) {
  const sent: Record<string, unknown>[] = []
  g.__VANTRY_DESKTOP__ = { contract: 1 }
  g.webkit = { messageHandlers: { vantry: { postMessage: async (m: Record<string, unknown>) => (sent.push(m), answer(m)) } } }
  return sent
}

const last = (over: Partial<LastBackup> = {}): LastBackup => ({
  iso: '2026-01-01T00:00:00.000Z', ms: 0, targetDir: '/b', format: 'markdown',
  exportedCount: 1, skippedCount: 0, partialCount: 0, indexIncluded: true, indexPartial: false, ...over,
})

describe('backup chip texts', () => {
  it.each([
    ['manual', null, 10, false],
    ['hourly', null, 10, true],
    ['hourly', 0, 3_600_000, false],
    ['hourly', 0, 3_600_001, true],
    ['fourHourly', 0, 14_400_000, false],
    ['fourHourly', 0, 14_400_001, true],
    ['daily', 0, 86_400_001, true],
    ['manual', 0, 1e12, false],
  ] as const)('reminder %s, last backup at %s, now %i: due %s', (cadence, ms, now, due) => {
    expect(isDue(cadence, ms === null ? null : last({ ms }), now)).toBe(due)
  })

  it.each([
    [0, 'just now'],
    [59_999, 'just now'],
    [60_000, '1m ago'],
    [3_599_999, '59m ago'],
    [3_600_000, '1h ago'],
    [86_399_999, '23h ago'],
    [86_400_000, '1d ago'],
    [30 * 86_400_000, '30d ago'],
  ])('an age of %i ms reads %s', (ms, text) => {
    expect(ageText(ms)).toBe(text)
  })

  it('the chip reads the run, the age or no backup', () => {
    expect(chipText(true, last(), 0)).toBe('Backing up…')
    expect(chipText(false, last({ ms: 0 }), 120_000)).toBe('Backup 2m ago')
    expect(chipText(false, null, 0)).toBe('No backup yet')
  })

  it.each([
    [{ exportedCount: 1 }, '1 case file backed up, with the index'],
    [{ exportedCount: 3, partialCount: 1, skippedCount: 2, indexPartial: true }, '3 case files backed up, 1 of them only in part, 2 skipped, with part of the index'],
    [{ exportedCount: 0, indexIncluded: false }, '0 case files backed up, without the index'],
  ])('summary of %j', (over, text) => {
    expect(backupSummary(last(over))).toBe(text)
  })

  it('preferences default to manual and markdown; any format but json reads as markdown', () => {
    expect(readPrefs(null)).toEqual({ cadence: 'manual', format: 'markdown' })
    expect(readPrefs({ cadence: 'daily', format: 'JSON' })).toEqual({ cadence: 'daily', format: 'markdown' })
    expect(readPrefs({ cadence: 'weekly', format: 'json' })).toEqual({ cadence: 'manual', format: 'json' })
    expect(readLastBackup({ iso: 'x' })).toBeNull()
  })
})

describe('backup store', () => {
  it('outside the desktop a run says only the desktop app can take a backup', async () => {
    const b = useBackupStore()
    await b.run()
    expect(b.error).toBe('Only the desktop app can take a backup.')
  })

  it('picks a folder, backs up there in the chosen format and keeps the record per office', async () => {
    const sent = installShell((m) => {
      if (m.op === 'dialog') return { ok: true, value: '/media/usb/backups' }
      return {
        ok: true,
        value: {
          targetDir: '/media/usb/backups', exported: [{ folderId: 'a', folderName: 'A', primaryPath: 'p' }, { folderId: 'b', folderName: 'B', primaryPath: 'q' }],
          skipped: [{ folderId: 'c' }], partial: [], indexPath: '/media/usb/backups/index.md', indexPartial: false,
        },
      }
    })
    const b = useBackupStore()
    b.load()
    b.setFormat('json')
    b.setCadence('hourly')
    expect(JSON.parse(storage.getItem('vantry.backup.prefs.office1')!)).toEqual({ cadence: 'hourly', format: 'json' })
    const run = b.run()
    expect(b.running).toBe(true)
    await b.run() // a second click while one runs does nothing
    await run
    expect(sent.filter((m) => m.op === 'dialog')).toEqual([{ op: 'dialog', action: 'pick_directory', title: 'Choose a folder for the backup' }])
    expect(sent.filter((m) => m.op === 'invoke')).toEqual([{ op: 'invoke', command: 'backup_all_folders', args: { format: 'json', targetDir: '/media/usb/backups' } }])
    expect(b.summary).toBe('2 case files backed up, 1 skipped, with the index')
    expect(b.due).toBe(false)
    const stored = readLastBackup(JSON.parse(storage.getItem('vantry.backup.last.office1')!))
    expect(stored).toMatchObject({ targetDir: '/media/usb/backups', format: 'json', exportedCount: 2, skippedCount: 1, indexIncluded: true })
    b.tick(stored!.ms + 3_600_001)
    expect(b.due).toBe(true)
    // another office has its own records
    setOfficeScope('office2')
    b.load()
    expect([b.last, b.prefs.cadence]).toEqual([null, 'manual'])
  })

  it('a cancelled folder choice ends quietly; a failure shows its text', async () => {
    let fail = false
    installShell((m) => (m.op === 'dialog' ? { ok: true, value: fail ? '/x' : null } : { ok: false, error: 'The disk is full.' }))
    const b = useBackupStore()
    await b.run()
    expect([b.error, b.last, b.running]).toEqual([null, null, false])
    fail = true
    await b.run()
    expect(b.error).toBe('The disk is full.')
  })
})

describe('backup store, replies that are no report', () => {
  it.each([[null], ['done'], [{ exported: [] }], [{ targetDir: '' }]])('%j counts as a failed backup, not a new last one', async (value) => {
    installShell((m) => (m.op === 'dialog' ? { ok: true, value: '/x' } : { ok: true, value }))
    const b = useBackupStore()
    b.load()
    await b.run()
    expect([b.error, b.last]).toEqual(['Backup failed', null])
  })
})

describe('folders store', () => {
  const f = (id: string, createdAt: number, over: Partial<Folder> = {}): Folder => ({ id, name: id, color: '#c5d4be', createdAt, archived: false, isTemplate: false, ...over })

  function fakeApi(list: Folder[]) {
    const calls: unknown[][] = []
    let fail: unknown = null
    const api = {
      list: async () => (calls.push(['list']), [...list]),
      stats: async () => {
        calls.push(['stats'])
        throw new Error('no stats')
      },
      create: async (name: string, color: string) => {
        calls.push(['create', name, color])
        if (fail) throw fail
        return f('newid00001', 99, { name, color })
      },
      patch: async (id: string, patch: Partial<Folder>) => {
        calls.push(['patch', id, patch])
        if (fail) throw fail
        return { ...list.find((x) => x.id === id)!, ...patch }
      },
      remove: async (id: string) => {
        calls.push(['remove', id])
        if (fail) throw fail
      },
    }
    return { api, calls, failWith: (e: unknown) => (fail = e) }
  }

  it('loads the list and keeps old statistics when they fail; the status line says Ready', async () => {
    const store = useFoldersStore()
    const fake = fakeApi([f('a', 1), f('b', 2)])
    store.api = (() => fake.api) as never
    store.stats = Object.assign(Object.create(null), { a: { objectCount: 1 } })
    expect(store.statusLine).toBe('Opening the cabinet')
    const loading = store.refresh()
    expect(store.statusLine).toBe('Opening the cabinet')
    await loading
    expect(store.folders.map((x) => x.id)).toEqual(['a', 'b'])
    expect(store.stats.a).toEqual({ objectCount: 1 })
    expect({ ...store.pendingColors }).toEqual({ a: '#c5d4be', b: '#c5d4be' })
    expect(store.statusLine).toBe('Ready')
  })

  it('a list that does not load says so, or shows the failure\'s own text', async () => {
    const store = useFoldersStore()
    let failure: unknown = {}
    store.api = (() => ({ list: async () => { throw failure } })) as never
    await store.refresh()
    expect([store.statusLine, store.loaded, store.loading]).toEqual(['The case files did not load.', false, false])
    failure = new Error('[GET] "http://h/api/folders": 503 Service Unavailable')
    await store.refresh()
    expect(store.statusLine).toBe('[GET] "http://h/api/folders": 503 Service Unavailable')
  })

  it('recolours only when the colour differs; a failure puts the stored colour back with the fallback text', async () => {
    const store = useFoldersStore()
    const fake = fakeApi([f('a', 1)])
    store.api = (() => fake.api) as never
    await store.refresh()
    await store.recolour('a', '#c5d4be')
    expect(fake.calls.filter((c) => c[0] === 'patch')).toEqual([])
    await store.recolour('a', '#dcc4c4')
    expect([store.folders[0]!.color, store.pendingColors.a]).toEqual(['#dcc4c4', '#dcc4c4'])
    fake.failWith({})
    await store.recolour('a', '#c4ccd8')
    expect([store.pendingColors.a, store.statusLine]).toEqual(['#dcc4c4', 'The host did not change the case file.'])
  })

  it('archives, unarchives and deletes; failures keep the drawers and show their texts', async () => {
    const store = useFoldersStore()
    const fake = fakeApi([f('a', 1)])
    store.api = (() => fake.api) as never
    await store.refresh()
    await store.archive(store.folders[0]!)
    expect(fake.calls.at(-1)).toEqual(['patch', 'a', { archived: true }])
    expect(store.folders[0]!.archived).toBe(true)
    fake.failWith(new Error('[DELETE] "x": 500 Internal Server Error'))
    expect(await store.remove('a')).toBe(false)
    expect([store.folders.length, store.statusLine]).toEqual([1, '[DELETE] "x": 500 Internal Server Error'])
    fake.failWith(null)
    expect(await store.remove('a')).toBe(true)
    expect(store.folders).toEqual([])
  })

  it('creates with the trimmed name; a blank name makes no call; a failure shows the fallback', async () => {
    const store = useFoldersStore()
    const fake = fakeApi([])
    store.api = (() => fake.api) as never
    expect(await store.create('   ', '#c8d4c0')).toBeNull()
    expect((await store.create('  Hall campaign ', '#c8d4c0'))!.name).toBe('Hall campaign')
    expect(fake.calls).toEqual([['create', 'Hall campaign', '#c8d4c0']])
    fake.failWith({})
    expect(await store.create('Another', '#c8d4c0')).toBeNull()
    expect(store.statusLine).toBe('The host did not create the case file.')
  })
})
