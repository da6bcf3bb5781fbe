import { idRecord } from '../../idRecord'
import { choice, entryOf, isPlainObject, isText, plain, text, withEntry, withoutEntry, type FieldCodec } from '../codecs'
import type { BoardObject, RawRecord, Write } from '../types'

// Polls ("poll"): one vote per participant, each under its own "vote:" key, so people voting at
// the same moment all count. The older form kept every vote in the one key `votes`; it is still
// read (the "vote:" keys win over it) but never written after creation.
//
// Model API:
// - `pollFields`, `pollGuard` (the registry's row): `heading`, `options`, `mode`, `votes`; once a
//   vote exists, patches of `options` and `mode` are dropped.
// - `readVotes(raw, optionCount)`, `cleanSelection(list, n)`: votes as read, voter id → vote.
// - `votePatch(poll, voterId, choice)`: the patch that casts or replaces one voter's vote (null
//   without a voter id or a choice); `withdrawPatch(poll, voterId)`. The voter id is the
//   participant's `userId`: make the identity before the first vote, never vote as "anonymous".
// - Voting: `pickOption(choice, index, mode)`, `canSubmitVote(poll, voterId, choice)`,
//   `voteButtonText(poll, voterId)`, `votesSoFar(n)`.
// - Results: `pollResults(poll, voterId)` → per option count, percent, mine; total.
// - Editing: `inEditing(poll)`, `canStartPoll(rows)`, `startPollPatch(rows)`, `pollHeadingPatch`,
//   the texts `START_POLL`, `NEED_TWO_OPTIONS`, `SINGLE_CHOICE`, `MULTIPLE_CHOICE`.

export const POLL_HEADING = 'New Poll'
export const VOTE_PREFIX = 'vote:'
export const POLL_MODES = ['single', 'multi'] as const
export type PollMode = (typeof POLL_MODES)[number]
export const START_POLL = 'Start Poll'
export const NEED_TWO_OPTIONS = 'Add at least 2 options to start the poll'
export const SINGLE_CHOICE = 'Single choice'
export const MULTIPLE_CHOICE = 'Multiple choice'
export const VIEW_RESULTS = 'view results'
export const CHANGE_VOTE = 'change vote'
export const CAST_YOUR_VOTE = 'cast your vote'

export interface Vote {
  clientId: string
  selectedOptions: number[]
}
export type Votes = Record<string, Vote>

/** Whole numbers from 0 to n − 1, each once, in their first order. */
export function cleanSelection(list: unknown, n: number): number[] {
  if (!Array.isArray(list)) return []
  const out: number[] = []
  for (const v of list) {
    if (typeof v === 'number' && Number.isInteger(v) && v >= 0 && v < n && !out.includes(v)) out.push(v)
  }
  return out
}

export const readOptions = (v: unknown): string[] => (Array.isArray(v) ? v.filter(isText) : [])

/** The votes of a poll: the older ones, replaced by the "vote:" ones of the same voter, without the withdrawn. */
export function readVotes(raw: RawRecord, optionCount: number): Votes {
  const fresh = new Map<string, Vote | null>()
  for (const [key, value] of raw) {
    if (!key.startsWith(VOTE_PREFIX) || key.length === VOTE_PREFIX.length) continue
    const voter = key.slice(VOTE_PREFIX.length)
    const selected = isPlainObject(value) ? cleanSelection(value.selectedOptions, optionCount) : []
    fresh.set(voter, selected.length ? { clientId: voter, selectedOptions: selected } : null)
  }
  const out: Votes = idRecord<Vote>()
  const older = raw.get('votes')
  const olderList: unknown[] = Array.isArray(older) ? older : isPlainObject(older) ? Object.values(older) : []
  for (const v of olderList) {
    if (!isPlainObject(v) || !('clientId' in v) || !isText(v.clientId) || v.clientId === '') continue
    const selected = cleanSelection(v.selectedOptions, optionCount)
    if (selected.length) out[v.clientId] = { clientId: v.clientId, selectedOptions: selected }
  }
  for (const [voter, vote] of fresh) {
    if (vote) out[voter] = vote
    else delete out[voter]
  }
  // a plain object again (its keys defined, so "__proto__" stays a voter); lookups check own keys
  return { ...out }
}

const sameList = (a: readonly unknown[], b: readonly unknown[]) => a.length === b.length && a.every((v, i) => v === b[i])

/** The writes that turn the old votes into the new ones: one "vote:" key per voter that changed. */
function voteWrites(oldVotes: Votes | undefined, newValue: unknown): Write[] {
  const old = oldVotes ?? idRecord<Vote>()
  const next = isPlainObject(newValue) ? newValue : idRecord<unknown>()
  const writes: Write[] = []
  for (const [voter, entry] of Object.entries(next)) {
    if (!voter || !isPlainObject(entry) || !isText(entry.clientId) || !Array.isArray(entry.selectedOptions)) continue
    const before = entryOf(old, voter)
    if (before && sameList(before.selectedOptions, entry.selectedOptions)) continue
    writes.push({ key: VOTE_PREFIX + voter, value: { clientId: voter, selectedOptions: [...entry.selectedOptions] } })
  }
  for (const voter of Object.keys(old)) {
    if (!isPlainObject(entryOf(next, voter))) writes.push({ key: VOTE_PREFIX + voter, value: null })
  }
  return writes
}

