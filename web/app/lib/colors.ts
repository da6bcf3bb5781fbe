// Colours from documents, awareness and storage are remote text: only #rrggbb is ever drawn.

const HEX6 = /^#[0-9a-fA-F]{6}$/
const HSL = /^hsl\(\s*([-+]?\d+(?:\.\d+)?)\s*,\s*([-+]?\d+(?:\.\d+)?)\s*%\s*,\s*([-+]?\d+(?:\.\d+)?)\s*%\s*\)$/i

export const FALLBACK_PARTICIPANT_COLOR = '#ffa500'

export function isHexColor(value: unknown): value is string {
  return typeof value === 'string' && HEX6.test(value)
}

/** A colour to draw: the value when it is # and six hex digits, else the caller's default. */
export function safeColor(value: unknown, fallback: string): string {
  return isHexColor(value) ? value.toLowerCase() : fallback
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v))

export function hslToHex(hue: number, saturation: number, lightness: number): string {
  const h = ((hue % 360) + 360) % 360
  const s = clamp(saturation, 0, 100) / 100
  const l = clamp(lightness, 0, 100) / 100
  const c = (1 - Math.abs(2 * l - 1)) * s
  const x = c * (1 - Math.abs(((h / 60) % 2) - 1))
  const m = l - c / 2
  const [r, g, b] =
    h < 60 ? [c, x, 0] : h < 120 ? [x, c, 0] : h < 180 ? [0, c, x] : h < 240 ? [0, x, c] : h < 300 ? [x, 0, c] : [c, 0, x]
  const hex = (v: number) => Math.round(clamp(v + m, 0, 1) * 255).toString(16).padStart(2, '0')
  return `#${hex(r)}${hex(g)}${hex(b)}`
}

/** #rrggbb kept in lower case, hsl(...) converted; null for anything else. */
export function readColor(value: unknown): string | null {
  if (typeof value !== 'string' || value.length > 100) return null
  const text = value.trim()
  if (HEX6.test(text)) return text.toLowerCase()
  const m = HSL.exec(text)
  if (m) {
    const [h, s, l] = [Number(m[1]), Number(m[2]), Number(m[3])]
    if ([h, s, l].every(Number.isFinite)) return hslToHex(h, s, l)
  }
  return null
}

/** A participant colour: #rrggbb kept in lower case, hsl(...) converted, anything else orange. */
export function normaliseColor(value: unknown): string {
  return readColor(value) ?? FALLBACK_PARTICIPANT_COLOR
}

export function randomColor(random: () => number = Math.random): string {
  const hue = Math.min(359, Math.floor(random() * 360))
  return normaliseColor(`hsl(${hue}, 80%, 60%)`)
}

/** WCAG 2 relative luminance of #rrggbb. */
export function relativeLuminance(hex: string): number {
  const channel = (i: number) => {
    const v = parseInt(hex.slice(i, i + 2), 16) / 255
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4
  }
  return 0.2126 * channel(1) + 0.7152 * channel(3) + 0.0722 * channel(5)
}

export function contrastRatio(a: string, b: string): number {
  const [hi, lo] = [relativeLuminance(a), relativeLuminance(b)].sort((x, y) => y - x) as [number, number]
  return (hi + 0.05) / (lo + 0.05)
}
