// The manual's sections in reading order, without their text: the build's
// route list reads this, the pages read the whole manual.

export type ManualGroup = 'front' | 'parts' | 'back'

export interface ManualOutlineEntry {
  slug: string
  group: ManualGroup
  part: number | null
  title: string
  shortTitle: string
  summary: string
}

export const MANUAL_OUTLINE: readonly ManualOutlineEntry[] = [
  { slug: 'about-this-manual', group: 'front', part: null, title: 'About This Manual', shortTitle: 'About This Manual', summary: 'Who the manual is for, how it is laid out and how to keep it.' },
  { slug: 'notation', group: 'front', part: null, title: 'Notation', shortTitle: 'Notation', summary: 'How keys, buttons, messages and cautions are printed.' },
  { slug: 'the-installation', group: 'front', part: null, title: 'The Installation', shortTitle: 'The Installation', summary: 'The host, the desktop app, the server program and the office directory.' },
  { slug: 'the-first-session', group: 'front', part: null, title: 'The First Session', shortTitle: 'The First Session', summary: 'From an empty office to a board that the whole room is working on.' },
  { slug: 'the-cabinet', group: 'parts', part: 1, title: 'The Cabinet: Case Files and Drawers', shortTitle: 'The Cabinet', summary: 'Making, opening, recolouring, archiving and deleting case files.' },
  { slug: 'the-board', group: 'parts', part: 2, title: 'The Board: Moving About the Cork', shortTitle: 'The Board', summary: 'Panning, zooming, framing, selecting and the toolbar.' },
  { slug: 'records', group: 'parts', part: 3, title: 'Records: the Kinds of Card', shortTitle: 'Records', summary: 'Notes, labels, lists, polls, sign-up sheets, media, links and contact cards.' },
  { slug: 'threads-and-pins', group: 'parts', part: 4, title: 'Threads and Pins', shortTitle: 'Threads and Pins', summary: 'Tying records together, thread styles, and pin maps.' },
  { slug: 'working-together', group: 'parts', part: 5, title: 'Working Together in Real Time', shortTitle: 'Working Together', summary: 'Names and colours, pointers, following, joining from another device.' },
  { slug: 'dates-and-events', group: 'parts', part: 6, title: 'Dates and Events', shortTitle: 'Dates and Events', summary: 'Event notices, repeats, and the wall calendar of the cabinet.' },
  { slug: 'finding-things', group: 'parts', part: 7, title: 'Finding Things', shortTitle: 'Finding Things', summary: 'Searching a board, the index of people, and splitting a board that grew too big.' },
  { slug: 'custody-of-records', group: 'parts', part: 8, title: 'Custody of Records', shortTitle: 'Custody of Records', summary: 'Where records live, backups, exports and moving an office.' },
  { slug: 'when-something-is-wrong', group: 'parts', part: 9, title: 'When Something Is Wrong', shortTitle: 'When Something Is Wrong', summary: 'Lost connections, a closed office, an office held elsewhere, a full disk.' },
  { slug: 'a-host-with-no-screen', group: 'parts', part: 10, title: 'A Host with No Screen', shortTitle: 'A Host with No Screen', summary: 'Running vantry-server as a service that serves one office from boot.' },
  { slug: 'glossary', group: 'back', part: null, title: 'Glossary', shortTitle: 'Glossary', summary: 'The words this manual uses, in alphabetical order.' },
  { slug: 'error-messages', group: 'back', part: null, title: 'Error Messages', shortTitle: 'Error Messages', summary: 'What the messages mean and what to do about them.' },
  { slug: 'record-of-revisions', group: 'back', part: null, title: 'Record of Revisions', shortTitle: 'Record of Revisions', summary: 'What changed in each issue of this manual.' },
  { slug: 'colophon', group: 'back', part: null, title: 'Colophon', shortTitle: 'Colophon', summary: 'How this manual was made, and its typefaces.' },
]

export const MANUAL_SLUGS: readonly string[] = MANUAL_OUTLINE.map((s) => s.slug)
