import { isId } from './ids'

export interface NetworkFacts {
  kind: 'wifi' | 'lan'
  ssid: string | null
}

/** The host's session facts as this page keeps them, every field checked on arrival. */
export interface Session {
  wsUrl: string
  wsPort: number
  httpPort: number
  persistenceDegraded: boolean
  network: NetworkFacts | null
  localIps: string[]
  officeId: string
  officeName: string
  officeShade: string | null
  officeCabinet: string | null
  /** The host name the host announces over mDNS, e.g. "vantry-abc123.local", or null. */
  mdnsName: string | null
}

/** The record of an office held by another process on this computer (desktop only). */
export interface OfficeHeldElsewhere {
  path: string
  officeName: string
  pid: number | null
  holderKind: string | null
  holderVersion: string | null
  appVersion: string | null
  httpPort: number | null
  url: string | null
}

const isPort = (v: unknown): v is number => Number.isInteger(v) && (v as number) >= 1 && (v as number) <= 65535
const text = (v: unknown, max = 200): string => (typeof v === 'string' ? v.slice(0, max) : '')
const optText = (v: unknown, max = 200): string | null => (typeof v === 'string' ? v.slice(0, max) : null)
// No leading zeros: an address parser would read "010" as octal and go elsewhere.
const IPV4 = /^(0|[1-9]\d{0,2})\.(0|[1-9]\d{0,2})\.(0|[1-9]\d{0,2})\.(0|[1-9]\d{0,2})$/

// One lower-case DNS label under .local: the name goes into an address shown and copied.
const MDNS_NAME = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.local$/

export function isIpv4(v: unknown): v is string {
  const m = typeof v === 'string' ? IPV4.exec(v) : null
  return !!m && m.slice(1).every((p) => Number(p) <= 255)
}

/** Only ws:// or wss:// addresses without credentials, query or fragment name the board server. */
export function safeWsUrl(v: unknown): string {
  if (typeof v !== 'string' || v.length > 300) return ''
  let url: URL
  try {
    url = new URL(v)
  } catch {
    return ''
  }
  if ((url.protocol !== 'ws:' && url.protocol !== 'wss:') || url.username || url.password || url.search || url.hash) return ''
  return v
}

/** http(s) address of a holder, else null. */
export function safeHttpUrl(v: unknown): string | null {
  if (typeof v !== 'string' || v.length > 2000) return null
  try {
    const url = new URL(v)
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null
  } catch {
    return null
  }
}

export function makeSessionSafe(raw: unknown): Session | null {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null
  const r = raw as Record<string, unknown>
  let network: NetworkFacts | null = null
  if (r.network && typeof r.network === 'object') {
    const n = r.network as Record<string, unknown>
    if (n.kind === 'wifi' || n.kind === 'lan') network = { kind: n.kind, ssid: optText(n.ssid, 64) }
  }
  return {
    wsUrl: safeWsUrl(r.wsUrl),
    wsPort: isPort(r.wsPort) ? r.wsPort : 0,
    httpPort: isPort(r.httpPort) ? r.httpPort : 0,
    persistenceDegraded: r.persistenceDegraded === true,
    network,
    localIps: Array.isArray(r.localIps) ? r.localIps.filter(isIpv4).slice(0, 64) : [],
    // An id that is not one of the host's ids is read as none: it would end up in keys and room paths.
    officeId: isId(r.officeId) ? r.officeId : '',
    officeName: text(r.officeName),
    officeShade: optText(r.officeShade, 40),
    officeCabinet: optText(r.officeCabinet, 40),
    mdnsName: typeof r.mdnsName === 'string' && MDNS_NAME.test(r.mdnsName) ? r.mdnsName : null,
  }
}

export function makeHeldElsewhereSafe(raw: unknown): OfficeHeldElsewhere | null {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null
  const r = raw as Record<string, unknown>
  return {
    path: text(r.path, 4096),
    officeName: text(r.officeName),
    pid: Number.isInteger(r.pid) && (r.pid as number) >= 0 ? (r.pid as number) : null,
    holderKind: optText(r.holderKind, 40),
    holderVersion: optText(r.holderVersion, 40),
    appVersion: optText(r.appVersion, 40),
    httpPort: isPort(r.httpPort) ? r.httpPort : null,
    url: safeHttpUrl(r.url),
  }
}

export interface PageLocation {
  protocol: string
  hostname: string
}

export class HostNotReadyError extends Error {
  constructor() {
    super('Host HTTP server not ready')
    this.name = 'HostNotReadyError'
  }
}

/** Browser: this page's host name on the session's port. Desktop: 127.0.0.1 on that port. */
export function httpBaseFor(session: Session | null, desktop: boolean, location?: PageLocation): string {
  if (!session || !isPort(session.httpPort)) throw new HostNotReadyError()
  if (desktop || !location) return `http://127.0.0.1:${session.httpPort}`
  const protocol = location.protocol === 'https:' ? 'https:' : 'http:'
  return `${protocol}//${location.hostname}:${session.httpPort}`
}

/** The board server's address without trailing slashes, or "" when the session has none. */
export function wsServerUrl(session: Session | null): string {
  return session ? session.wsUrl.replace(/\/+$/, '') : ''
}
