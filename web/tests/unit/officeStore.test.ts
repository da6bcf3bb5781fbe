import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { useOfficeStore } from '~/stores/office'

const g = globalThis as Record<string, unknown>

function installShell(answer: (m: Record<string, unknown>) => unknown) {
  const sent: Record<string, unknown>[] = []
  g.__VANTRY_DESKTOP__ = { contract: 1 }
  g.webkit = { messageHandlers: { vantry: { postMessage: async (m: Record<string, unknown>) => (sent.push(m), answer(m)) } } }
  return sent
}

beforeEach(() => setActivePinia(createPinia()))
afterEach(() => {
  delete g.__VANTRY_DESKTOP__
  delete g.webkit
})

describe('office store', () => {
  it('in a browser every office command says to choose offices in the desktop app', async () => {
    const office = useOfficeStore()
    await office.refresh()
    expect([office.status, office.offices, office.openId]).toEqual(['ready', [], null])
    expect(await office.switchTo('abc')).toBe(false)
    expect(office.error).toBe('Choose offices in the desktop app on the host.')
  })

  it('reads the listing, checking each entry', async () => {
    installShell(() => ({
      ok: true,
      value: {
        offices: [
          { id: 'abc', name: 'Tenants', path: '/o', lastOpenedAt: 5, open: true, missing: false, problem: null, syncWarning: 'iCloud', shade: 'plum', cabinet: null },
          { name: 'no id' },
          'junk',
        ],
        openId: 'abc',
      },
    }))
    const office = useOfficeStore()
    await office.refresh()
    expect(office.offices).toEqual([{ id: 'abc', name: 'Tenants', path: '/o', lastOpenedAt: 5, open: true, missing: false, problem: null, syncWarning: 'iCloud', shade: 'plum', cabinet: null }])
    expect(office.openOffice?.name).toBe('Tenants')
  })

  it('a failed switch shows the app\'s text and ends the switch; a request is remembered and cleared', async () => {
    const sent = installShell((m) => (m.command === 'switch_office' ? { ok: false, error: '/o is not there. Reconnect the drive it lives on, or locate it again.' } : { ok: true, value: { id: 'x', name: 'X', path: '/x' } }))
    const office = useOfficeStore()
    expect(await office.switchTo('abc')).toBe(false)
    expect(office.error).toBe('/o is not there. Reconnect the drive it lives on, or locate it again.')
    expect(office.switching).toBe(false)
    office.noteRequest('/Users/ana/Other')
    expect(office.requestedPath).toBe('/Users/ana/Other')
    expect(await office.acceptRequest()).toBe(true)
    expect(sent.at(-1)).toEqual({ op: 'invoke', command: 'open_office_at', args: { path: '/Users/ana/Other' } })
    expect(office.requestedPath).toBeNull()
  })

  it('locating asks for a directory titled "Locate an office"; a cancelled dialog opens nothing', async () => {
    const sent = installShell((m) => ({ ok: true, value: m.op === 'dialog' ? null : {} }))
    const office = useOfficeStore()
    expect(await office.locateAndOpen()).toBe(false)
    expect(sent).toEqual([{ op: 'dialog', action: 'pick_directory', title: 'Locate an office' }])
  })
})
