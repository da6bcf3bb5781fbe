import { beforeEach, describe, expect, it, vi } from 'vitest'
import { platformFromUserAgent } from '~/lib/bridge'
import { HostSessionCore, initialHostSessionState, type HostSessionDeps } from '~/lib/hostSession'
import { getOfficeScope, setOfficeScope } from '~/lib/officeScope'
import { httpBaseFor, makeSessionSafe, wsServerUrl } from '~/lib/session'

const reply = (over: Record<string, unknown> = {}) => ({
  wsUrl: 'ws://10.0.0.5:8080/',
  wsPort: 8080,
  httpPort: 3883,
  persistenceDegraded: false,
  network: { kind: 'wifi', ssid: 'Hall' },
  localIps: ['10.0.0.5'],
  officeId: 'off1',
  officeName: 'Tenants',
  officeShade: null,
  officeCabinet: 'steel',
  ...over,
})

function core(over: Partial<HostSessionDeps> = {}) {
  const state = initialHostSessionState()
  const deps: HostSessionDeps = {
    desktop: false,
    invoke: vi.fn(async () => {
      throw new Error('no desktop')
    }),
    fetchSession: vi.fn(async () => reply()),
    sleep: vi.fn(async () => {}),
    dropMediaCache: vi.fn(async () => true),
    ...over,
  }
  return { state, deps, c: new HostSessionCore(state, deps) }
}

beforeEach(() => setOfficeScope(null))

describe('session facts made safe', () => {
  it('keeps what is sent and makes the four optional fields safe', () => {
    const s = makeSessionSafe(reply({ persistenceDegraded: 'yes', network: undefined, officeShade: undefined, officeCabinet: undefined }))
    expect(s).toMatchObject({ persistenceDegraded: false, network: null, officeShade: null, officeCabinet: null, officeId: 'off1', httpPort: 3883 })
    expect(makeSessionSafe(reply({ persistenceDegraded: true }))!.persistenceDegraded).toBe(true)
  })

  it.each([
    ['wsUrl', 'http://evil/', 'wsUrl', ''],
    ['wsUrl', 'ws://u:p@h:1', 'wsUrl', ''],
    ['wsUrl', 'ws://h:1/?room=x', 'wsUrl', ''],
    ['wsUrl', 'wss://h:1', 'wsUrl', 'wss://h:1'],
    ['httpPort', 70000, 'httpPort', 0],
    ['httpPort', '3883', 'httpPort', 0],
    ['officeId', '../x', 'officeId', ''],
    ['officeId', 'OFF', 'officeId', ''],
    ['localIps', ['10.0.0.1', '999.1.1.1', '<b>', 5, '010.1.1.1', '0.0.0.0'], 'localIps', ['10.0.0.1', '0.0.0.0']],
    ['network', { kind: 'satellite' }, 'network', null],
    ['officeName', 42, 'officeName', ''],
  ])('a hostile %s %j reads as %j', (key, value, field, expected) => {
    expect((makeSessionSafe(reply({ [key]: value })) as Record<string, unknown>)[field]).toEqual(expected)
  })

  it.each([
    ['vantry-abc123.local', 'vantry-abc123.local'],
    ['a.local', 'a.local'],
    [`${'a'.repeat(63)}.local`, `${'a'.repeat(63)}.local`],
    [undefined, null],
    [null, null],
    [42, null],
    ['Vantry-ABC.local', null],
    ['vantry-abc.local.', null],
    ['vantry-abc.lan', null],
    ['-vantry.local', null],
    ['vantry-.local', null],
    ['a.b.local', null],
    ['evil.com/x?.local', null],
    ['vantry.local\n', null],
    ['vantry.local@evil.com', null],
    ['<img src=x>.local', null],
    [`${'a'.repeat(64)}.local`, null],
  ])('the mDNS name %j reads as %j', (value, expected) => {
    expect(makeSessionSafe(reply({ mdnsName: value }))!.mdnsName).toBe(expected)
  })

  it.each([[null], ['text'], [[1]]])('%j is no session', (raw) => {
    expect(makeSessionSafe(raw)).toBeNull()
  })

  it('the HTTP base is this page\'s host in a browser and 127.0.0.1 in the desktop', () => {
    const s = makeSessionSafe(reply())!
    expect(httpBaseFor(s, false, { protocol: 'http:', hostname: '192.168.1.20' })).toBe('http://192.168.1.20:3883')
    expect(httpBaseFor(s, false, { protocol: 'http:', hostname: '[fe80::1]' })).toBe('http://[fe80::1]:3883')
    expect(httpBaseFor(s, true, { protocol: 'vantry:', hostname: 'localhost' })).toBe('http://127.0.0.1:3883')
    expect(() => httpBaseFor({ ...s, httpPort: 0 }, false, { protocol: 'http:', hostname: 'h' })).toThrow('Host HTTP server not ready')
    expect(() => httpBaseFor(null, true)).toThrow('Host HTTP server not ready')
    expect(wsServerUrl(s)).toBe('ws://10.0.0.5:8080')
  })

  it.each([
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15', 'macos'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'windows'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'linux'],
  ])('user agent %j is platform %s', (ua, platform) => {
    expect(platformFromUserAgent(ua)).toBe(platform)
  })
})

