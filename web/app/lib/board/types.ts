// Shapes of the board document's records as the page reads them.

export const KIND_NAMES = [
  'text',
  'label',
  'image',
  'video',
  'folder',
  'pinMap',
  'document',
  'poll',
  'todo',
  'signup',
  'event',
  'folderLink',
  'contactCard',
] as const
export type KindName = (typeof KIND_NAMES)[number]

export function isKindName(v: unknown): v is KindName {
  return typeof v === 'string' && (KIND_NAMES as readonly string[]).includes(v)
}

/** The keys every object record has, as read (times handed out as dates). */
export interface BoardObjectBase {
  id: string
  type: KindName
  x: number
  y: number
  width: number
  height: number
  content: string
  rotation: number
  scaleX: number
  scaleY: number
  zIndex: number
  createdAt: Date
  updatedAt: Date
}

/** An object as read: the common keys plus whatever fields its kind declares. */
export type BoardObject = BoardObjectBase & Record<string, unknown>

export const CONNECTION_STYLES = ['red', 'twine', 'chalk', 'dashed'] as const
export type ConnectionStyle = (typeof CONNECTION_STYLES)[number]

export interface Connection {
  id: string
  sourceObjectId: string
  sourcePinId: string
  targetObjectId: string
  targetPinId: string
  style: ConnectionStyle
  createdAt: Date
  updatedAt: Date
}

/** One key of a record and what to store there (null marks a removed entry). */
export interface Write {
  key: string
  value: unknown
}

/** A stored record's keys and values, as the codecs see them. */
export type RawRecord = ReadonlyMap<string, unknown>
