import { describe, expect, it } from 'vitest'
import { cameraLimits, type Viewport } from '~/lib/board/camera'
import { CameraRuntime, type AnimationOwner } from '~/lib/board/cameraRuntime'

// A hand-cranked display: frames run only when the test steps the clock.
function rig(opts: { reduced?: boolean; held?: boolean } = {}) {
  let now = 0
  let view: Viewport = { x: 0, y: 0, zoom: 1 }
  const frames = new Map<number, (t: number) => void>()
  let next = 1
  const owners: (AnimationOwner | null)[] = []
  const size = { width: 1000, height: 800 }
  const state = { held: opts.held ?? false }
  const runtime = new CameraRuntime({
    viewport: () => view,
    setViewport: (v) => (view = v),
    size: () => size,
    limits: () => cameraLimits(size, null),
    held: () => state.held,
    reducedMotion: () => opts.reduced ?? false,
    setOwner: (o) => owners.push(o),
    requestFrame: (fn) => {
      frames.set(next, fn)
      return next++
    },
    cancelFrame: (h) => frames.delete(h),
    now: () => now,
  })
  const step = (ms: number) => {
    now += ms
    const due = [...frames.values()]
    frames.clear()
    for (const fn of due) fn(now)
  }
  const run = (ms: number, frame = 16) => {
    for (let t = 0; t < ms; t += frame) step(frame)
  }
  return { runtime, step, run, get view() { return view }, set view(v) { view = v }, owners, state, pending: () => frames.size }
}

describe('camera animations', () => {
  it('reconcile springs an overshoot back in 220 ms', () => {
    const r = rig()
    r.view = { x: -870, y: 0, zoom: 1 }
    r.runtime.reconcile()
    expect(r.runtime.owner).toBe('reconcile')
    r.run(240)
    expect(r.view).toEqual({ x: -750, y: 0, zoom: 1 })
    expect(r.runtime.owner).toBeNull()
  })

  it('reconcile waits while a gesture holds the camera', () => {
    const r = rig({ held: true })
    r.view = { x: -870, y: 0, zoom: 1 }
    r.runtime.reconcile()
    expect(r.pending()).toBe(0)
    expect(r.view.x).toBe(-870)
  })

  it('a framing move is not replaced by a reconcile, and reduced motion jumps', () => {
    const r = rig()
    r.runtime.animate({ duration: 300, at: (t) => ({ x: 300 * t, y: 0, zoom: 1 }) }, 'frame')
    r.step(16)
    r.view = { ...r.view, x: -2000 }
    expect(r.runtime.animate({ duration: 220, at: () => ({ x: 0, y: 0, zoom: 1 }) }, 'reconcile')).toBe(false)
    expect(r.runtime.owner).toBe('frame')
    const reduced = rig({ reduced: true })
    reduced.runtime.animate({ duration: 300, at: (t) => ({ x: 300 * t, y: 0, zoom: 1 }) }, 'frame')
    expect(reduced.view.x).toBe(300)
    expect(reduced.pending()).toBe(0)
  })

  it('coasting decays, stops, then reconciles', () => {
    const r = rig()
    let panned = 0
    r.runtime.coast({ x: 1, y: 0 }, (dx) => {
      panned += dx
      return true
    })
    r.run(1600)
    expect(panned).toBeLessThan(0)
    expect(Math.abs(panned)).toBeLessThan(1 * 16 / (1 - 0.92) + 1)
    expect(r.pending()).toBe(0)
  })
})

describe('following', () => {
  it('a far leader view is reached along the smooth path, then small moves are chased', () => {
    const r = rig()
    let ended = 0
    r.runtime.follow({ x: 20000, y: 15000, zoom: 1 }, () => ended++)
    expect(r.runtime.owner).toBe('follow')
    r.run(700)
    expect(r.view.x).toBeCloseTo(20000 - 500)
    expect(r.view.y).toBeCloseTo(15000 - 400)
    r.runtime.leaderMoved({ x: 20030, y: 15000, zoom: 1 })
    r.run(1000)
    expect(r.view.x).toBeCloseTo(20030 - 500, 0)
    expect(ended).toBe(0)
  })

  it('a leader without a view ends the following', () => {
    const r = rig()
    let ended = 0
    r.runtime.follow({ x: 600, y: 400, zoom: 1 }, () => ended++)
    r.runtime.leaderMoved(null)
    expect(ended).toBe(1)
    expect(r.runtime.isFollowing).toBe(false)
  })
})
