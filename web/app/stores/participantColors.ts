import { defineStore } from 'pinia'
import { resolveParticipantColor } from '~/lib/participantColors'

// The colours other participants are drawn in, remembered per office in this browser.
export const useParticipantColorsStore = defineStore('participantColors', {
  actions: {
    resolve(userId: string, published?: unknown): string {
      return resolveParticipantColor(userId, published)
    },
  },
})
