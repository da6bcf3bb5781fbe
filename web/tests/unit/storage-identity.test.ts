import { beforeEach, describe, expect, it } from 'vitest'
import { lastUserName, loadOrCreateIdentity, parseIdentity } from '~/lib/identity'
import { getOfficeScope, onOfficeScopeChange, setOfficeScope } from '~/lib/officeScope'
import { resetParticipantColorCache, resolveParticipantColor, MAX_REMEMBERED_COLORS } from '~/lib/participantColors'
import { readScoped, scopedKey, writeScoped } from '~/lib/storage'
import { installMemoryStorage, type MemoryStorage } from './memoryStorage'

let storage: MemoryStorage

beforeEach(() => {
  storage = installMemoryStorage()
  setOfficeScope(null)
  resetParticipantColorCache()
})

describe('office scope', () => {
  it('listeners hear changes only; an empty id counts as none', () => {
    const heard: [string | null, string | null][] = []
    const stop = onOfficeScopeChange((next, prev) => heard.push([next, prev]))
    expect(setOfficeScope('aaa')).toBe(true)
    expect(setOfficeScope('aaa')).toBe(false)
    expect(setOfficeScope('')).toBe(true)
    expect(getOfficeScope()).toBeNull()
    stop()
    setOfficeScope('bbb')
    expect(heard).toEqual([['aaa', null], [null, 'aaa']])
  })
})

describe('office-scoped storage', () => {
  it.each([
    ['vantry.identity', null, 'vantry.identity'],
    ['vantry.identity', 'off1', 'vantry.identity.off1'],
    ['vantry.participantColors.v1', 'off1', 'vantry.participantColors.v1.off1'],
    ['vantry.backup.prefs', 'off1', 'vantry.backup.prefs.off1'],
    ['vantry.backup.last', 'off1', 'vantry.backup.last.off1'],
  ] as const)('%s in office %j lives under %s', (base, office, key) => {
    expect(scopedKey(base, office)).toBe(key)
  })

  it('a value under the bare key moves to the office key on first read', () => {
    storage.setItem('vantry.backup.prefs', '{"format":"json"}')
    setOfficeScope('off1')
    expect(readScoped('vantry.backup.prefs')).toBe('{"format":"json"}')
    expect(storage.keys()).toEqual(['vantry.backup.prefs.off1'])
    setOfficeScope('off2')
    expect(readScoped('vantry.backup.prefs')).toBeNull()
  })

  it('an existing office key wins over a bare key, which stays put', () => {
    storage.setItem('vantry.backup.last', 'bare')
    storage.setItem('vantry.backup.last.off1', 'scoped')
    setOfficeScope('off1')
    expect(readScoped('vantry.backup.last')).toBe('scoped')
    expect(storage.getItem('vantry.backup.last')).toBe('bare')
  })

  it('storage failures are ignored: reads give nothing, writes are dropped', () => {
    storage.broken = true
    setOfficeScope('off1')
    expect(() => writeScoped('vantry.identity', 'x')).not.toThrow()
    expect(readScoped('vantry.identity')).toBeNull()
    expect(() => loadOrCreateIdentity()).not.toThrow()
  })
})

