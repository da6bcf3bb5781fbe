// Identifiers the front-end makes itself: UUIDs for records and case-file ids for seeded boards.

export const ID_PATTERN = /^[0-9a-z]{1,64}$/
const BASE36 = '0123456789abcdefghijklmnopqrstuvwxyz'

export function isId(value: unknown): value is string {
  return typeof value === 'string' && ID_PATTERN.test(value)
}

export type RandomBytes = (count: number) => Uint8Array

export const randomBytes: RandomBytes = (count) => {
  const out = new Uint8Array(count)
  const c = (globalThis as { crypto?: Crypto }).crypto
  if (c && typeof c.getRandomValues === 'function') return c.getRandomValues(out)
  for (let i = 0; i < count; i++) out[i] = Math.floor(Math.random() * 256)
  return out
}

/** Characters of [0-9a-z]; a byte is taken only below 252 so every character is equally likely. */
export function randomBase36(length: number, bytes: RandomBytes = randomBytes): string {
  let out = ''
  while (out.length < length) {
    for (const b of bytes(length - out.length + 4)) {
      if (b < 252) out += BASE36[b % 36]
      if (out.length === length) break
    }
  }
  return out
}

/** The id of a case file made by this client (10 characters, like the host's). */
export function newCaseFileId(bytes: RandomBytes = randomBytes): string {
  return randomBase36(10, bytes)
}

export function uuidFromBytes(b: Uint8Array): string {
  const v = Uint8Array.from(b.subarray(0, 16))
  v[6] = (v[6]! & 0x0f) | 0x40
  v[8] = (v[8]! & 0x3f) | 0x80
  const hex = Array.from(v, (x) => x.toString(16).padStart(2, '0')).join('')
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`
}

/** Pages reached over plain HTTP on the LAN have no crypto.randomUUID; give them one. */
export function installUuidFallback(): void {
  const g = globalThis as { crypto?: Crypto }
  if (!g.crypto) {
    Object.defineProperty(g, 'crypto', { value: {}, configurable: true })
  }
  if (typeof g.crypto!.randomUUID !== 'function') {
    Object.defineProperty(g.crypto, 'randomUUID', {
      value: () => uuidFromBytes(randomBytes(16)),
      configurable: true,
      writable: true,
    })
  }
}

export function newUuid(): string {
  const c = (globalThis as { crypto?: Crypto }).crypto
  if (c && typeof c.randomUUID === 'function') return c.randomUUID()
  return uuidFromBytes(randomBytes(16))
}
