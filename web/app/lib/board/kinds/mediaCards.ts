import { isHexColor } from '../../colors'
import { documentLink, mediaDisplayUrl, parseBoardMediaPath, pickedFileKind, safeDecode } from '../../media'
import { choice, entryMap, entryOf, filePath, flag, isNumber, isPlainObject, isText, number, optionalText, text, type EntryMap, type FieldCodec, withEntry } from '../codecs'
import type { BoardObject } from '../types'

// Media cards: images ("image"), videos ("video"), pin maps ("pinMap") and documents
// ("document"). Each shows a file copied into the case file's media on the host and keeps its
// media path both in `content` and in `filePath`. A stored path is remote input: nothing is
// shown, opened or saved unless it parses as a board media path of this host.
//
// Model API:
// - Fields: `imageFields`, `videoFields`, `pinMapFields`, `documentFields` (read-only
//   `DOCUMENT_READ_ONLY`), `mediaFinish` (content takes filePath when empty).
// - Addresses: `cardMediaUrl(path, opts)` for pictures, posters and thumbnails ("" unless a board
//   media path); `documentAction(doc)` → {action "open"|"save", url} or null; `openLabel`.
// - Sizing: `isPictureKind`, `FRAME_INSETS`, `captionInside`, `pictureRatio`, `heightForWidth`, `widthForHeight`,
//   `resizePicture(card, start, move)`, `naturalSizePatch(card, w, h)` (null once recorded).
// - Pins: `readMapPin`, `sortedPins`, `PIN_COLORS`, `DEFAULT_PIN_COLOR`, `pinPlace(card, local)`,
//   `addPinPatch`, `recolorPinPatch` (removing a pin is the store's `deleteMapPin`, which takes
//   its threads along in one undo step).
// - Files: `droppedFileKind(mime, name)`, `documentPickRefusal(mime, name)`, `documentBadge`,
//   `documentSize`, `documentTitlePatch`, `documentHint`, `ActivationGate` (800 ms), the texts.

export const IMAGE_FRAMES = ['none', 'polaroid', 'evidence'] as const
export const VIDEO_FRAMES = ['screen', 'evidence'] as const
export type MediaFrame = (typeof IMAGE_FRAMES)[number] | (typeof VIDEO_FRAMES)[number]
export const PIN_PREFIX = 'pin:'
export const DEFAULT_PIN_COLOR = '#c8d4c0'
export const PIN_COLORS = [
  { name: 'Sage', color: '#c5d4be' },
  { name: 'Blush', color: '#dcc4c4' },
  { name: 'Cream', color: '#ddd8c8' },
  { name: 'Periwinkle', color: '#c4ccd8' },
] as const
export const MAP_INSET = 0.018
export const DOCUMENT_READ_ONLY = ['filePath', 'fileName', 'mime', 'size'] as const

export const TEXTS = {
  captionHint: 'Add a caption…',
  mapTitleHint: 'Name this map…',
  untitledMap: 'Untitled map',
  documentHint: 'What it is',
  placePins: 'Place pins',
  donePins: 'Done dropping pins',
  tieHere: 'Tie a thread here',
  open: 'Open',
  save: 'Save',
  saveCopy: 'Save a copy',
  notOpened: 'Not opened',
  notSaved: 'Not saved',
  imageForDocument: 'That file is an image. Place it with ADD IMAGE.',
  videoForDocument: 'That file is a video. Place it with ADD VIDEO.',
} as const
export const DOCUMENT_TITLE_MAX = 48
export const ACTIVATION_GAP_MS = 800
/** The board's grid and least card width (kept here too: the geometry module imports the registry). */
const GRID = 20
const MIN_WIDTH = 80

export interface MapPin {
  id: string
  x: number
  y: number
  color: string
  createdAt: number
}

const inUnit = (v: unknown): v is number => isNumber(v) && v >= 0 && v <= 1

/** A pin outside the map (x or y not within 0 to 1) is skipped; colours are only ever #rrggbb. */
export function readMapPin(id: string, v: unknown): MapPin | null {
  if (!isPlainObject(v) || !inUnit(v.x) || !inUnit(v.y)) return null
  return {
    id,
    x: v.x,
    y: v.y,
    color: isHexColor(v.color) ? v.color.toLowerCase() : DEFAULT_PIN_COLOR,
    createdAt: isNumber(v.createdAt) ? v.createdAt : 0,
  }
}