describe('participant identity', () => {
  it('is made once per office and stored under the office key', () => {
    setOfficeScope('off1')
    const first = loadOrCreateIdentity()
    expect(first.userId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
    expect(first.userName).toMatch(/^User_[0-9a-z]{4}$/)
    expect(first.color).toMatch(/^#[0-9a-f]{6}$/)
    expect(JSON.parse(storage.getItem('vantry.identity.off1')!)).toEqual(first)
    expect(loadOrCreateIdentity()).toEqual(first)
    setOfficeScope('off2')
    expect(loadOrCreateIdentity().userId).not.toBe(first.userId)
  })

  it.each([
    ['not JSON', '{oops'],
    ['no user id', JSON.stringify({ userName: 'Ana', color: '#112233' })],
    ['no colour', JSON.stringify({ userId: 'u1', userName: 'Ana' })],
    ['an array', '[1,2]'],
    ['a number as id', JSON.stringify({ userId: 5, color: '#112233' })],
  ])('a stored identity with %s is replaced by a new one', (_, raw) => {
    setOfficeScope('off1')
    storage.setItem('vantry.identity.off1', raw)
    const identity = loadOrCreateIdentity()
    expect(identity.userId).not.toBe('u1')
    expect(parseIdentity(storage.getItem('vantry.identity.off1'))).toEqual(identity)
  })

  it('keeps user id and colour; takes the given name, else the stored one, else "Anonymous"', () => {
    setOfficeScope('off1')
    storage.setItem('vantry.identity.off1', JSON.stringify({ userId: 'u1', userName: '  ', color: 'HSL(120, 50%, 50%)' }))
    expect(loadOrCreateIdentity()).toEqual({ userId: 'u1', userName: 'Anonymous', color: '#40bf40' })
    expect(loadOrCreateIdentity({ name: '  Ana ' })).toEqual({ userId: 'u1', userName: 'Ana', color: '#40bf40' })
    expect(loadOrCreateIdentity({ name: '' }).userName).toBe('Ana')
  })

  it('an explicit null clears the contact card, an absent one keeps it', () => {
    setOfficeScope('off1')
    loadOrCreateIdentity({ name: 'Ana', contactId: 'card-1' })
    expect(loadOrCreateIdentity({ name: 'Ana B' }).contactId).toBe('card-1')
    expect(loadOrCreateIdentity({ contactId: null }).contactId).toBeUndefined()
  })

  it('the last user name is kept unscoped and never a placeholder', () => {
    setOfficeScope('off1')
    loadOrCreateIdentity({ name: 'User_ab12' })
    expect(lastUserName()).toBeNull()
    loadOrCreateIdentity({ name: 'Ana' })
    loadOrCreateIdentity({ name: 'user_AB12' })
    expect(storage.getItem('vantry.lastUserName')).toBe('Ana')
    expect(lastUserName()).toBe('Ana')
  })
})

describe('participant colours', () => {
  it('the published colour wins and is remembered; else the remembered one; else a random one', () => {
    setOfficeScope('off1')
    expect(resolveParticipantColor('u1', '#AA0000')).toBe('#aa0000')
    expect(resolveParticipantColor('u1', 'red')).toBe('#aa0000')
    expect(resolveParticipantColor('u1', undefined)).toBe('#aa0000')
    const random = resolveParticipantColor('u2', 'javascript:alert(1)')
    expect(random).toMatch(/^#[0-9a-f]{6}$/)
    expect(resolveParticipantColor('u2')).toBe(random)
    expect(JSON.parse(storage.getItem('vantry.participantColors.v1.off1')!)).toEqual({ u1: '#aa0000', u2: random })
  })

  it('a published hsl colour is converted; a hostile one falls back to the remembered colour', () => {
    setOfficeScope('off1')
    expect(resolveParticipantColor('u1', 'HSL(120, 50%, 50%)')).toBe('#40bf40')
    expect(resolveParticipantColor('u1', ' #40BF40 ')).toBe('#40bf40')
    for (const hostile of ['red', 'url(x)', '#40bf40; background: url(x)', 'hsl(1, 2%, 3%) x', 42, null]) {
      expect(resolveParticipantColor('u1', hostile)).toBe('#40bf40')
    }
    expect(JSON.parse(storage.getItem('vantry.participantColors.v1.off1')!)).toEqual({ u1: '#40bf40' })
  })

  it('user ids such as __proto__ and constructor are remembered like any other, across a reload', () => {
    setOfficeScope('off1')
    const ids = ['__proto__', 'constructor', 'toString']
    ids.forEach((id, i) => resolveParticipantColor(id, `#00000${i}`))
    resetParticipantColorCache()
    ids.forEach((id, i) => expect(resolveParticipantColor(id)).toBe(`#00000${i}`))
    // an id never seen gets a colour of its own, not one inherited from an object
    expect(resolveParticipantColor('valueOf')).toMatch(/^#[0-9a-f]{6}$/)
    const stored = JSON.parse(storage.getItem('vantry.participantColors.v1.off1')!)
    expect(Object.getOwnPropertyDescriptor(stored, '__proto__')?.value).toBe('#000000')
  })

  it('the remembered map has a bound, dropping the oldest', () => {
    setOfficeScope('off1')
    for (let i = 0; i < MAX_REMEMBERED_COLORS + 10; i++) resolveParticipantColor(`u${i}`, '#010203')
    const map = JSON.parse(storage.getItem('vantry.participantColors.v1.off1')!)
    expect(Object.keys(map)).toHaveLength(MAX_REMEMBERED_COLORS)
    expect(map.u0).toBeUndefined()
    expect(map[`u${MAX_REMEMBERED_COLORS + 9}`]).toBe('#010203')
  })
})
