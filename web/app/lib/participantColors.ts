import { isHexColor, randomColor, readColor } from './colors'
import { getOfficeScope } from './officeScope'
import { readScopedJson, writeScoped } from './storage'

export const PARTICIPANT_COLORS_KEY = 'vantry.participantColors.v1'
// Any device can publish new user ids; keep the remembered map from growing without bound.
export const MAX_REMEMBERED_COLORS = 500

let cache: { scope: string | null; map: Map<string, string> } | null = null

function currentMap(): Map<string, string> {
  const scope = getOfficeScope()
  if (cache && cache.scope === scope) return cache.map
  const map = new Map<string, string>()
  const raw = readScopedJson(PARTICIPANT_COLORS_KEY)
  if (raw && typeof raw === 'object' && !Array.isArray(raw)) {
    for (const [id, color] of Object.entries(raw as Record<string, unknown>)) {
      if (isHexColor(color)) map.set(id, color.toLowerCase())
    }
  }
  cache = { scope, map }
  return map
}

/** Forgets what was read, so the next lookup reads storage again. */
export function resetParticipantColorCache(): void {
  cache = null
}

/** The colour a user is drawn in: the published one, else the remembered one, else a new random one. */
export function resolveParticipantColor(userId: string, published?: unknown): string {
  const map = currentMap()
  const remembered = map.get(userId)
  // a colour another device publishes goes through the colour rules; one that does not read is not used
  const color = readColor(published) ?? remembered ?? randomColor()
  if (color !== remembered) {
    map.delete(userId)
    map.set(userId, color)
    while (map.size > MAX_REMEMBERED_COLORS) map.delete(map.keys().next().value as string)
    writeScoped(PARTICIPANT_COLORS_KEY, JSON.stringify(Object.fromEntries(map)))
  }
  return color
}
