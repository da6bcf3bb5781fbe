import { fnv1aFrom } from '../hash'
import { choice, color, flag, isNumber, number, optionalText, text, type FieldCodec } from '../codecs'
import type { BoardObject } from '../types'

// Text notes ("text") and labels ("label"): their keys and the rules that size them.

export const HANDWRITING_FONTS =
  "'Caveat', 'Feltpen', 'Linotype Feltpen', 'Segoe Print', 'Bradley Hand', Chilanka, TSCu_Comic, casual, cursive"
export const TYPEWRITER_FONTS = "'Courier Prime', 'Prestige 12 Pitch', 'Nimbus Mono PS', 'Courier New', monospace"
/** Family lists of earlier versions; a card stored with one reads as its kind's default. */
export const OLDER_FONT_LISTS = [
  'Inter, system-ui, sans-serif',
  "'Feltpen', 'Linotype Feltpen', 'Segoe Print', 'Bradley Hand', Chilanka, TSCu_Comic, casual, cursive",
  "'Prestige 12 Pitch', 'Nimbus Mono PS', 'Courier New', monospace",
] as const

export const DEFAULT_INK = '#1f2937'
export const NOTE_FONT_SIZE = 19
export const LABEL_FONT_SIZE = 26
export const FRAME_STYLES = ['sticky', 'card', 'evidence', 'polaroid'] as const
export type FrameStyle = (typeof FRAME_STYLES)[number]

export const fontFamily = (fallback: string): FieldCodec<string> => {
  const base = text(fallback)
  return { ...base, read: (raw, key) => {
    const v = base.read(raw, key)
    return v !== undefined && (OLDER_FONT_LISTS as readonly string[]).includes(v) ? fallback : v
  } }
}

/** Notes of earlier versions stored 14 for what is now drawn at 19. */
const noteFontSize: FieldCodec<number> = {
  ...number(NOTE_FONT_SIZE),
  read: (raw, key) => {
    const v = raw.get(key)
    return isNumber(v) ? (v === 14 ? NOTE_FONT_SIZE : v) : NOTE_FONT_SIZE
  },
}

export const textFields: Record<string, FieldCodec> = {
  fontSize: noteFontSize,
  fontFamily: fontFamily(HANDWRITING_FONTS),
  textColor: color(DEFAULT_INK),
  frameStyle: choice(FRAME_STYLES, 'sticky'),
  autoResize: flag(true),
  heading: optionalText(),
}

export const labelFields: Record<string, FieldCodec> = {
  fontSize: number(LABEL_FONT_SIZE),
  fontFamily: fontFamily(TYPEWRITER_FONTS),
  textColor: color(DEFAULT_INK),
}

export interface TextNote extends BoardObject {
  type: 'text'
  fontSize: number
  fontFamily: string
  textColor: string
  frameStyle: FrameStyle
  autoResize: boolean
  heading?: string
}

export interface Label extends BoardObject {
  type: 'label'
  fontSize: number
  fontFamily: string
  textColor: string
}

/** The root XML fragment that holds a note's body. */
export const noteFragmentName = (objectId: string) => `note:${objectId}`

/** The editor button's switch between the two families. */
export const otherFontFamily = (family: string) => (family === TYPEWRITER_FONTS ? HANDWRITING_FONTS : TYPEWRITER_FONTS)

/**
 * Opening a note's editor first folds a drawn scale into its size, so the body is edited at 1:1.
 * Null when the scale is already 1 (within 0.001).
 */
export function foldScalePatch(note: Pick<BoardObject, 'width' | 'height' | 'scaleX' | 'scaleY'>) {
  if (Math.abs(note.scaleX - 1) < 0.001 && Math.abs(note.scaleY - 1) < 0.001) return null
  return { width: note.width * note.scaleX, height: note.height * note.scaleY, scaleX: 1, scaleY: 1 }
}

/** While the body is edited (and the note grows by itself), an overflow of the body grows the card. */
export function bodyGrowPatch(note: Pick<TextNote, 'height' | 'autoResize'>, overflow: number) {
  return note.autoResize && isNumber(overflow) && overflow > 0 ? { height: note.height + overflow + 4 } : null
}

/** A heading that needs more room raises the card to the heading's height plus 132. */
export function headingRoomPatch(note: Pick<BoardObject, 'height'>, headingHeight: number) {
  const need = headingHeight + 132
  return isNumber(need) && note.height < need ? { height: need } : null
}

/** A label's text taller than the card raises the card to the text's height plus 24. */
export function labelGrowPatch(label: Pick<BoardObject, 'height'>, textHeight: number) {
  const need = textHeight + 24
  return isNumber(need) && label.height < need ? { height: need } : null
}

/** The note's header tint, derived from its id on every device and never stored. */
export function noteHeaderTint(objectId: string): string {
  const h = (basisXor: number) => (fnv1aFrom(objectId, (2166136261 ^ basisXor) >>> 0) % 1000) / 999
  const hue = Math.round(50 + 90 * h(40503))
  const sat = Math.round(10 + 6 * h(31161))
  const light = Math.round(58 + 8 * h(34283))
  return `hsla(${hue}, ${sat}%, ${light}%, 0.7)`
}