const pictureFields = (): Record<string, FieldCodec> => ({
  filePath: filePath(),
  originalWidth: number(0),
  originalHeight: number(0),
  aspectRatio: number(0),
})

export const imageFields: Record<string, FieldCodec> = {
  ...pictureFields(),
  frameStyle: choice(IMAGE_FRAMES, 'polaroid'),
  caption: optionalText(),
}

export const videoFields: Record<string, FieldCodec> = {
  ...pictureFields(),
  duration: number(0),
  thumbnailPath: optionalText(),
  isPlaying: flag(false),
  currentTime: number(0),
  volume: number(1),
  frameStyle: choice(VIDEO_FRAMES, 'screen'),
  caption: optionalText(),
}

export const pinMapFields: Record<string, FieldCodec> = {
  ...pictureFields(),
  heading: text(''),
  pins: entryMap(PIN_PREFIX, readMapPin) as FieldCodec,
}

const size: FieldCodec<number> = {
  ...number(0),
  read: (raw, key) => {
    const v = raw.get(key)
    return isNumber(v) ? Math.max(0, v) : 0
  },
}

export const documentFields: Record<string, FieldCodec> = {
  filePath: filePath(),
  fileName: text(''),
  mime: text(''),
  size: size as FieldCodec,
  heading: text(''),
}

/** A media card whose `content` is empty shows its `filePath` there. */
export function mediaFinish(object: BoardObject): BoardObject {
  return object.content === '' && isText(object.filePath) && object.filePath !== '' ? { ...object, content: object.filePath } : object
}

interface PictureBase extends BoardObject {
  filePath: string
  originalWidth: number
  originalHeight: number
  aspectRatio: number
}
export interface ImageCard extends PictureBase {
  type: 'image'
  frameStyle: (typeof IMAGE_FRAMES)[number]
  caption?: string
}
export interface VideoCard extends PictureBase {
  type: 'video'
  duration: number
  thumbnailPath?: string
  isPlaying: boolean
  currentTime: number
  volume: number
  frameStyle: (typeof VIDEO_FRAMES)[number]
  caption?: string
}
export interface PinMapCard extends PictureBase {
  type: 'pinMap'
  heading: string
  pins: EntryMap<MapPin>
}
export interface DocumentCard extends BoardObject {
  type: 'document'
  filePath: string
  fileName: string
  mime: string
  size: number
  heading: string
}
export type PictureCard = ImageCard | VideoCard | PinMapCard

/** The kinds whose card shows a picture and keeps its proportions. */
export const isPictureKind = (type: unknown): type is PictureCard['type'] => type === 'image' || type === 'video' || type === 'pinMap'

// --- addresses ------------------------------------------------------------------------------

/** The address a card's picture, poster or thumbnail is shown at; "" unless a board media path of this host. */
export function cardMediaUrl(path: unknown, opts: { desktop: boolean; httpBase?: string }): string {
  return parseBoardMediaPath(path) ? mediaDisplayUrl(path, opts) : ''
}

/** The path a media card refers to: its own `filePath`, else `content`. */
export const cardPath = (card: Pick<BoardObject, 'content'> & { filePath?: unknown }) =>
  isText(card.filePath) && card.filePath !== '' ? card.filePath : card.content

const extensionOf = (fileName: string) => {
  const dot = fileName.lastIndexOf('.')
  return dot < 0 ? '' : fileName.slice(dot + 1)
}

const OPENS_IN_TAB = ['pdf', 'txt', 'md', 'csv']

/** "Open" for PDF, text, Markdown and CSV files, "Save" for the others. */
export const opensInTab = (fileName: string) => OPENS_IN_TAB.includes(extensionOf(fileName).toLowerCase())

/**
 * What a document card offers: Open or Save at the address of its original file (the media path
 * with `original=1` and its file name); null, offering nothing, unless the stored path is a board
 * media path of this host. Opened pages get `noopener`.
 */
export function documentAction(doc: Pick<DocumentCard, 'filePath' | 'fileName' | 'content'>): { action: 'open' | 'save'; url: string } | null {
  const path = cardPath(doc)
  if (!parseBoardMediaPath(path)) return null
  return { action: opensInTab(doc.fileName) ? 'open' : 'save', url: documentLink(path, doc.fileName || undefined) }
}

