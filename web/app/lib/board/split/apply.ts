import type { ConnectionPatch, ObjectInput } from '../record'
import type { CaseFileRef } from './build'
import type { MovePlan } from './plan'

// The old board's side of a move, once the host holds the new case file: the link card takes
// the moved cards' place, the threads that crossed are tied to it, and the cards go. One
// transaction and one undo step.

export interface BoardWrites {
  transact(fn: () => void): void
  stopCapturing(): void
  createObject(input: ObjectInput): string
  updateConnection(id: string, patch: ConnectionPatch): void
  deleteConnection(id: string): void
  deleteObjects(ids: readonly string[]): void
}

/** Gives the link card's id. */
export function applyMoveHere(board: BoardWrites, plan: MovePlan, to: CaseFileRef): string {
  const link = plan.linkHere
  board.stopCapturing()
  board.transact(() => {
    board.createObject({
      type: 'folderLink', id: link.id, folderId: to.id, name: to.name, color: to.color,
      x: link.x, y: link.y, width: link.width, height: link.height, rotation: 0, content: '',
    })
    for (const r of plan.rewireHere) {
      board.updateConnection(r.connectionId, r.end === 'source'
        ? { sourceObjectId: r.objectId, sourcePinId: r.pinId }
        : { targetObjectId: r.objectId, targetPinId: r.pinId })
    }
    for (const id of plan.collapseHere) board.deleteConnection(id)
    board.deleteObjects(plan.moved)
  })
  board.stopCapturing()
  return link.id
}
