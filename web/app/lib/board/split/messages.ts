import { HttpError } from '../../errors'

// The words of a move to a new case file.

export const MOVE_TEXTS = {
  toolbarButton: 'Move to a new case file',
  formHead: (n: number) => `Move ${n} records to`,
  namePlaceholder: 'Name the new case file',
  submit: 'Move',
  menuEntry: (n: number) => `Move ${n} records to a new case file…`,
  blockedTip: 'You can move records to a new case file only while this board is synced with the host.',
  noAnswer: (name: string) => `The host did not answer in time. Nothing moved here. Look in the cabinet for ${name}.`,
  diskFull: "The host's disk is nearly full. Nothing moved.",
  refused: 'The host refused the case file. Nothing moved.',
  changed: 'A record changed during the move. Nothing moved.',
} as const

/** The message of a seeded request that failed. */
export function requestFailure(error: unknown, name: string): string {
  const status = error instanceof HttpError ? error.status : null
  // a 2xx that could not be read may still have made the case file
  if (status === null || (status >= 200 && status < 300)) return MOVE_TEXTS.noAnswer(name)
  if (status === 507) return MOVE_TEXTS.diskFull
  return MOVE_TEXTS.refused
}

