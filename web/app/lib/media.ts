import { isId } from './ids'

export const MEDIA_KINDS = ['images', 'videos', 'files'] as const
export type MediaKind = (typeof MEDIA_KINDS)[number]

export function isMediaKind(v: unknown): v is MediaKind {
  return v === 'images' || v === 'videos' || v === 'files'
}

/** decodeURIComponent that gives the raw text back instead of failing on a bad escape. */
export function safeDecode(text: string): string {
  try {
    return decodeURIComponent(text)
  } catch {
    return text
  }
}

export function boardMediaPath(folderId: string, kind: MediaKind, mediaId: string): string {
  return `/media/folders/${encodeURIComponent(folderId)}/${encodeURIComponent(kind)}/${encodeURIComponent(mediaId)}`
}

export function indexMediaPath(kind: MediaKind, mediaId: string): string {
  return `/media/index/${encodeURIComponent(kind)}/${encodeURIComponent(mediaId)}`
}

function splitSuffix(ref: string): [string, string] {
  const i = ref.search(/[?#]/)
  return i < 0 ? [ref, ''] : [ref.slice(0, i), ref.slice(i)]
}

export interface BoardMediaRef {
  folderId: string
  kind: MediaKind
  mediaId: string
  /** The query or fragment behind the path, carried along. */
  suffix: string
}

/** A reference counts as board media only with exactly its six components and valid ids. */
export function parseBoardMediaPath(ref: unknown): BoardMediaRef | null {
  if (typeof ref !== 'string') return null
  const [path, suffix] = splitSuffix(ref)
  const parts = path.split('/')
  if (parts.length !== 6 || parts[0] !== '' || parts[1] !== 'media' || parts[2] !== 'folders') return null
  const [folderId, kind, mediaId] = parts.slice(3).map(safeDecode) as [string, string, string]
  if (!isId(folderId) || !isMediaKind(kind) || !isId(mediaId)) return null
  return { folderId, kind, mediaId, suffix }
}

/** Only media of this host, "data:" and "blob:" addresses are shown. */
export function isShowableMedia(ref: unknown): ref is string {
  return typeof ref === 'string' && (ref.startsWith('/media/') || ref.startsWith('data:image/') || ref.startsWith('blob:'))
}

// A browser reads "%2e%2e" as "..", so segments are judged decoded.
function plainSegment(segment: string): boolean {
  let decoded: string
  try {
    decoded = decodeURIComponent(segment)
  } catch {
    return false
  }
  return decoded !== '.' && decoded !== '..' && !decoded.includes('/') && !decoded.includes('\\')
}

/** The address to show a media reference at, or "" when it shows nothing. */
export function mediaDisplayUrl(ref: unknown, opts: { desktop: boolean; httpBase?: string }): string {
  if (typeof ref !== 'string' || !ref) return ''
  if (ref.startsWith('data:') || ref.startsWith('blob:')) return isShowableMedia(ref) ? ref : ''
  const [path, suffix] = splitSuffix(ref)
  if (!path.startsWith('/media/') || path.includes('\\') || !path.split('/').every(plainSegment)) return ''
  let shown = ref
  if (path.startsWith('/media/index/')) {
    const hashAt = suffix.indexOf('#')
    const query = hashAt < 0 ? suffix : suffix.slice(0, hashAt)
    const hash = hashAt < 0 ? '' : suffix.slice(hashAt)
    shown = `${path}${query ? `${query}&v=2` : '?v=2'}${hash}`
  }
  return opts.desktop ? `${opts.httpBase ?? ''}${shown}` : shown
}

/** A document's download link: its reference with original=1 and the file name when known. */
export function documentLink(ref: string, fileName?: string): string {
  const [path, suffix] = splitSuffix(ref)
  const hashAt = suffix.indexOf('#')
  const query = hashAt < 0 ? suffix : suffix.slice(0, hashAt)
  const hash = hashAt < 0 ? '' : suffix.slice(hashAt)
  const params = [`original=1`]
  if (fileName) params.push(`name=${encodeURIComponent(fileName)}`)
  const joined = query ? `${query}&${params.join('&')}` : `?${params.join('&')}`
  return `${path}${joined}${hash}`
}

/** The file name of a media path: its last segment before any "?", percent-decoded. */
export function mediaFileName(path: string): string {
  const [p] = splitSuffix(path)
  return safeDecode(p.slice(p.lastIndexOf('/') + 1))
}

/** http(s) addresses, or a media path of this host, are the only links ever opened. */
export function isOpenableUrl(url: unknown): url is string {
  if (typeof url !== 'string') return false
  if (url.startsWith('/media/')) return !url.includes('\\') && splitSuffix(url)[0].split('/').every(plainSegment)
  try {
    const u = new URL(url)
    return u.protocol === 'http:' || u.protocol === 'https:'
  } catch {
    return false
  }
}

export type PickKind = 'image' | 'video' | 'document'

export const PICK_DIALOGS: Record<PickKind, { title: string; filterName: string; extensions: string[] }> = {
  image: { title: 'Select Image', filterName: 'Image Files', extensions: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg'] },
  video: { title: 'Select Video', filterName: 'Video Files', extensions: ['mp4', 'webm', 'ogg', 'mov', 'avi', 'mkv'] },
  document: {
    title: 'Select Document',
    filterName: 'Documents',
    extensions: ['pdf', 'txt', 'md', 'rtf', 'csv', 'doc', 'docx', 'odt', 'xls', 'xlsx', 'ods', 'ppt', 'pptx', 'odp', 'zip'],
  },
}

export const PICK_ACCEPT: Record<PickKind, string> = { image: 'image/*', video: 'video/*', document: '' }

/** The kind of a picked file: by MIME type, else by extension, else a document. */
export function pickedFileKind(mime: string, fileName: string): PickKind {
  if (mime.startsWith('video/')) return 'video'
  if (mime.startsWith('image/')) return 'image'
  if (mime && mime !== 'application/octet-stream') return 'document'
  const dot = fileName.lastIndexOf('.')
  const ext = dot < 0 ? '' : fileName.slice(dot + 1).toLowerCase()
  if (PICK_DIALOGS.image.extensions.includes(ext)) return 'image'
  if (PICK_DIALOGS.video.extensions.includes(ext)) return 'video'
  return 'document'
}

export function lastPathComponent(path: string): string {
  const parts = path.split(/[\\/]/).filter(Boolean)
  return parts[parts.length - 1] ?? ''
}
