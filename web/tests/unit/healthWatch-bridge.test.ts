import { afterEach, describe, expect, it, vi } from 'vitest'
import {
  DESKTOP_EVENT,
  NotInDesktopError,
  UNREADABLE_REPLY,
  appVersion,
  currentWindow,
  dialogs,
  invoke,
  isDesktop,
  listen,
  openUrl,
} from '~/lib/bridge'
import { HealthWatch } from '~/lib/healthWatch'

describe('health watch', () => {
  afterEach(() => vi.useRealTimers())

  function setup(results: boolean[], closed = () => false) {
    vi.useFakeTimers()
    const redial = vi.fn()
    const check = vi.fn(async () => results.shift() ?? true)
    const listeners = new Map<string, () => void>()
    const events = { addEventListener: (t: string, fn: () => void) => listeners.set(t, fn), removeEventListener: (t: string) => listeners.delete(t) }
    const watch = new HealthWatch({ check, isOfficeClosed: closed, redial, events })
    return { watch, check, redial, listeners }
  }

  it('checks every 2 s while reachable and every 500 ms while not, redialling on each flip', async () => {
    const { watch, check, redial } = setup([true, false, false, true, true])
    watch.start()
    await vi.advanceTimersByTimeAsync(1999)
    expect(check).toHaveBeenCalledTimes(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(check).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(2000)
    expect(check).toHaveBeenCalledTimes(2)
    expect(watch.reachable).toBe(false)
    expect(redial).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(500)
    expect(check).toHaveBeenCalledTimes(3)
    await vi.advanceTimersByTimeAsync(500)
    expect(check).toHaveBeenCalledTimes(4)
    expect(watch.reachable).toBe(true)
    expect(redial).toHaveBeenCalledTimes(2)
    await vi.advanceTimersByTimeAsync(500)
    expect(check).toHaveBeenCalledTimes(4)
    watch.stop()
  })

  it('skips checks once the office is closed, and checks at once when the browser goes offline', async () => {
    let closed = false
    const { watch, check, listeners } = setup([false], () => closed)
    watch.start()
    listeners.get('offline')!()
    await vi.advanceTimersByTimeAsync(0)
    expect(check).toHaveBeenCalledTimes(1)
    closed = true
    await vi.advanceTimersByTimeAsync(10_000)
    expect(check).toHaveBeenCalledTimes(1)
    watch.stop()
    expect(listeners.size).toBe(0)
  })

  it('a check that gave the page its first session redials even without a flip', async () => {
    vi.useFakeTimers()
    const redial = vi.fn()
    const results = [{ healthy: true, sessionArrived: true }, { healthy: true }, false, { healthy: true, sessionArrived: true }]
    const watch = new HealthWatch({ check: async () => results.shift()!, isOfficeClosed: () => false, redial })
    await watch.runCheck()
    expect(redial).toHaveBeenCalledTimes(1)
    await watch.runCheck()
    expect(redial).toHaveBeenCalledTimes(1)
    await watch.runCheck()
    expect(watch.reachable).toBe(false)
    expect(redial).toHaveBeenCalledTimes(2)
    // the flip back redials once, not twice
    await watch.runCheck()
    expect(watch.reachable).toBe(true)
    expect(redial).toHaveBeenCalledTimes(3)
  })

  it('concurrent checks share one; a failing check counts as unhealthy', async () => {
    vi.useFakeTimers()
    let resolve!: (v: boolean) => void
    const check = vi.fn(() => new Promise<boolean>((r) => (resolve = r)))
    const watch = new HealthWatch({ check, isOfficeClosed: () => false, redial: () => {} })
    const a = watch.runCheck()
    const b = watch.runCheck()
    expect(check).toHaveBeenCalledTimes(1)
    resolve(true)
    await Promise.all([a, b])
    const failing = new HealthWatch({ check: async () => { throw new Error('x') }, isOfficeClosed: () => false, redial: () => {} })
    await failing.runCheck()
    expect(failing.reachable).toBe(false)
  })
})

describe('desktop bridge', () => {
  const g = globalThis as Record<string, unknown>
  afterEach(() => {
    delete g.__VANTRY_DESKTOP__
    delete g.webkit
  })

  function installShell(reply: (m: Record<string, unknown>) => unknown) {
    const sent: Record<string, unknown>[] = []
    g.__VANTRY_DESKTOP__ = { contract: 1 }
    g.webkit = { messageHandlers: { vantry: { postMessage: async (m: Record<string, unknown>) => (sent.push(m), reply(m)) } } }
    return sent
  }

  it('outside the desktop every operation reports "Not in the desktop app." and listen is a no-op', async () => {
    expect(isDesktop()).toBe(false)
    await expect(invoke('list_offices')).rejects.toBeInstanceOf(NotInDesktopError)
    await expect(appVersion()).rejects.toThrow('Not in the desktop app.')
    await expect(currentWindow.minimize()).rejects.toThrow('Not in the desktop app.')
    await expect(dialogs.pickDirectory('Locate an office')).rejects.toThrow('Not in the desktop app.')
    expect(listen('vantry://office-requested', () => {})).toBeTypeOf('function')
  })

  it('sends one JSON request per operation and unwraps the reply', async () => {
    const sent = installShell((m) => {
      if (m.op === 'app_version') return { ok: true, value: '1.7.1' }
      if (m.op === 'dialog') return { ok: true, value: ['file:///home/ana/a%20b', '/second'] }
      if (m.op === 'window') return { ok: true, value: true }
      if (m.command === 'switch_office') return { ok: false, error: 'That office is not in the register.' }
      return { ok: true, value: { offices: [], openId: null } }
    })
    expect(isDesktop()).toBe(true)
    expect(await invoke('list_offices')).toEqual({ offices: [], openId: null })
    await expect(invoke('switch_office', { id: 'x' })).rejects.toThrow('That office is not in the register.')
    expect(await appVersion()).toBe('1.7.1')
    expect(await currentWindow.isMaximized()).toBe(true)
    expect(await dialogs.pickFile('Select Image', [{ name: 'Image Files', extensions: ['png'] }])).toBe('/home/ana/a b')
    await openUrl('http://10.0.0.5:3883/')
    expect(sent).toEqual([
      { op: 'invoke', command: 'list_offices', args: {} },
      { op: 'invoke', command: 'switch_office', args: { id: 'x' } },
      { op: 'app_version' },
      { op: 'window', action: 'is_maximized' },
      { op: 'dialog', action: 'pick_file', title: 'Select Image', filters: [{ name: 'Image Files', extensions: ['png'] }] },
      { op: 'open_url', url: 'http://10.0.0.5:3883/' },
    ])
  })

  it('a reply given as JSON text reads like the object', async () => {
    installShell(() => JSON.stringify({ ok: true, value: { state: 'none' } }))
    expect(await invoke('office_status')).toEqual({ state: 'none' })
  })

  it.each([[null], ['text'], ['"text"'], [{ ok: 'yes' }], [{ ok: false }], [[1]]])('a reply %j fails plainly', async (reply) => {
    installShell(() => reply)
    await expect(invoke('office_status')).rejects.toThrow(UNREADABLE_REPLY)
  })

  it('refuses to open anything but http(s), and a cancelled dialog gives null', async () => {
    const sent = installShell(() => ({ ok: true, value: null }))
    await expect(openUrl('javascript:alert(1)')).rejects.toThrow()
    await expect(openUrl('file:///etc/passwd')).rejects.toThrow()
    expect(await dialogs.saveFile('Save a copy', 'a.pdf')).toBeNull()
    expect(sent).toEqual([{ op: 'dialog', action: 'save_file', title: 'Save a copy', defaultPath: 'a.pdf', filters: [] }])
  })

  it('delivers events by name to their listeners until they unsubscribe', () => {
    installShell(() => ({ ok: true, value: null }))
    const target = new EventTarget()
    g.addEventListener = target.addEventListener.bind(target)
    g.removeEventListener = target.removeEventListener.bind(target)
    try {
      const got: unknown[] = []
      const stop = listen('vantry://office-requested', (p) => got.push(p))
      const fire = (name: string, payload: unknown) => target.dispatchEvent(new CustomEvent(DESKTOP_EVENT, { detail: { name, payload } }))
      fire('vantry://office-requested', '/Users/ana/Office')
      fire('vantry://office-served-here', { pid: 1 })
      stop()
      fire('vantry://office-requested', '/again')
      expect(got).toEqual(['/Users/ana/Office'])
    } finally {
      delete g.addEventListener
      delete g.removeEventListener
    }
  })
})

describe('desktop commands with a browser answer', () => {
  const g = globalThis as Record<string, unknown>
  afterEach(() => {
    delete g.__VANTRY_DESKTOP__
    delete g.webkit
  })

  it('in a browser: backups and update checks refuse with their texts, discovery finds nothing', async () => {
    const { backupAllFolders, checkForUpdate, discoverHosts } = await import('~/lib/desktopCommands')
    await expect(backupAllFolders('json')).rejects.toThrow('Only the desktop app can take a backup.')
    await expect(checkForUpdate()).rejects.toThrow('Update checks need the desktop app')
    expect(await discoverHosts()).toEqual([])
  })

  it('in the desktop: a backup asks for its folder first, and a cancelled dialog runs no command', async () => {
    const { backupAllFolders, discoverHosts } = await import('~/lib/desktopCommands')
    const sent: Record<string, unknown>[] = []
    let dir: string | null = null
    g.__VANTRY_DESKTOP__ = { contract: 1 }
    g.webkit = {
      messageHandlers: {
        vantry: {
          postMessage: async (m: Record<string, unknown>) => {
            sent.push(m)
            if (m.op === 'dialog') return { ok: true, value: dir }
            if (m.command === 'discover_hosts') return { ok: false, error: 'mDNS is off' }
            return { ok: true, value: { targetDir: '/b/Office', exported: [{ folderId: 'f', folderName: 'F', primaryPath: 'p' }], skipped: [], partial: [], indexPartial: false } }
          },
        },
      },
    }
    expect(await backupAllFolders('markdown')).toBeNull()
    dir = '/backups'
    expect(await backupAllFolders('markdown')).toMatchObject({ targetDir: '/b/Office', indexPath: null, exported: [{ folderId: 'f' }] })
    expect(sent.map((m) => m.op === 'dialog' ? m.title : m.command)).toEqual(['Choose a folder for the backup', 'Choose a folder for the backup', 'backup_all_folders'])
    expect(sent[2]!.args).toEqual({ format: 'markdown', targetDir: '/backups' })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(await discoverHosts()).toEqual([])
    expect(warn.mock.calls[0]![0]).toBe('Host discovery failed:')
  })

  it('discovered hosts are checked one by one', async () => {
    const { parseDiscoveredHosts } = await import('~/lib/desktopCommands')
    expect(parseDiscoveredHosts([
      { name: 'Hall', fullName: 'Hall._vantry._tcp.local.', ips: ['10.0.0.5', 'x'], port: 3883, wsPort: 8080, version: '1.7.1' },
      { name: 'No port', ips: ['10.0.0.6'] },
      { name: 'No address', ips: [], port: 1 },
      { name: 'Only IPv6', ips: ['fe80::1', 7, ''], port: 3883 },
      'junk',
    ])).toEqual([
      { name: 'Hall', fullName: 'Hall._vantry._tcp.local.', ips: ['10.0.0.5', 'x'], port: 3883, wsPort: 8080, version: '1.7.1' },
      { name: 'Only IPv6', fullName: '', ips: ['fe80::1'], port: 3883, wsPort: null, version: '' },
    ])
  })
})
