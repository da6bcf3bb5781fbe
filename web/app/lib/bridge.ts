/**
 * The one way this front-end talks to the desktop shell. Nothing else touches the shell's globals.
 *
 * Contract (version 1), implemented by the desktop program:
 *
 * Detection. Before any script of a page runs, the shell injects a user script (main frame, at
 * document start) that defines `window.__VANTRY_DESKTOP__ = { contract: 1 }`. Its presence means
 * "desktop"; a browser never has it.
 *
 * Requests. The shell registers a script-message handler named "vantry" with reply, so that
 * `window.webkit.messageHandlers.vantry.postMessage(request)` returns a promise of the reply.
 * A request is one JSON object with a string `op`:
 *   { op: "invoke", command: <name>, args: { ...named arguments } }
 *       <name> is one of the 18 desktop commands: get_host_session, office_status, list_offices,
 *       switch_office, open_office_at, inspect_office_location, create_office, rename_office,
 *       set_office_shade, set_office_cabinet, forget_office, check_for_update, discover_hosts,
 *       backup_all_folders, import_media, import_index_media, save_media_copy, save_manual_pdf.
 *       value: the command's JSON result.
 *   { op: "open_url", url: <http(s) address> }              value: null (opens the system browser)
 *   { op: "app_version" }                                    value: the app's version text
 *   { op: "window", action: "is_fullscreen" | "is_maximized" }              value: boolean
 *   { op: "window", action: "minimize" | "toggle_maximize" | "close" | "start_drag" }  value: null
 *       ("start_drag" is sent on a primary-button press in the drag strip; the shell begins a
 *       window move at the pointer.)
 *   { op: "dialog", action: "pick_directory", title }                          value: path | null
 *   { op: "dialog", action: "pick_file", title, filters: [{ name, extensions: [ "png", ... ] }] }
 *   { op: "dialog", action: "save_file", title, defaultPath, filters }         value: path | null
 *       A cancelled dialog answers null. A path may be a plain path or a "file://" address; a
 *       list is accepted and its first entry taken.
 * Replies. Every reply is one object, never a rejected promise (a JS value, e.g. made with
 * jsc_value_new_from_json; a JSON text of the same object is accepted too):
 *   { ok: true, value: <JSON value> }   or   { ok: false, error: <text shown to the user as is> }
 * A reply of any other shape fails with "The desktop app gave an answer this page cannot read.".
 * The shell answers only messages from the main frame of its own asset origin.
 *
 * Events. The shell delivers an event by evaluating, in the main frame:
 *   window.dispatchEvent(new CustomEvent("vantry-desktop-event",
 *     { detail: { name: "vantry://office-requested", payload: <JSON value> } }))
 * Event names: "vantry://office-requested" (payload: the directory path, a string),
 * "vantry://office-served-here" (payload: the OfficeHeldElsewhere object),
 * "vantry://office-opened" (payload: { id, name, path }).
 *
 * Window resizes reach the page as the DOM "resize" event, since the webview fills the window.
 * Outside the desktop every operation fails with NotInDesktopError ("Not in the desktop app.").
 */

export const BRIDGE_CONTRACT = 1
export const DESKTOP_EVENT = 'vantry-desktop-event'

export type DesktopCommand =
  | 'get_host_session'
  | 'office_status'
  | 'list_offices'
  | 'switch_office'
  | 'open_office_at'
  | 'inspect_office_location'
  | 'create_office'
  | 'rename_office'
  | 'set_office_shade'
  | 'set_office_cabinet'
  | 'forget_office'
  | 'check_for_update'
  | 'discover_hosts'
  | 'backup_all_folders'
  | 'import_media'
  | 'import_index_media'
  | 'save_media_copy'
  | 'save_manual_pdf'

export type DesktopEvent = 'vantry://office-requested' | 'vantry://office-served-here' | 'vantry://office-opened'

export interface DialogFilter {
  name: string
  extensions: string[]
}

export type Platform = 'macos' | 'windows' | 'linux'

interface ShellGlobals {
  __VANTRY_DESKTOP__?: { contract?: number }
  webkit?: { messageHandlers?: { vantry?: { postMessage(message: unknown): Promise<unknown> } } }
  navigator?: { userAgent?: string }
  addEventListener?: (type: string, fn: (e: Event) => void) => void
  removeEventListener?: (type: string, fn: (e: Event) => void) => void
}

const g = () => globalThis as unknown as ShellGlobals

export class NotInDesktopError extends Error {
  constructor() {
    super('Not in the desktop app.')
    this.name = 'NotInDesktopError'
  }
}

/** A failure the desktop app reported; its message is the app's own text. */
export class DesktopError extends Error {
  constructor(message: string) {
    super(message)
    this.name = 'DesktopError'
  }
}

export const UNREADABLE_REPLY = 'The desktop app gave an answer this page cannot read.'

export function isDesktop(): boolean {
  const marker = g().__VANTRY_DESKTOP__
  return !!marker && typeof marker === 'object'
}

export function platformFromUserAgent(userAgent: string): Platform {
  if (userAgent.includes('Mac OS X')) return 'macos'
  if (userAgent.includes('Windows')) return 'windows'
  return 'linux'
}