describe('reading the session', () => {
  it('a browser read notes the office and becomes ready', async () => {
    const { state, c } = core()
    await c.load()
    expect(state.status).toBe('ready')
    expect(getOfficeScope()).toBe('off1')
    expect(c.isReady).toBe(true)
  })

  it('concurrent reads share one attempt', async () => {
    const { deps, c } = core()
    await Promise.all([c.load(), c.load(), c.load()])
    expect(deps.fetchSession).toHaveBeenCalledTimes(1)
  })

  it('a browser gives up after 20 attempts 150 ms apart, waiting after the last one too', async () => {
    const { state, deps, c } = core({ fetchSession: vi.fn(async () => { throw new Error('The host answered with an error (502).') }) })
    await expect(c.load()).rejects.toThrow('The host answered with an error (502).')
    expect(deps.fetchSession).toHaveBeenCalledTimes(20)
    expect(deps.sleep).toHaveBeenCalledTimes(20)
    expect(vi.mocked(deps.sleep).mock.calls.every(([ms]) => ms === 150)).toBe(true)
    expect(state).toMatchObject({ status: 'error', error: 'The host answered with an error (502).' })
  })

  it('a failure without text reads "The host did not answer."', async () => {
    const { state, c } = core({ fetchSession: vi.fn(async () => { throw {} }) })
    await expect(c.load()).rejects.toThrow()
    expect(state.error).toBe('The host did not answer.')
  })

  it('the desktop retries 60 times 250 ms apart and says "The host has not started yet."', async () => {
    const invoke = vi.fn(async (command: string) => {
      if (command === 'office_status') return { state: 'none' }
      throw ''
    })
    const { state, deps, c } = core({ desktop: true, invoke })
    await expect(c.load()).rejects.toThrow()
    expect(invoke.mock.calls.filter(([cmd]) => cmd === 'get_host_session')).toHaveLength(60)
    expect(vi.mocked(deps.sleep).mock.calls.every(([ms]) => ms === 250)).toBe(true)
    expect(state.error).toBe('The host has not started yet.')
  })

  it('the desktop stops after one attempt when office_status says served here', async () => {
    const held = { state: 'servedHere', path: '/o', officeName: 'Tenants', pid: 42, holderKind: 'server', holderVersion: '1.7.0', appVersion: '1.7.1', httpPort: 3883, url: 'javascript:alert(1)' }
    const invoke = vi.fn(async (command: string) => {
      if (command === 'office_status') return held
      throw 'The host has not started yet.'
    })
    const { state, deps, c } = core({ desktop: true, invoke })
    await expect(c.load()).rejects.toThrow('This office is open in another Vantry on this computer.')
    expect(invoke).toHaveBeenCalledTimes(2)
    expect(deps.sleep).not.toHaveBeenCalled()
    expect(state.status).toBe('error')
    expect(state.error).toBe('This office is open in another Vantry on this computer.')
    expect(state.servedHere).toMatchObject({ pid: 42, holderKind: 'server', httpPort: 3883, url: null })
  })
})

describe('noting the office of a reply', () => {
  it.each([
    { title: 'another office closes this page', next: 'off2', closed: true, accepted: false, scope: 'off1' },
    { title: 'the same office is accepted', next: 'off1', closed: false, accepted: true, scope: 'off1' },
    { title: 'an empty id is accepted and leaves the scope unchanged', next: '', closed: false, accepted: true, scope: 'off1' },
  ])('$title', async ({ next, closed, accepted, scope }) => {
    const { state, deps, c } = core()
    await c.load()
    expect(c.noteOffice(makeSessionSafe(reply({ officeId: next }))!)).toBe(accepted)
    expect(state.officeClosed).toBe(closed)
    expect(getOfficeScope()).toBe(scope)
    expect(deps.dropMediaCache).toHaveBeenCalledTimes(closed ? 1 : 0)
  })

  it('a first session with an empty office id leaves the scope as it was', async () => {
    setOfficeScope('earlier')
    const { c } = core({ fetchSession: vi.fn(async () => reply({ officeId: '' })) })
    await c.load()
    expect(getOfficeScope()).toBe('earlier')
  })
})

