import type { Point } from './camera'
import type { ConnectionStyle, KindName } from './types'

// What the board page is doing between gestures, shared by its toolbar, surface and cards.

export const BOARD_UI = 'vantry.board.ui'

/** A card waiting for a press on the cork, with the picked fields it takes. */
export interface Placing {
  kind: KindName
  label: string
  input: Record<string, unknown>
  /** A chosen file on its way: the press gives its transit the place. */
  transit?: string
}

export interface DrawingThread {
  sourceObjectId: string
  sourcePinId: string
  from: Point
  to: Point
}

export interface PointMenu {
  /** In the board area's pixels. */
  screen: Point
  board: Point
  forThread: boolean
  step: 'kinds' | 'links'
}

export interface BoardUi {
  placing: Placing | null
  thread: DrawingThread | null
  selectedThreads: string[]
  lastStyle: ConnectionStyle
  placementError: string | null
  menu: PointMenu | null
  /** The contact dialog: at a board point (from the menu), or waiting for a press (toolbar). */
  contactPick: { at: Point | null; forThread: boolean } | null
  /** The card whose editor has the focus (kept drawn when off screen). */
  focused: string | null
  touch: boolean
  /** The height of the floating controls at the top of the board area. */
  controlsHeight: number
  searchOpen: boolean
}

export function initialBoardUi(): BoardUi {
  return {
    placing: null,
    thread: null,
    selectedThreads: [],
    lastStyle: 'red',
    placementError: null,
    menu: null,
    contactPick: null,
    focused: null,
    touch: false,
    controlsHeight: 0,
    searchOpen: false,
  }
}

/** The menu's top-left corner: 224 px wide, kept 8 px inside the board area. */
export function menuPlace(at: Point, area: { width: number; height: number }, menuHeight: number): Point {
  const x = Math.min(Math.max(8, at.x), Math.max(8, area.width - 224 - 8))
  const y = Math.min(Math.max(8, at.y), Math.max(8, area.height - menuHeight - 8))
  return { x, y }
}

/** Only http, https and mailto links are drawn as links in rich text. */
export function isSafeLink(href: unknown): href is string {
  if (typeof href !== 'string' || href.trim() === '') return false
  try {
    const u = new URL(href.trim())
    return u.protocol === 'http:' || u.protocol === 'https:' || u.protocol === 'mailto:'
  } catch {
    return false
  }
}