export const openLabel = (action: 'open' | 'save') => (action === 'open' ? TEXTS.open : TEXTS.save)

/** "Not opened: {reason}" or "Not saved: {reason}". */
export const actionFailure = (action: 'open' | 'save', reason: string) => `${action === 'open' ? TEXTS.notOpened : TEXTS.notSaved}: ${reason}`

/** Ignores a second activation within 800 ms of the first. */
export class ActivationGate {
  private last = -Infinity
  constructor(private readonly gapMs = ACTIVATION_GAP_MS) {}
  /** True when this activation should run. */
  pass(now: number): boolean {
    if (now - this.last < this.gapMs) return false
    this.last = now
    return true
  }
}

// --- documents ------------------------------------------------------------------------------

const MIME_BADGES: Record<string, string> = {
  'application/pdf': 'PDF',
  'text/plain': 'TXT',
  'text/csv': 'CSV',
  'text/markdown': 'MD',
}

/** The type badge: the extension of 1 to 5 letters or digits in capitals, else one from the MIME type. */
export function documentBadge(fileName: string, mime: string): string {
  const ext = extensionOf(isText(fileName) ? fileName : '')
  if (/^[0-9A-Za-z]{1,5}$/.test(ext)) return ext.toUpperCase()
  const base = (isText(mime) ? mime : '').split(';')[0]!.trim().toLowerCase()
  return MIME_BADGES[base] ?? 'FILE'
}

/** "512 B", "1.5 KB", "10 MB": one decimal below 10 (".0" dropped), whole numbers above. */
export function documentSize(bytes: number): string {
  const n = isNumber(bytes) ? Math.max(0, bytes) : 0
  if (n < 1000) return `${Math.round(n)} B`
  const units = ['KB', 'MB', 'GB']
  let v = n / 1000
  let u = 0
  while (v >= 1000 && u < units.length - 1) {
    v /= 1000
    u += 1
  }
  const shown = v < 10 ? String(Math.round(v * 10) / 10).replace(/\.0$/, '') : String(Math.round(v))
  return `${shown} ${units[u]}`
}

/** The title field's hint: the file name, else "What it is". */
export const documentHint = (doc: Pick<DocumentCard, 'fileName'>) => doc.fileName || TEXTS.documentHint

export const documentTitlePatch = (typed: string) => ({ heading: typed.slice(0, DOCUMENT_TITLE_MAX).trim() })

/** The file name shown for a stored name: percent-decoded, or the raw text when an escape is bad. */
export const shownFileName = (name: unknown) => (isText(name) ? safeDecode(name) : '')

// --- files ----------------------------------------------------------------------------------

/** The card a dropped or pasted file makes: by MIME type, else by extension; never a pin map. */
export const droppedFileKind = (mime: string, fileName: string): 'image' | 'video' | 'document' => pickedFileKind(mime, fileName)

/** A picture or a video chosen for a document card is refused with the text that says where it goes. */
export function documentPickRefusal(mime: string, fileName: string): string | null {
  const kind = pickedFileKind(mime, fileName)
  return kind === 'image' ? TEXTS.imageForDocument : kind === 'video' ? TEXTS.videoForDocument : null
}

// --- frames and proportions -----------------------------------------------------------------

export interface Insets {
  top: number
  right: number
  bottom: number
  left: number
}

export const FRAME_INSETS: Record<MediaFrame, Insets> = {
  none: { top: 28, right: 8, bottom: 8, left: 8 },
  screen: { top: 28, right: 8, bottom: 8, left: 8 },
  evidence: { top: 30, right: 10, bottom: 10, left: 10 },
  polaroid: { top: 28, right: 8, bottom: 32, left: 8 },
}

/** Only a polaroid carries its caption inside its bottom band; the others show it below the card. */
export const captionInside = (frame: MediaFrame) => frame === 'polaroid'

type Sized = Pick<PictureCard, 'type' | 'width' | 'height' | 'originalWidth' | 'originalHeight'> & { frameStyle?: unknown }

const insetsOf = (card: Sized): Insets =>
  FRAME_INSETS[(card.frameStyle as MediaFrame) in FRAME_INSETS ? (card.frameStyle as MediaFrame) : card.type === 'video' ? 'screen' : 'polaroid']

