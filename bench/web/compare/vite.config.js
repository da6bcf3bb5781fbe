import { defineConfig } from 'vite'

export default defineConfig({
  logLevel: 'warn',
  build: {
    target: 'es2022',
    chunkSizeWarningLimit: 100000,
    rollupOptions: {
      // Excalidraw's React parts carry "use client", which means nothing in a plain page
      onwarn(warning, warn) {
        if (warning.code !== 'MODULE_LEVEL_DIRECTIVE') warn(warning)
      },
    },
  },
  define: { 'process.env.IS_PREACT': JSON.stringify('false') },
})
