import { errorText } from './errors'
import { fetchWithTimeout, JSON_TIMEOUT_MS } from './http'
import { setOfficeScope } from './officeScope'
import { makeHeldElsewhereSafe, makeSessionSafe, type OfficeHeldElsewhere, type Session } from './session'

// Reading the host's session facts, noting the office they name, and the health check.

export const DESKTOP_ATTEMPTS = 60
export const DESKTOP_WAIT_MS = 250
export const BROWSER_ATTEMPTS = 20
export const BROWSER_WAIT_MS = 150
export const HEALTH_TIMEOUT_MS = 3_000
export const SERVED_ELSEWHERE = 'This office is open in another Vantry on this computer.'
export const MEDIA_CACHE = 'vantry-media'

export type SessionStatus = 'idle' | 'loading' | 'ready' | 'error'

export interface HostSessionState {
  status: SessionStatus
  error: string | null
  session: Session | null
  officeClosed: boolean
  servedHere: OfficeHeldElsewhere | null
}

export function initialHostSessionState(): HostSessionState {
  return { status: 'idle', error: null, session: null, officeClosed: false, servedHere: null }
}

export class ServedElsewhereError extends Error {
  constructor(readonly status: OfficeHeldElsewhere) {
    super(SERVED_ELSEWHERE)
    this.name = 'ServedElsewhereError'
  }
}

export interface HostSessionDeps {
  desktop: boolean
  /** Desktop commands (bridge.invoke). */
  invoke: (command: 'get_host_session' | 'office_status') => Promise<unknown>
  /** GET /api/session on the page's own origin with a time limit; the reply's JSON. */
  fetchSession: (timeoutMs: number) => Promise<unknown>
  sleep: (ms: number) => Promise<void>
  /** Drops the service worker's media cache; failures are ignored by the caller. */
  dropMediaCache: () => Promise<unknown>
}

/** GET /api/session on this page's origin: "The host answered with an error (…)." outside 2xx. */
export function browserSessionFetcher(fetchImpl?: (u: string, i?: RequestInit) => Promise<Response>) {
  return async (timeoutMs: number): Promise<unknown> => {
    const call = await fetchWithTimeout('/api/session', { headers: { Accept: 'application/json' }, cache: 'no-store' }, timeoutMs, fetchImpl)
    try {
      if (call.response.status < 200 || call.response.status > 299) {
        throw new Error(`The host answered with an error (${call.response.status}).`)
      }
      return JSON.parse(await call.text())
    } finally {
      call.done()
    }
  }
}

export function dropMediaCache(): Promise<unknown> {
  const caches = (globalThis as { caches?: CacheStorage }).caches
  return caches ? caches.delete(MEDIA_CACHE) : Promise.resolve(false)
}

export const realSleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms))

export class HostSessionCore {
  private pendingLoad: Promise<Session> | null = null

  constructor(
    readonly state: HostSessionState,
    private readonly deps: HostSessionDeps,
  ) {}

  get isReady(): boolean {
    return this.state.status === 'ready' && this.state.session !== null
  }

  /** Notes the office a reply names; false when it is another office than this page's. */
  noteOffice(reply: Session): boolean {
    const id = reply.officeId || null
    const current = this.state.session
    if (current && id && current.officeId !== id) {
      this.state.officeClosed = true
      this.deps.dropMediaCache().catch(() => {})
      return false
    }
    // an empty id leaves the scope as it is, so nothing of one office is read under another's keys
    if (id) {
      const changed = setOfficeScope(id)
      if (changed && current?.officeId) this.deps.dropMediaCache().catch(() => {})
    }
    return true
  }

  private async readOnce(healthCheck: boolean): Promise<Session> {
    if (this.deps.desktop) {
      let raw: unknown
      try {
        raw = await this.deps.invoke('get_host_session')
      } catch (err) {
        let status: unknown = null
        try {
          status = await this.deps.invoke('office_status')
        } catch {
          status = null
        }
        if (status && typeof status === 'object' && (status as { state?: unknown }).state === 'servedHere') {
          const held = makeHeldElsewhereSafe(status)
          if (held) throw new ServedElsewhereError(held)
        }
        throw err
      }
      const session = makeSessionSafe(raw)
      if (!session) throw new Error('The host has not started yet.')
      return session
    }
    const session = makeSessionSafe(await this.deps.fetchSession(healthCheck ? HEALTH_TIMEOUT_MS : JSON_TIMEOUT_MS))
    if (!session) throw new Error('The host did not answer.')
    return session
  }

  /** Reads the session with retries; concurrent calls share one attempt. */
  load(): Promise<Session> {
    if (!this.pendingLoad) {
      this.pendingLoad = this.runLoad().finally(() => {
        this.pendingLoad = null
      })
    }
    return this.pendingLoad
  }

  private async runLoad(): Promise<Session> {
    const s = this.state
    s.status = 'loading'
    s.error = null
    const attempts = this.deps.desktop ? DESKTOP_ATTEMPTS : BROWSER_ATTEMPTS
    const wait = this.deps.desktop ? DESKTOP_WAIT_MS : BROWSER_WAIT_MS
    let last: unknown = null
    for (let i = 0; i < attempts; i++) {
      try {
        const session = await this.readOnce(false)
        // a reply of another office closes the page; the facts it started with stay as they were
        if (this.noteOffice(session) || !s.session) {
          // a reply without an office id does not make this page's office unknown
          if (!session.officeId && s.session?.officeId) session.officeId = s.session.officeId
          s.session = session
        }
        s.status = 'ready'
        return s.session
      } catch (err) {
        last = err
        if (err instanceof ServedElsewhereError) break
        await this.deps.sleep(wait)
      }
    }
    const fallback = this.deps.desktop ? 'The host has not started yet.' : 'The host did not answer.'
    const text = errorText(last, fallback)
    if (last instanceof ServedElsewhereError) s.servedHere = last.status
    s.status = 'error'
    s.error = text || 'The host did not answer.'
    throw last instanceof Error ? last : new Error(text)
  }

  /** One read without retries; true when the host counts as healthy. */
  async refreshHealth(): Promise<boolean> {
    return (await this.checkHealth()).healthy
  }

  /**
   * The health check, also saying whether its read gave this page its first session. A page that
   * started while the host was away (its shell served from the worker's cache) has no session: the
   * check keeps reading it, so the page is told it is cut off and picks the session up once the
   * host is back.
   */
  async checkHealth(): Promise<{ healthy: boolean; sessionArrived: boolean }> {
    let reply: Session
    try {
      reply = await this.readOnce(true)
    } catch {
      return { healthy: this.deps.desktop, sessionArrived: false }
    }
    if (!this.state.session) {
      this.noteOffice(reply)
      const s = this.state
      s.session = reply
      s.status = 'ready'
      s.error = null
      return { healthy: true, sessionArrived: true }
    }
    if (this.noteOffice(reply) && this.state.session) {
      const s = this.state.session
      s.persistenceDegraded = reply.persistenceDegraded
      if (reply.officeName) s.officeName = reply.officeName
      s.officeShade = reply.officeShade
      s.officeCabinet = reply.officeCabinet
    }
    return { healthy: true, sessionArrived: false }
  }
}

