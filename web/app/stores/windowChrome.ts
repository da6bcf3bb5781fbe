import { defineStore } from 'pinia'
import { currentWindow, desktopPlatform, type Platform } from '~/lib/bridge'

// The desktop window draws its own title strip: on macOS for the traffic lights,
// on Linux with buttons of its own. Full screen hides it.
export const useWindowChromeStore = defineStore('windowChrome', {
  state: () => ({
    started: false,
    platform: null as Platform | null,
    isFullscreen: false,
    isMaximized: false,
  }),
  getters: {
    mode(state): 'macos' | 'linux' | null {
      if (state.isFullscreen) return null
      return state.platform === 'macos' || state.platform === 'linux' ? state.platform : null
    },
  },
  actions: {
    start() {
      if (this.started || typeof window === 'undefined') return
      this.started = true
      this.platform = desktopPlatform()
      if (this.platform !== 'macos' && this.platform !== 'linux') return
      void this.readWindow()
      currentWindow.onResized(() => void this.readWindow())
    },
    async readWindow() {
      try {
        const [full, max] = await Promise.all([currentWindow.isFullscreen(), currentWindow.isMaximized()])
        this.isFullscreen = full
        this.isMaximized = max
      } catch {
        // A window that cannot be asked keeps the last known state.
      }
    },
    minimize() {
      void currentWindow.minimize().catch(() => {})
    },
    toggleMaximize() {
      void currentWindow.toggleMaximize().then(() => this.readWindow(), () => {})
    },
    close() {
      void currentWindow.close().catch(() => {})
    },
    startDragging() {
      void currentWindow.startDragging().catch(() => {})
    },
  },
})
