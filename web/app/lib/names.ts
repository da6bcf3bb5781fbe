import { randomBase36, type RandomBytes, randomBytes } from './ids'

const PLACEHOLDER = /^User_[a-z0-9]{2,8}$/i

/** Placeholder names are never remembered, written as who ticked a task, or offered for sign-ups. */
export function isPlaceholderName(name: unknown): boolean {
  return typeof name === 'string' && PLACEHOLDER.test(name.trim())
}

export function makePlaceholderName(bytes: RandomBytes = randomBytes): string {
  return `User_${randomBase36(4, bytes)}`
}
