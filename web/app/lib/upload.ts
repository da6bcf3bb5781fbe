import { errorText } from './errors'
import { isId } from './ids'
import { boardMediaPath, indexMediaPath, isMediaKind, type MediaKind } from './media'

export const UPLOAD_TIMEOUT_MS = 120_000
export const NO_ANSWER = 'The host did not answer'
export const TOO_SLOW = 'The host took too long to answer'
export const NOT_TAKEN = 'The host did not take the file.'

export interface MediaEntry {
  id: string
  kind: MediaKind
  fileName: string
  mime: string
  size: number
}

export type MediaResult =
  | { success: true; filePath: string; fileName: string; mime: string; size: number; mediaId: string; kind: MediaKind }
  | { success: false; error: string }

/** The text of a refused upload: 413 and 507 have their own, whatever the body says. */
export function uploadStatusText(status: number): string {
  if (status === 413) return 'File is too large (max 100 MB)'
  if (status === 507) return 'The host refused the upload. Its disk is nearly full.'
  return `The host refused the upload (${status})`
}

export function parseMediaEntry(raw: unknown): MediaEntry | null {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null
  const r = raw as Record<string, unknown>
  if (!isId(r.id) || !isMediaKind(r.kind)) return null
  return {
    id: r.id,
    kind: r.kind,
    fileName: typeof r.fileName === 'string' ? r.fileName.slice(0, 255) : '',
    mime: typeof r.mime === 'string' ? r.mime.slice(0, 255) : '',
    size: typeof r.size === 'number' && Number.isFinite(r.size) && r.size >= 0 ? r.size : 0,
  }
}

/** Where the media goes: a case file's board (folder id) or the index (null). */
export type MediaTarget = { folderId: string } | null

export function mediaResult(entry: unknown, target: MediaTarget): MediaResult {
  const e = parseMediaEntry(entry)
  if (!e) return { success: false, error: NOT_TAKEN }
  const filePath = target ? boardMediaPath(target.folderId, e.kind, e.id) : indexMediaPath(e.kind, e.id)
  return { success: true, filePath, fileName: e.fileName, mime: e.mime, size: e.size, mediaId: e.id, kind: e.kind }
}

export function failedMedia(error: unknown): MediaResult {
  return { success: false, error: errorText(error, NOT_TAKEN) }
}

export function uploadUrl(httpBase: string, target: MediaTarget): string {
  return target ? `${httpBase}/api/folders/${encodeURIComponent(target.folderId)}/media` : `${httpBase}/api/index/media`
}

/** The part of XMLHttpRequest an upload uses, so it can run against a double. */
export interface UploadRequest {
  open(method: string, url: string): void
  send(body: FormData): void
  abort(): void
  timeout: number
  status: number
  responseText: string
  upload: { onprogress: ((e: { loaded: number; total: number; lengthComputable: boolean }) => void) | null }
  onload: (() => void) | null
  onerror: (() => void) | null
  ontimeout: (() => void) | null
  onabort: (() => void) | null
}

export interface UploadOptions {
  url: string
  file: Blob
  fileName: string
  target: MediaTarget
  onProgress?: (fraction: number) => void
  makeRequest?: () => UploadRequest
}

/** Uploads one file as the multipart part "file"; never throws. */
export function uploadFile(opts: UploadOptions): Promise<MediaResult> {
  return new Promise((resolve) => {
    let xhr: UploadRequest
    try {
      xhr = opts.makeRequest ? opts.makeRequest() : (new XMLHttpRequest() as unknown as UploadRequest)
    } catch (err) {
      resolve(failedMedia(err))
      return
    }
    const form = new FormData()
    form.append('file', opts.file, opts.fileName)
    xhr.open('POST', opts.url)
    xhr.timeout = UPLOAD_TIMEOUT_MS
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable && e.total > 0) opts.onProgress?.(Math.min(1, e.loaded / e.total))
    }
    xhr.onload = () => {
      if (xhr.status < 200 || xhr.status > 299) {
        resolve({ success: false, error: uploadStatusText(xhr.status) })
        return
      }
      let body: unknown = null
      try {
        body = JSON.parse(xhr.responseText)
      } catch {
        body = null
      }
      resolve(mediaResult(body, opts.target))
    }
    xhr.onerror = () => resolve({ success: false, error: NO_ANSWER })
    xhr.onabort = () => resolve({ success: false, error: NO_ANSWER })
    xhr.ontimeout = () => resolve({ success: false, error: TOO_SLOW })
    try {
      xhr.send(form)
    } catch (err) {
      resolve(failedMedia(err))
    }
  })
}