/** The picture's ratio: its natural size when recorded, else its current inner area (at least 0.01). */
export function pictureRatio(card: Sized): number {
  if (card.originalWidth > 0 && card.originalHeight > 0) {
    const r = card.originalWidth / card.originalHeight
    if (Number.isFinite(r) && r > 0) return r
  }
  let w: number
  let h: number
  if (card.type === 'pinMap') {
    w = card.width - 2 * MAP_INSET * card.width
    h = card.height - 2 * MAP_INSET * card.width
  } else {
    const i = insetsOf(card)
    w = card.width - i.left - i.right
    h = card.height - i.top - i.bottom
  }
  return Math.max(0.01, w / Math.max(1, h))
}

export function heightForWidth(card: Sized, width: number): number {
  const r = pictureRatio(card)
  if (card.type === 'pinMap') return Math.round((width - 2 * MAP_INSET * width) / r + 2 * MAP_INSET * width)
  const i = insetsOf(card)
  return Math.round((width - i.left - i.right) / r + i.top + i.bottom)
}

export function widthForHeight(card: Sized, height: number): number {
  const r = pictureRatio(card)
  if (card.type === 'pinMap') return Math.round(height / ((1 - 2 * MAP_INSET) / r + 2 * MAP_INSET))
  const i = insetsOf(card)
  return Math.round((height - i.top - i.bottom) * r + i.left + i.right)
}

/**
 * A resize by the grip: the direction that moved more sets its side and derives the other; the
 * width then goes to a multiple of 20, at least 80, and the height always follows the width.
 */
export function resizePicture(card: Sized, start: { width: number; height: number }, move: { dx: number; dy: number }) {
  const horizontal = Math.abs(move.dx) >= Math.abs(move.dy)
  const raw = horizontal ? start.width + move.dx : widthForHeight(card, start.height + move.dy)
  const width = Math.max(MIN_WIDTH, Math.round(raw / GRID) * GRID + 0)
  return { width, height: heightForWidth(card, width) }
}

/**
 * The natural size a loaded picture records, with the height fitted to the current width, in
 * one patch; null when it is already recorded or the picture reports no usable size.
 */
export function naturalSizePatch(card: Sized, w: number, h: number) {
  if (card.originalWidth > 0 && card.originalHeight > 0) return null
  if (!isNumber(w) || !isNumber(h) || w <= 0 || h <= 0) return null
  return {
    originalWidth: w,
    originalHeight: h,
    aspectRatio: w / h,
    height: heightForWidth({ ...card, originalWidth: w, originalHeight: h }, card.width),
  }
}

// --- pins -----------------------------------------------------------------------------------

const byId = (a: { id: string }, b: { id: string }) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0)

export const sortedPins = (map: Pick<PinMapCard, 'pins'>) => Object.values(map.pins).sort((a, b) => a.createdAt - b.createdAt || byId(a, b))

const unit = (v: number) => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0)

/** A click within the unscaled card as a pin's place, held within 0 to 1 both ways. */
export const pinPlace = (card: Pick<BoardObject, 'width' | 'height'>, local: { x: number; y: number }) => ({
  x: unit(card.width > 0 ? local.x / card.width : 0),
  y: unit(card.height > 0 ? local.y / card.height : 0),
})

export function addPinPatch(map: Pick<PinMapCard, 'pins'>, at: { x: number; y: number }, color: string, id: string, now: number) {
  const pin: MapPin = { id, x: unit(at.x), y: unit(at.y), color: isHexColor(color) ? color.toLowerCase() : PIN_COLORS[0].color, createdAt: now }
  return { pins: withEntry(map.pins, id, pin) }
}

export function recolorPinPatch(map: Pick<PinMapCard, 'pins'>, pinId: string, color: string) {
  const pin = entryOf(map.pins, pinId)
  if (!pin || !isHexColor(color)) return null
  return { pins: withEntry(map.pins, pinId, { ...pin, color: color.toLowerCase() }) }
}

export const mapHeading = (map: Pick<PinMapCard, 'heading'>) => map.heading || TEXTS.untitledMap
export const mapTitlePatch = (typed: string) => ({ heading: typed.trim() })
export const captionPatch = (typed: string) => ({ caption: typed.trim() })
