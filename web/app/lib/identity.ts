import { isHexColor, normaliseColor, randomColor } from './colors'
import { newUuid } from './ids'
import { isPlaceholderName, makePlaceholderName } from './names'
import { readPlain, readScoped, writePlain, writeScoped } from './storage'

export interface Identity {
  userId: string
  userName: string
  color: string
  contactId?: string
}

export const IDENTITY_KEY = 'vantry.identity'
export const LAST_USER_NAME_KEY = 'vantry.lastUserName'
const MAX_STORED_TEXT = 200

/** A stored identity, or null when it is unreadable or lacks its user id or colour. */
export function parseIdentity(raw: string | null): Identity | null {
  if (raw === null) return null
  let value: unknown
  try {
    value = JSON.parse(raw)
  } catch {
    return null
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null
  const v = value as Record<string, unknown>
  if (typeof v.userId !== 'string' || !v.userId || v.userId.length > MAX_STORED_TEXT) return null
  if (typeof v.color !== 'string' || !v.color) return null
  const identity: Identity = {
    userId: v.userId,
    userName: typeof v.userName === 'string' ? v.userName.slice(0, MAX_STORED_TEXT) : '',
    color: isHexColor(v.color) ? v.color.toLowerCase() : normaliseColor(v.color),
  }
  if (typeof v.contactId === 'string' && v.contactId) identity.contactId = v.contactId.slice(0, MAX_STORED_TEXT)
  return identity
}

export function newIdentity(): Identity {
  return { userId: newUuid(), userName: makePlaceholderName(), color: randomColor() }
}

function store(identity: Identity): void {
  writeScoped(IDENTITY_KEY, JSON.stringify(identity))
  if (identity.userName && !isPlaceholderName(identity.userName)) writePlain(LAST_USER_NAME_KEY, identity.userName)
}

export interface IdentityChange {
  /** The name to take; absent keeps the stored one. */
  name?: string
  /** The index card that is this participant; null clears it, absent keeps it. */
  contactId?: string | null
}

/**
 * Reads the stored identity (making and storing a new one when there is none), applies the change
 * and stores the result, so an identity always exists before anything is written under it.
 */
export function loadOrCreateIdentity(change: IdentityChange = {}): Identity {
  const stored = parseIdentity(readScoped(IDENTITY_KEY)) ?? newIdentity()
  const name = (typeof change.name === 'string' ? change.name.trim() : '') || stored.userName.trim() || 'Anonymous'
  const next: Identity = { userId: stored.userId, userName: name, color: stored.color }
  const contactId = 'contactId' in change ? change.contactId : stored.contactId
  if (typeof contactId === 'string' && contactId) next.contactId = contactId
  store(next)
  return next
}

export function lastUserName(): string | null {
  const name = readPlain(LAST_USER_NAME_KEY)
  return name && !isPlaceholderName(name) ? name : null
}
