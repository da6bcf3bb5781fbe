import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vitest/config'

// Units of the plain TypeScript modules, run in Node without Nuxt.
export default defineConfig({
  resolve: {
    alias: {
      '~': fileURLToPath(new URL('./app', import.meta.url)),
      '@': fileURLToPath(new URL('./app', import.meta.url)),
    },
  },
  test: {
    include: ['tests/unit/**/*.test.ts', 'tests/wire/**/*.test.ts'],
    environment: 'node',
    passWithNoTests: true,
  },
})