describe('health check', () => {
  it('a page without a session keeps reading it: unhealthy in a browser while the host is away, then ready', async () => {
    let up = false
    const fetchSession = vi.fn(async () => {
      if (!up) throw new Error('The host did not answer.')
      return reply()
    })
    const { state, c } = core({ fetchSession, sleep: vi.fn(async () => {}) })
    await expect(c.load()).rejects.toThrow()
    expect(state.status).toBe('error')
    expect(await c.checkHealth()).toEqual({ healthy: false, sessionArrived: false })
    expect(fetchSession).toHaveBeenLastCalledWith(3000)
    up = true
    expect(await c.checkHealth()).toEqual({ healthy: true, sessionArrived: true })
    expect(state).toMatchObject({ status: 'ready', error: null, session: { officeId: 'off1', wsUrl: 'ws://10.0.0.5:8080/' } })
    expect(getOfficeScope()).toBe('off1')
    expect(c.isReady).toBe(true)
    // from then on it is the ordinary check of a page with a session
    expect(await c.checkHealth()).toEqual({ healthy: true, sessionArrived: false })
  })

  it('in the desktop a page without a session counts as healthy while the host is away', async () => {
    const invoke = vi.fn(async (cmd: string) => {
      if (cmd === 'office_status') return { state: 'none' }
      throw 'The host has not started yet.'
    })
    const { state, c } = core({ desktop: true, invoke })
    expect(await c.refreshHealth()).toBe(true)
    expect(state.session).toBeNull()
    invoke.mockImplementation(async () => reply())
    expect(await c.checkHealth()).toEqual({ healthy: true, sessionArrived: true })
    expect(state.status).toBe('ready')
  })

  it('takes the degraded flag, name, shade and cabinet; a read uses the 3 s limit', async () => {
    const fetchSession = vi.fn(async () => reply())
    const { state, c } = core({ fetchSession })
    await c.load()
    fetchSession.mockResolvedValueOnce(reply({ persistenceDegraded: true, officeName: undefined, officeShade: 'plum', officeCabinet: null }))
    expect(await c.refreshHealth()).toBe(true)
    expect(fetchSession).toHaveBeenLastCalledWith(3000)
    expect(state.session).toMatchObject({ persistenceDegraded: true, officeName: 'Tenants', officeShade: 'plum', officeCabinet: null })
  })

  it('a failed read is unhealthy in a browser and healthy in the desktop', async () => {
    for (const desktop of [false, true]) {
      let up = true
      const down = async () => {
        if (up) return reply()
        throw new Error('down')
      }
      const { c } = core({ desktop, fetchSession: vi.fn(down), invoke: vi.fn(async (cmd: string) => (cmd === 'get_host_session' ? down() : { state: 'open' })) })
      await c.load()
      up = false
      expect(await c.refreshHealth()).toBe(desktop)
    }
  })

  it('a reply naming another office closes the page and changes nothing else', async () => {
    const fetchSession = vi.fn(async () => reply())
    const { state, c } = core({ fetchSession })
    await c.load()
    fetchSession.mockResolvedValueOnce(reply({ officeId: 'other', officeName: 'Other', persistenceDegraded: true }))
    await c.refreshHealth()
    expect(state.officeClosed).toBe(true)
    expect(state.session).toMatchObject({ officeId: 'off1', officeName: 'Tenants', persistenceDegraded: false })
  })
})

describe('reading the session again', () => {
  it('a reply without an office id keeps the page\'s office, so the next reply of that office is no other office', async () => {
    const fetchSession = vi.fn(async () => reply())
    const { state, deps, c } = core({ fetchSession })
    await c.load()
    fetchSession.mockResolvedValueOnce(reply({ officeId: '', officeName: 'Tenants renamed' }))
    await c.load()
    expect(state.session).toMatchObject({ officeId: 'off1', officeName: 'Tenants renamed' })
    expect(getOfficeScope()).toBe('off1')
    await c.load()
    expect(await c.refreshHealth()).toBe(true)
    expect(state.officeClosed).toBe(false)
    expect(deps.dropMediaCache).not.toHaveBeenCalled()
  })

  it('a reply of another office closes the page and keeps the session it started with', async () => {
    const fetchSession = vi.fn(async () => reply())
    const { state, c } = core({ fetchSession })
    await c.load()
    fetchSession.mockResolvedValueOnce(reply({ officeId: 'other', officeName: 'Other', wsUrl: 'ws://10.0.0.9:8080' }))
    await c.load()
    expect(state.officeClosed).toBe(true)
    expect(state.session).toMatchObject({ officeId: 'off1', officeName: 'Tenants', wsUrl: 'ws://10.0.0.5:8080/' })
    expect(getOfficeScope()).toBe('off1')
  })
})
