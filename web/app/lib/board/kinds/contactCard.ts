import { text, type FieldCodec } from '../codecs'
import type { BoardObject } from '../types'

// Contact cards ("contactCard"): a person of the index placed on a board, following its card.

export const contactCardFields: Record<string, FieldCodec> = {
  contactId: text(''),
  name: text(''),
  role: text(''),
  photoPath: text(''),
}

export interface ContactCard extends BoardObject {
  type: 'contactCard'
  contactId: string
  name: string
  role: string
  photoPath: string
}

/** The parts of an index card a contact card shows. */
export interface IndexCardFacts {
  id: string
  name: string
  role: string
  photoPath: string
}

export const contactCardInput = (card: IndexCardFacts) => ({
  contactId: card.id,
  name: card.name,
  role: card.role,
  photoPath: card.photoPath,
})

/**
 * The refresh of a contact card from its index card: the changed ones of name, role and
 * photograph, or null when they agree (or the index card is gone, which keeps the stored ones).
 */
export function contactRefreshPatch(card: Pick<ContactCard, 'name' | 'role' | 'photoPath'>, indexCard: IndexCardFacts | null | undefined) {
  if (!indexCard) return null
  const patch: Partial<Record<'name' | 'role' | 'photoPath', string>> = {}
  for (const key of ['name', 'role', 'photoPath'] as const) {
    if (typeof indexCard[key] === 'string' && indexCard[key] !== card[key]) patch[key] = indexCard[key]
  }
  return Object.keys(patch).length ? patch : null
}

/** What a contact card shows: its index card's values while the index is synced and holds it. */
export function contactShown(card: Pick<ContactCard, 'name' | 'role' | 'photoPath'>, indexCard: IndexCardFacts | null | undefined, synced: boolean) {
  const from = synced && indexCard ? indexCard : card
  return { name: from.name, role: from.role, photoPath: from.photoPath }
}

/** The index page's address at one card. */
export const indexCardAddress = (contactId: string) => `/cards?card=${encodeURIComponent(contactId)}`
