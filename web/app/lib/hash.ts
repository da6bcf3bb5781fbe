// Hashes shared by every look that is derived from text, so each device draws the same thing.

/** FNV-1a over UTF-16 code units, unsigned 32-bit. */
export function fnv1a(text: string): number {
  let h = 2166136261
  for (let i = 0; i < text.length; i++) {
    h = Math.imul(h ^ text.charCodeAt(i), 16777619)
  }
  return h >>> 0
}

/** A fraction in [0, 1) drawn from hash h for slot k. */
export function hashMix(h: number, k: number): number {
  let n = (h ^ Math.imul(k + 1, 2654435769)) >>> 0
  n = Math.imul(n ^ (n >>> 15), 2246822507) >>> 0
  n = Math.imul(n ^ (n >>> 13), 3266489909) >>> 0
  return ((n ^ (n >>> 16)) >>> 0) / 4294967296
}

/** mulberry32: each call gives the next fraction in [0, 1). */
export function mulberry32(seed: number): () => number {
  let s = seed >>> 0
  return () => {
    s = (s + 1831565813) >>> 0
    let t = Math.imul(s ^ (s >>> 15), 1 | s)
    t = ((t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t) >>> 0
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
}

export const OFFICE_INKS = [
  '#c9a227', '#7f9c6a', '#8c6f5a', '#6b8ca3', '#a4736b', '#8a7fa8', '#9c8b5a', '#5f8f86',
] as const

/** The ink that marks an office on its chip and door (a plain 31-multiplier hash of the id). */
export function officeInk(officeId: string): string {
  let h = 0
  for (let i = 0; i < officeId.length; i++) {
    h = (Math.imul(h, 31) + officeId.charCodeAt(i)) >>> 0
  }
  return OFFICE_INKS[h % OFFICE_INKS.length]!
}
