// The health watch every page runs: a check every 2 s (500 ms while the host is unreachable),
// one at once when the browser goes offline, and a redial of the rooms when reachability flips.

export const HEALTHY_INTERVAL_MS = 2_000
export const UNREACHABLE_INTERVAL_MS = 500

/** A check's verdict; sessionArrived when its read gave the page its first session. */
export type HealthResult = boolean | { healthy: boolean; sessionArrived?: boolean }

export interface HealthWatchDeps {
  check: () => Promise<HealthResult>
  isOfficeClosed: () => boolean
  redial: () => void
  onReachableChange?: (reachable: boolean) => void
  setTimer?: (fn: () => void, ms: number) => unknown
  clearTimer?: (handle: unknown) => void
  /** Where the "offline" event comes from (the window). */
  events?: { addEventListener(t: string, fn: () => void): void; removeEventListener(t: string, fn: () => void): void }
}

export class HealthWatch {
  reachable = true
  private timer: unknown = null
  private running: Promise<void> | null = null
  private started = false
  private readonly onOffline = () => {
    void this.runCheck()
  }

  constructor(private readonly deps: HealthWatchDeps) {}

  start(): void {
    if (this.started) return
    this.started = true
    this.arm(HEALTHY_INTERVAL_MS)
    this.deps.events?.addEventListener('offline', this.onOffline)
  }

  stop(): void {
    this.started = false
    if (this.timer !== null) (this.deps.clearTimer ?? clearTimeout)(this.timer as never)
    this.timer = null
    this.deps.events?.removeEventListener('offline', this.onOffline)
  }

  /** Runs one check (concurrent calls share it) and redials when reachability flipped. */
  runCheck(): Promise<void> {
    if (!this.running) {
      this.running = (async () => {
        let result: HealthResult
        try {
          result = await this.deps.check()
        } catch {
          result = false
        }
        const healthy = typeof result === 'boolean' ? result : result.healthy
        if (healthy !== this.reachable) {
          this.reachable = healthy
          this.deps.onReachableChange?.(healthy)
          this.deps.redial()
        } else if (typeof result === 'object' && result.sessionArrived) {
          // the rooms were started without the host's address; now they have one
          this.deps.redial()
        }
      })().finally(() => {
        this.running = null
      })
    }
    return this.running
  }

  private arm(ms: number): void {
    if (!this.started) return
    this.timer = (this.deps.setTimer ?? setTimeout)(() => {
      this.timer = null
      void this.tick()
    }, ms)
  }

  private async tick(): Promise<void> {
    if (!this.deps.isOfficeClosed()) await this.runCheck()
    this.arm(this.reachable ? HEALTHY_INTERVAL_MS : UNREACHABLE_INTERVAL_MS)
  }
}