/** The desktop's platform, or null in a browser. */
export function desktopPlatform(): Platform | null {
  return isDesktop() ? platformFromUserAgent(g().navigator?.userAgent ?? '') : null
}

async function request(message: Record<string, unknown>): Promise<unknown> {
  const handler = isDesktop() ? g().webkit?.messageHandlers?.vantry : undefined
  if (!handler) throw new NotInDesktopError()
  let reply: unknown
  try {
    reply = await handler.postMessage(message)
  } catch (err) {
    // A shell that rejects anyway: its text is still the app's own.
    throw new DesktopError(typeof err === 'string' && err ? err : err instanceof Error && err.message ? err.message : UNREADABLE_REPLY)
  }
  if (typeof reply === 'string') {
    try {
      reply = JSON.parse(reply)
    } catch {
      throw new DesktopError(UNREADABLE_REPLY)
    }
  }
  if (reply && typeof reply === 'object' && !Array.isArray(reply)) {
    const r = reply as { ok?: unknown; value?: unknown; error?: unknown }
    if (r.ok === true) return r.value ?? null
    if (r.ok === false) throw new DesktopError(typeof r.error === 'string' && r.error.trim() ? r.error : UNREADABLE_REPLY)
  }
  throw new DesktopError(UNREADABLE_REPLY)
}

/** Invokes a desktop command with its named arguments; fails with the command's error text. */
export function invoke<T = unknown>(command: DesktopCommand, args: Record<string, unknown> = {}): Promise<T> {
  return request({ op: 'invoke', command, args }) as Promise<T>
}

/** Subscribes to a desktop event; gives the unsubscribe function (a no-op outside the desktop). */
export function listen<T = unknown>(name: DesktopEvent, handler: (payload: T) => void): () => void {
  const target = g()
  if (!isDesktop() || typeof target.addEventListener !== 'function') return () => {}
  const fn = (e: Event) => {
    const detail = (e as CustomEvent).detail as { name?: unknown; payload?: unknown } | null
    if (detail && typeof detail === 'object' && detail.name === name) handler(detail.payload as T)
  }
  target.addEventListener(DESKTOP_EVENT, fn)
  return () => target.removeEventListener?.(DESKTOP_EVENT, fn)
}

export function isHttpUrl(url: unknown): url is string {
  if (typeof url !== 'string') return false
  try {
    const u = new URL(url)
    return u.protocol === 'http:' || u.protocol === 'https:'
  } catch {
    return false
  }
}

/** Opens an http(s) address in the system browser; other schemes are refused. */
export async function openUrl(url: string): Promise<void> {
  if (!isHttpUrl(url)) throw new DesktopError('Only web addresses can be opened.')
  await request({ op: 'open_url', url })
}

export async function appVersion(): Promise<string> {
  const v = await request({ op: 'app_version' })
  if (typeof v !== 'string') throw new DesktopError(UNREADABLE_REPLY)
  return v
}

async function windowAsk(action: 'is_fullscreen' | 'is_maximized'): Promise<boolean> {
  return (await request({ op: 'window', action })) === true
}

async function windowDo(action: 'minimize' | 'toggle_maximize' | 'close' | 'start_drag'): Promise<void> {
  await request({ op: 'window', action })
}

export const currentWindow = {
  isFullscreen: () => windowAsk('is_fullscreen'),
  isMaximized: () => windowAsk('is_maximized'),
  minimize: () => windowDo('minimize'),
  toggleMaximize: () => windowDo('toggle_maximize'),
  close: () => windowDo('close'),
  startDragging: () => windowDo('start_drag'),
  /** Calls back on every resize of the window; gives the unsubscribe function. */
  onResized(handler: () => void): () => void {
    const target = g()
    if (typeof target.addEventListener !== 'function') return () => {}
    target.addEventListener('resize', handler)
    return () => target.removeEventListener?.('resize', handler)
  },
}

/** A "file://" address as a plain percent-decoded path ("/C:/x" loses its leading slash). */
export function fileUrlToPath(value: string): string {
  if (!value.startsWith('file://')) return value
  let rest = value.slice('file://'.length)
  if (!rest.startsWith('/')) {
    const slash = rest.indexOf('/')
    rest = slash < 0 ? '/' : rest.slice(slash)
  }
  let path: string
  try {
    path = decodeURIComponent(rest)
  } catch {
    path = rest
  }
  return /^\/[A-Za-z]:/.test(path) ? path.slice(1) : path
}

function dialogPath(value: unknown): string | null {
  const first = Array.isArray(value) ? value[0] : value
  if (typeof first !== 'string' || !first) return null
  return fileUrlToPath(first)
}

export const dialogs = {
  async pickDirectory(title: string): Promise<string | null> {
    return dialogPath(await request({ op: 'dialog', action: 'pick_directory', title }))
  },
  async pickFile(title: string, filters: DialogFilter[]): Promise<string | null> {
    return dialogPath(await request({ op: 'dialog', action: 'pick_file', title, filters }))
  },
  async saveFile(title: string, defaultPath: string, filters: DialogFilter[] = []): Promise<string | null> {
    return dialogPath(await request({ op: 'dialog', action: 'save_file', title, defaultPath, filters }))
  },
}
