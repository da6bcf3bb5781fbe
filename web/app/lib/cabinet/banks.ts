import type { Folder } from '../api'
import { fnv1a, hashMix } from '../hash'
import { cabinetPatternFor, type CabinetPattern } from '../shades'

// The run of filing cabinets: case files cut into banks, each bank with its pattern.

type Wing = 'working' | 'archive'
export type PatternId = CabinetPattern | 'plan'

interface Band {
  min: number
  span: number
}

interface PatternBands {
  postit: { inset: Band; top: Band }
  mapSeal: { inset: Band; top: Band }
  tape: { right: Band; edge: 'top' | 'bottom' }
}

interface Pattern {
  id: PatternId
  name: string
  wing: Wing
  capacity: number
  motion: 'slide' | 'lift' | 'none'
  fileOnTop: boolean
  controls: 'tabs' | 'seal'
  labelLines: 1 | 2
  /** How far a drawer's front may be offset, in rem. */
  shift: number
  face: { w: number; h: number } | null
  clear: { left: number; right: number } | null
  sides: 'either' | 'right' | null
  bands: PatternBands | null
}

const band = (min: number, span: number): Band => ({ min, span })

export const PATTERNS: Record<PatternId, Pattern> = {
  catalog: {
    id: 'catalog', name: 'Card catalog', wing: 'working', capacity: 8, motion: 'slide', fileOnTop: true, controls: 'tabs',
    labelLines: 1, shift: 0, face: { w: 46, h: 6.5 }, clear: { left: 10, right: 10 }, sides: 'either',
    bands: {
      postit: { inset: band(1.2, 4.8), top: band(0.5, 2) },
      mapSeal: { inset: band(1.4, 5), top: band(2.3, 0.7) },
      tape: { right: band(1.2, 6.5), edge: 'bottom' },
    },
  },
  steel: {
    id: 'steel', name: 'Steel cabinet', wing: 'working', capacity: 8, motion: 'slide', fileOnTop: true, controls: 'tabs',
    labelLines: 2, shift: 0, face: { w: 20.2, h: 8.6 }, clear: { left: 4.5, right: 4.5 }, sides: 'either',
    bands: {
      postit: { inset: band(0.5, 1.4), top: band(0.5, 1.2) },
      mapSeal: { inset: band(0.7, 1.8), top: band(3.4, 1.2) },
      tape: { right: band(0.6, 4), edge: 'bottom' },
    },
  },
  shelf: {
    id: 'shelf', name: 'Archive shelf', wing: 'working', capacity: 8, motion: 'lift', fileOnTop: false, controls: 'tabs',
    labelLines: 2, shift: 1.2, face: { w: 26, h: 5.3125 }, clear: { left: 0, right: 12 }, sides: 'right',
    bands: {
      postit: { inset: band(1, 3), top: band(1.45, 0.4) },
      mapSeal: { inset: band(7, 3), top: band(1.55, 0.4) },
      tape: { right: band(1, 6), edge: 'top' },
    },
  },
  plan: {
    id: 'plan', name: 'Plan chest', wing: 'archive', capacity: 15, motion: 'none', fileOnTop: false, controls: 'seal',
    labelLines: 1, shift: 0, face: null, clear: null, sides: null, bands: null,
  },
}

export const WORKING_ORDER: readonly CabinetPattern[] = ['catalog', 'steel', 'shelf']
const WORKING_CAPACITY = 8
export const ARCHIVE_CAPACITY = 15

export interface Bank {
  wing: Wing
  pattern: PatternId
  index: number
  folders: Folder[]
  home: boolean
}

interface CabinetRun {
  working: Bank[]
  archive: Bank[]
}

/** Chunks of `size` taken from the end, so only the first chunk (the newest) can be short. */
export function chunkFromEnd<T>(list: readonly T[], size: number): T[][] {
  const out: T[][] = []
  const head = list.length % size
  if (head) out.push(list.slice(0, head))
  for (let i = head; i < list.length; i += size) out.push(list.slice(i, i + size))
  return out
}

/** The pattern of working bank i of n: the office's own for the oldest bank, stepping towards home. */
export function workingPattern(officeId: string, officeCabinet: unknown, i: number, n: number): CabinetPattern {
  let at = WORKING_ORDER.indexOf(cabinetPatternFor(officeCabinet))
  for (let k = 1; k <= n - 1 - i; k++) {
    const u = hashMix(fnv1a(`${officeId}:bank:${k}`), 1)
    at = (at + 1 + Math.floor(u * 2)) % WORKING_ORDER.length
  }
  return WORKING_ORDER[at]!
}

/** The banks of an office's case files (given newest first, as the store keeps them). */
export function cabinetRun(folders: readonly Folder[], officeId: string, officeCabinet: unknown): CabinetRun {
  const workingChunks = chunkFromEnd(folders.filter((f) => !f.archived), WORKING_CAPACITY)
  if (!workingChunks.length) workingChunks.push([])
  const n = workingChunks.length
  const working = workingChunks.map((chunk, i): Bank => ({
    wing: 'working', pattern: workingPattern(officeId, officeCabinet, i, n), index: i, folders: chunk, home: i === 0,
  }))
  const archive = chunkFromEnd(folders.filter((f) => f.archived), ARCHIVE_CAPACITY).map((chunk, i): Bank => ({
    wing: 'archive', pattern: 'plan', index: i, folders: chunk, home: false,
  }))
  return { working, archive }
}
