import { HttpError } from './errors'

export const JSON_TIMEOUT_MS = 10_000
export const SEEDED_TIMEOUT_MS = 120_000

export type FetchLike = (input: string, init?: RequestInit) => Promise<Response>

export interface RequestOptions {
  body?: unknown
  form?: FormData
  timeoutMs?: number
  /** Reply body is not read (DELETE). */
  ignoreReply?: boolean
  fetchImpl?: FetchLike
}

function defaultFetch(): FetchLike {
  return (input, init) => globalThis.fetch(input, init)
}

/** Runs fetch with a deadline; the timer also covers reading the body. */
export async function fetchWithTimeout(
  url: string,
  init: RequestInit,
  timeoutMs: number,
  fetchImpl: FetchLike = defaultFetch(),
): Promise<{ response: Response; text: () => Promise<string>; done: () => void }> {
  const controller = new AbortController()
  let timedOut = false
  const timer = setTimeout(() => {
    timedOut = true
    controller.abort()
  }, timeoutMs)
  const done = () => clearTimeout(timer)
  try {
    const response = await fetchImpl(url, { ...init, signal: controller.signal })
    return { response, text: () => response.text(), done }
  } catch (err) {
    done()
    if (timedOut) throw new TimeoutError(timeoutMs)
    throw err
  }
}

export class TimeoutError extends Error {
  constructor(ms: number) {
    super(`timed out after ${ms} ms`)
    this.name = 'TimeoutError'
  }
}

function causeOf(err: unknown): string {
  if (err instanceof Error) return err.message
  return typeof err === 'string' ? err : ''
}

/** One JSON call to the host. Any status outside 2xx, timeout or network failure is an HttpError. */
export async function requestJson<T = unknown>(method: string, url: string, opts: RequestOptions = {}): Promise<T> {
  const init: RequestInit = { method, headers: { Accept: 'application/json' } }
  if (opts.form) {
    init.body = opts.form
  } else if (opts.body !== undefined) {
    init.body = JSON.stringify(opts.body)
    init.headers = { ...init.headers, 'Content-Type': 'application/json' }
  }
  let call
  try {
    call = await fetchWithTimeout(url, init, opts.timeoutMs ?? JSON_TIMEOUT_MS, opts.fetchImpl)
  } catch (err) {
    throw new HttpError(method, url, null, '', causeOf(err))
  }
  const { response } = call
  try {
    if (response.status < 200 || response.status > 299) {
      throw new HttpError(method, url, response.status, response.statusText)
    }
    if (opts.ignoreReply) return undefined as T
    let text: string
    try {
      text = await call.text()
    } catch (err) {
      throw new HttpError(method, url, response.status, response.statusText, causeOf(err))
    }
    try {
      return JSON.parse(text) as T
    } catch {
      throw new HttpError(method, url, response.status, response.statusText, 'The reply is not JSON.')
    }
  } finally {
    call.done()
  }
}