const votesCodec: FieldCodec<Votes> = {
  read: (raw) => readVotes(raw, readOptions(raw.get('options')).length),
  // the older key starts empty; votes carried into a new record go under their own keys
  seed: (input, key) => [{ key, value: {} }, ...voteWrites(undefined, input[key])],
  patch: (_key, oldValue, newValue) => voteWrites(oldValue, newValue),
}

const optionsCodec: FieldCodec<string[]> = {
  ...plain<string[]>([], readOptions),
  seed: (input, key) => [{ key, value: Array.isArray(input[key]) ? readOptions(input[key]) : [] }],
  patch: (key, oldValue, newValue) =>
    Array.isArray(newValue) && !sameList(oldValue ?? [], readOptions(newValue)) ? [{ key, value: readOptions(newValue) }] : [],
}

export const pollFields: Record<string, FieldCodec> = {
  heading: text(POLL_HEADING),
  options: optionsCodec as FieldCodec,
  mode: choice(POLL_MODES, 'single'),
  votes: votesCodec as FieldCodec,
}

export interface Poll extends BoardObject {
  type: 'poll'
  heading: string
  options: string[]
  mode: PollMode
  votes: Votes
}

/** Once anybody voted, the options and the mode stay as they are. */
export const pollGuard = (poll: BoardObject, key: string) =>
  !((key === 'options' || key === 'mode') && Object.keys((poll.votes as Votes | undefined) ?? {}).length > 0)

type PollVotes = Pick<Poll, 'votes' | 'options'>

/** The shared id older pages voted under without an identity: read, never written, or one vote would overwrite another. */
export const ANONYMOUS_VOTER = 'anonymous'

const usableVoter = (voterId: unknown): voterId is string => isText(voterId) && voterId !== '' && voterId !== ANONYMOUS_VOTER

/** The patch that casts (or replaces) one voter's vote; only that voter's key is written. */
export function votePatch(poll: PollVotes, voterId: string, picked: readonly number[]): { votes: Votes } | null {
  if (!usableVoter(voterId)) return null
  const selected = cleanSelection(picked, poll.options.length)
  if (!selected.length) return null
  return { votes: withEntry(poll.votes, voterId, { clientId: voterId, selectedOptions: selected }) }
}

/** The patch that withdraws one voter's vote (its key then holds null). */
export function withdrawPatch(poll: PollVotes, voterId: string): { votes: Votes } | null {
  if (!usableVoter(voterId) || !entryOf(poll.votes, voterId)) return null
  return { votes: withoutEntry(poll.votes, voterId) }
}

/** Picking an option: single mode replaces the choice, multiple mode toggles it. */
export function pickOption(current: readonly number[], index: number, mode: PollMode): number[] {
  if (mode === 'single') return [index]
  return current.includes(index) ? current.filter((i) => i !== index) : [...current, index]
}

const myVote = (poll: PollVotes, voterId: string | null | undefined) => (voterId ? entryOf(poll.votes, voterId) : undefined)

/** The vote button is offered for a non-empty choice that differs, as a set, from the stored vote. */
export function canSubmitVote(poll: PollVotes, voterId: string | null | undefined, picked: readonly number[]): boolean {
  const selected = cleanSelection(picked, poll.options.length)
  if (!selected.length) return false
  const mine = myVote(poll, voterId)
  if (!mine) return true
  const a = new Set(selected)
  const b = new Set(mine.selectedOptions)
  return a.size !== b.size || [...a].some((v) => !b.has(v))
}

export const voteButtonText = (poll: PollVotes, voterId: string | null | undefined) => (myVote(poll, voterId) ? 'Update Vote' : 'Vote')

export const votesSoFar = (n: number) => `${n} vote${n === 1 ? '' : 's'} so far`

export interface OptionResult {
  option: string
  count: number
  percent: number
  mine: boolean
}

export function pollResults(poll: PollVotes, voterId: string | null | undefined): { options: OptionResult[]; total: number } {
  const votes = Object.values(poll.votes)
  const total = votes.length
  const mine = myVote(poll, voterId)?.selectedOptions ?? []
  return {
    total,
    options: poll.options.map((option, i) => {
      const count = votes.filter((v) => v.selectedOptions.includes(i)).length
      return { option, count, percent: total ? Math.round((count / total) * 100) : 0, mine: mine.includes(i) }
    }),
  }
}

/** A poll with fewer than two options is still being written. */
export const inEditing = (poll: Pick<Poll, 'options'>) => poll.options.length < 2

const nonBlank = (rows: readonly string[]) => rows.filter((r) => isText(r) && r.trim() !== '')

export const canStartPoll = (rows: readonly string[]) => nonBlank(rows).length >= 2

/** Starting writes the non-blank option texts in order, as typed. */
export const startPollPatch = (rows: readonly string[]) => (canStartPoll(rows) ? { options: nonBlank(rows) } : null)

/** A heading committed empty becomes the default again. */
export const pollHeadingPatch = (committed: string) => ({ heading: committed.trim() === '' ? POLL_HEADING : committed })
