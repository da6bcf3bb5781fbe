/** FNV-1a over the text's UTF-16 code units, from a given offset basis; unsigned 32-bit. */
export function fnv1aFrom(text: string, basis: number): number {
  let h = basis >>> 0
  for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 16777619)
  return h >>> 0
}

export const FNV_BASIS = 2166136261
