import * as Y from 'yjs'
import { Awareness } from 'y-protocols/awareness'
import { WebsocketProvider } from 'y-websocket'
import { isId } from './ids'
import { getOfficeScope } from './officeScope'

export const RESYNC_INTERVAL_MS = 30_000
export const MAX_BACKOFF_MS = 2_500
export const OFFICE_CLOSED_REASON = 'office-closed'
export const BOARD_OPEN_FAILED_REASON = 'board-open-failed'

export type RoomStatus = 'disconnected' | 'connecting' | 'connected'

export interface RoomNetwork {
  status: RoomStatus
  synced: boolean
  lost: boolean
  url: string | null
  boardOpenFailed: boolean
  officeClosed: boolean
}

export function restingNetwork(): RoomNetwork {
  return { status: 'disconnected', synced: false, lost: false, url: null, boardOpenFailed: false, officeClosed: false }
}

export function resetNetwork(n: RoomNetwork): void {
  Object.assign(n, restingNetwork())
}

/** "office:<id>/index", or "index" while no office is known. */
export function indexRoomName(officeId: string | null = getOfficeScope()): string {
  return officeId ? `office:${officeId}/index` : 'index'
}

/** "office:<id>/board:<folder id>"; the folder id must be one of the host's ids. */
export function boardRoomName(folderId: string, officeId: string | null = getOfficeScope()): string {
  if (!isId(folderId)) throw new Error('Not a case-file id.')
  return officeId ? `office:${officeId}/board:${folderId}` : `board:${folderId}`
}

export interface SyncRoomOptions {
  /** A board room has an awareness of its own; the index room's provider makes an empty one. */
  withAwareness: boolean
  /** The object the room keeps its network state in (a reactive one for a page). */
  network?: RoomNetwork
  /** A WebSocket constructor where the platform has none (Node). */
  WebSocketImpl?: typeof WebSocket
}

type CloseLike = { code?: number; reason?: string } | null

/** The client side of one live room: a document kept in sync over the board WebSocket. */
export class SyncRoom {
  readonly name: string
  readonly document: Y.Doc
  readonly awareness: Awareness | null
  readonly network: RoomNetwork
  provider: WebsocketProvider | null = null
  private waiters = new Set<() => void>()
  private unbind: (() => void) | null = null
  private readonly WebSocketImpl?: typeof WebSocket

  constructor(name: string, opts: SyncRoomOptions) {
    this.name = name
    this.document = new Y.Doc({ guid: name })
    this.awareness = opts.withAwareness ? new Awareness(this.document) : null
    this.network = opts.network ?? restingNetwork()
    resetNetwork(this.network)
    this.WebSocketImpl = opts.WebSocketImpl
  }

  connect(url: string): void {
    this.teardown()
    resetNetwork(this.network)
    const server = url.replace(/\/+$/, '')
    this.network.status = 'connecting'
    this.network.url = server
    const provider = new WebsocketProvider(server, this.name, this.document, {
      awareness: this.awareness ?? undefined,
      disableBc: true,
      resyncInterval: RESYNC_INTERVAL_MS,
      maxBackoffTime: MAX_BACKOFF_MS,
      ...(this.WebSocketImpl ? { WebSocketPolyfill: this.WebSocketImpl } : {}),
    })
    this.provider = provider
    const onStatus = ({ status }: { status: RoomStatus }) => {
      if (this.provider !== provider) return
      this.network.status = status
      if (status !== 'connected') this.network.synced = false
    }
    const onSync = (synced: boolean) => {
      if (this.provider !== provider) return
      this.network.synced = synced
      if (synced) {
        this.network.boardOpenFailed = false
        this.network.lost = false
        this.release()
      }
    }
    const onConnectionClose = (event: CloseLike) => {
      if (this.provider !== provider) return
      this.network.boardOpenFailed = !!event && event.reason === BOARD_OPEN_FAILED_REASON
      this.network.lost = !this.network.boardOpenFailed
    }
    const onClosed = (event: { code: number; reason: string }) => {
      if (this.provider !== provider) return
      if (event.reason === OFFICE_CLOSED_REASON) {
        this.network.officeClosed = true
        this.network.boardOpenFailed = false
        this.network.lost = false
        this.release()
      }
    }
    provider.on('status', onStatus)
    provider.on('sync', onSync)
    provider.on('connection-close', onConnectionClose as never)
    provider.on('closed', onClosed)
    this.unbind = () => {
      provider.off('status', onStatus)
      provider.off('sync', onSync)
      provider.off('connection-close', onConnectionClose as never)
      provider.off('closed', onClosed)
    }
    // the provider reports "connecting" before our listener existed
    this.network.status = provider.wsconnected ? 'connected' : 'connecting'
  }

  /** Resolves once synced, at once when synced, unconnected or closed for good. */
  whenSynced(): Promise<void> {
    if (this.network.synced || !this.provider || this.network.officeClosed) return Promise.resolve()
    return new Promise((resolve) => this.waiters.add(resolve))
  }

  /** Drops the connection and dials again at once (after the host came back). */
  redial(): void {
    if (!this.provider || this.network.officeClosed) return
    const url = this.network.url
    if (url === null) return
    this.connect(url)
  }

  disconnect(): void {
    this.teardown()
    resetNetwork(this.network)
  }

  destroy(): void {
    this.disconnect()
    this.release()
    this.awareness?.destroy()
    this.document.destroy()
  }

  private release(): void {
    const waiting = [...this.waiters]
    this.waiters.clear()
    for (const resolve of waiting) resolve()
  }

  private teardown(): void {
    this.unbind?.()
    this.unbind = null
    const provider = this.provider
    this.provider = null
    if (provider) {
      const ownAwareness = provider.awareness
      // destroy() sends "this client left" and closes the socket
      provider.destroy()
      // the index room's provider made its own awareness; it goes with the provider
      if (!this.awareness) ownAwareness.destroy()
    }
  }
}
