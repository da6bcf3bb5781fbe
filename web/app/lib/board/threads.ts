import type { Connection } from './types'

// Which threads may be tied: never a card to itself (two pins of one pin map excepted), never a
// second thread between the same two pins.

export interface ThreadEnds {
  sourceObjectId: string
  sourcePinId: string
  targetObjectId: string
  targetPinId: string
}

export type ThreadRefusal = 'same-card' | 'duplicate' | 'missing-end'

export function threadRefusal(
  ends: ThreadEnds,
  objectType: (id: string) => string | undefined,
  connections: Iterable<Pick<Connection, 'sourcePinId' | 'targetPinId'>>,
): ThreadRefusal | null {
  if (!ends.sourceObjectId || !ends.targetObjectId || !ends.sourcePinId || !ends.targetPinId) return 'missing-end'
  if (ends.sourceObjectId === ends.targetObjectId) {
    const sameMap = objectType(ends.sourceObjectId) === 'pinMap' && ends.sourcePinId !== ends.targetPinId
    if (!sameMap) return 'same-card'
  }
  for (const c of connections) {
    if (c.sourcePinId === ends.sourcePinId && c.targetPinId === ends.targetPinId) return 'duplicate'
  }
  return null
}

/** Threads are kept when an end's card is gone, but only drawn when both cards exist. */
export const isDrawable = (c: Pick<Connection, 'sourceObjectId' | 'targetObjectId'>, has: (id: string) => boolean) =>
  has(c.sourceObjectId) && has(c.targetObjectId)
