import {
  COAST_MAX_MS,
  COAST_STOP_SPEED,
  RECONCILE_MS,
  arrived,
  chaseStep,
  coastDecay,
  constrain,
  easeCubicOut,
  followTarget,
  isLongMove,
  reconcileTarget,
  sameViewport,
  shortPath,
  smoothPath,
  type Box,
  type CameraPath,
  type Point,
  type Size,
  type Viewport,
} from './camera'

// Runs the camera's animations on display frames: one at a time, by priority (reconcile below
// framing, coasting and following), jumping at once when reduced motion is preferred.

export type AnimationOwner = 'reconcile' | 'frame' | 'coast' | 'follow'
const PRIORITY: Record<AnimationOwner, number> = { reconcile: 0, frame: 1, coast: 1, follow: 1 }
export const CHASE_MAX_MS = 60_000

export interface CameraHost {
  viewport(): Viewport
  setViewport(v: Viewport): void
  size(): Size
  limits(): Box
  /** A gesture holds the camera. */
  held(): boolean
  reducedMotion(): boolean
  setOwner(owner: AnimationOwner | null): void
  requestFrame(fn: (time: number) => void): number
  cancelFrame(handle: number): void
  now(): number
}

interface Running {
  owner: AnimationOwner
  handle: number
}

export class CameraRuntime {
  private running: Running | null = null
  private leaderView: Viewport | null = null
  private followEnded: (() => void) | null = null

  constructor(private readonly host: CameraHost) {}

  get owner(): AnimationOwner | null {
    return this.running?.owner ?? null
  }

  stop(): void {
    if (!this.running) return
    this.host.cancelFrame(this.running.handle)
    this.running = null
    this.host.setOwner(null)
  }

  /** Runs a frame loop as `owner`; the step gives false when done. Refused under a higher priority. */
  private run(owner: AnimationOwner, step: (time: number, dt: number) => boolean, done?: () => void): boolean {
    if (this.running && PRIORITY[this.running.owner] > PRIORITY[owner]) return false
    this.stop()
    let last = this.host.now()
    const slot: Running = { owner, handle: 0 }
    const frame = (time: number) => {
      if (this.running !== slot) return
      const t = Number.isFinite(time) ? time : this.host.now()
      const dt = Math.max(0, t - last)
      last = t
      if (step(t, dt)) slot.handle = this.host.requestFrame(frame)
      else {
        this.running = null
        this.host.setOwner(null)
        done?.()
      }
    }
    this.running = slot
    this.host.setOwner(owner)
    slot.handle = this.host.requestFrame(frame)
    return true
  }

  /** Animates along a path; at once with reduced motion or no duration. */
  animate(path: CameraPath, owner: AnimationOwner, done?: () => void): boolean {
    if (this.running && PRIORITY[this.running.owner] > PRIORITY[owner]) return false
    if (path.duration <= 0 || this.host.reducedMotion()) {
      this.stop()
      this.host.setViewport(path.at(1))
      done?.()
      return true
    }
    const start = this.host.now()
    return this.run(
      owner,
      (time) => {
        const t = Math.min(1, (time - start) / path.duration)
        this.host.setViewport(path.at(t))
        return t < 1
      },
      done,
    )
  }

  /** Back within the limits, unless a gesture holds the camera; while following, chase instead. */
  reconcile(): void {
    if (this.host.held()) return
    if (this.leaderView) {
      this.chase()
      return
    }
    if (this.running) return
    const from = this.host.viewport()
    const to = reconcileTarget(from, this.host.size(), this.host.limits())
    if (sameViewport(from, to)) return
    this.animate(shortPath(from, to, RECONCILE_MS, easeCubicOut), 'reconcile')
  }

  /** Coasting after a touch pan, then reconcile. */
  coast(velocity: Point, pan: (dx: number, dy: number) => boolean): void {
    if (this.host.reducedMotion()) {
      this.reconcile()
      return
    }
    let v = velocity
    const start = this.host.now()
    this.run(
      'coast',
      (time, dt) => {
        const vp = this.host.viewport()
        const inside = sameViewport(vp, constrain(vp, this.host.size(), this.host.limits(), false))
        v = coastDecay(v, dt, !inside)
        const moved = pan(-v.x * dt, -v.y * dt)
        return moved && Math.hypot(v.x, v.y) >= COAST_STOP_SPEED && time - start < COAST_MAX_MS
      },
      () => this.reconcile(),
    )
  }

  // --- following -------------------------------------------------------------------------------

  get isFollowing(): boolean {
    return this.leaderView !== null || this.followEnded !== null
  }

  /** Follows a leader's published views; `ended` is called when the following stops. */
  follow(view: Viewport | null, ended: () => void): void {
    this.followEnded = ended
    this.leaderView = view
    if (view) this.chase()
  }

  /** A new view from the leader (null: the leader stopped publishing one, which ends following). */
  leaderMoved(view: Viewport | null): void {
    if (!this.followEnded) return
    if (!view) {
      this.unfollow()
      return
    }
    this.leaderView = view
    if (this.host.held()) return
    if (this.running?.owner === 'follow') return // the running chase picks the new target up
    this.chase()
  }

  unfollow(): void {
    const ended = this.followEnded
    this.followEnded = null
    this.leaderView = null
    if (this.running?.owner === 'follow') this.stop()
    ended?.()
  }

  private chase(): void {
    const view = this.leaderView
    if (!view || this.host.held()) return
    const size = this.host.size()
    const from = this.host.viewport()
    const target = followTarget(view, size)
    if (arrived(from, target)) return
    if (isLongMove(from, target, size)) {
      this.animate(smoothPath(from, target, size), 'follow', () => {
        if (this.leaderView) this.chase()
      })
      return
    }
    if (this.host.reducedMotion()) {
      this.stop()
      this.host.setViewport(target)
      return
    }
    const start = this.host.now()
    this.run('follow', (time, dt) => {
      const lv = this.leaderView
      if (!lv) return false
      const t = followTarget(lv, this.host.size())
      const next = chaseStep(this.host.viewport(), t, dt, this.host.size())
      this.host.setViewport(arrived(next, t) ? t : next)
      return !arrived(next, t) && time - start < CHASE_MAX_MS
    })
  }
}
