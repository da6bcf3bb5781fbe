import * as Y from 'yjs'
import { CONNECTIONS_ROOT, OBJECTS_ROOT } from '../boardDoc'
import { noteFragmentName } from '../kinds/text'
import type { MovePlan } from './plan'

// While the host makes the new case file, any change to what is being moved (a moved card, a
// thread among or to them, a moved note's text) would be lost between the copy and the
// deletion; the watch notices it so that the move is called off.

export function watchMove(doc: Y.Doc, plan: MovePlan, watchedThreads: ReadonlySet<string>, onChange: () => void): () => void {
  const moved = new Set(plan.moved)
  const objects = doc.getMap(OBJECTS_ROOT)
  const connections = doc.getMap(CONNECTIONS_ROOT)
  let tripped = false
  const trip = () => {
    if (tripped) return
    tripped = true
    onChange()
  }
  const endsOnMoved = (key: string) => {
    const c = connections.get(key)
    return c instanceof Y.Map && (moved.has(c.get('sourceObjectId') as string) || moved.has(c.get('targetObjectId') as string))
  }

  const onObjects = (events: Y.YEvent<any>[]) => {
    for (const e of events) {
      if (e.target === objects) {
        for (const key of e.changes.keys.keys()) if (moved.has(key)) return trip()
      } else if (typeof e.path[0] === 'string' && moved.has(e.path[0])) return trip()
    }
  }
  const onConnections = (events: Y.YEvent<any>[]) => {
    for (const e of events) {
      const keys = e.target === connections ? [...e.changes.keys.keys()] : typeof e.path[0] === 'string' ? [e.path[0]] : []
      for (const key of keys) if (watchedThreads.has(key) || endsOnMoved(key)) return trip()
    }
  }
  objects.observeDeep(onObjects)
  connections.observeDeep(onConnections)
  const stops = [() => objects.unobserveDeep(onObjects), () => connections.unobserveDeep(onConnections)]
  for (const id of plan.moved) {
    const r = objects.get(id)
    if (!(r instanceof Y.Map) || r.get('type') !== 'text') continue
    const body = doc.getXmlFragment(noteFragmentName(id))
    const onBody = () => trip()
    body.observeDeep(onBody)
    stops.push(() => body.unobserveDeep(onBody))
  }
  return () => {
    for (const s of stops.splice(0)) s()
  }
}
