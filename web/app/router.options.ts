import type { RouterConfig } from 'nuxt/schema'

// The window never scrolls (pages scroll inside themselves), and fragment
// targets are looked up by id by the pages that have them: the router's own
// hash scrolling, which reads the fragment as a selector, stays off.
export default {
  scrollBehavior: () => false,
} satisfies RouterConfig
