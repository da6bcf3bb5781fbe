// The text a failure shows: its own words when it has any, else the caller's sentence.

const nonBlank = (v: unknown): v is string => typeof v === 'string' && v.trim() !== ''

export function errorText(error: unknown, fallback: string): string {
  if (nonBlank(error)) return error
  if (error instanceof Error) return nonBlank(error.message) ? error.message : fallback
  if (error && typeof error === 'object') {
    const e = error as { message?: unknown; error?: unknown }
    if (nonBlank(e.message)) return e.message
    if (nonBlank(e.error)) return e.error
  }
  return fallback
}

/** "[GET] "http://h:3883/api/folders": 500 Internal Server Error" and the cause, when there is one. */
export function httpErrorMessage(
  method: string,
  url: string,
  status: number | null,
  statusText = '',
  cause?: string,
): string {
  const reply = status === null ? '<no response>' : `${status} ${statusText}`.trimEnd()
  const tail = cause && cause.trim() ? ` ${cause.trim()}` : ''
  return `[${method.toUpperCase()}] ${JSON.stringify(url)}: ${reply}${tail}`
}

export class HttpError extends Error {
  readonly status: number | null
  readonly method: string
  readonly url: string
  constructor(method: string, url: string, status: number | null, statusText = '', cause?: string) {
    super(httpErrorMessage(method, url, status, statusText, cause))
    this.name = 'HttpError'
    this.status = status
    this.method = method
    this.url = url
  }
}
