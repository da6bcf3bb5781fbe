import { ADDABLE_KINDS } from './registry'
import type { KindName } from './types'
import type { MediaCardKind } from './kinds/mediaTransit'

// The kinds this front-end draws with their own card; the other kinds are drawn as plain cards.
export const DRAWN_KINDS: readonly KindName[] = [
  'text', 'label', 'todo', 'folder', 'folderLink', 'contactCard', 'poll', 'signup', 'event', 'image', 'video', 'pinMap', 'document',
]

/** The add buttons and menu entries offered: the addable kinds that have their own card. */
export const BUILT_KINDS = ADDABLE_KINDS.filter((k) => DRAWN_KINDS.includes(k.type))

/** Kinds whose adding starts with a file choice and a copy to the host. */
export const isMediaCardKind = (type: KindName): type is MediaCardKind =>
  type === 'image' || type === 'video' || type === 'pinMap' || type === 'document'
