// The field manual's sections, each prerendered at /manual/<slug>.
export interface ManualSection {
  slug: string
  title: string
}

const SLUGS = [
  'about-this-manual',
  'notation',
  'the-installation',
  'the-first-session',
  'a-host-with-no-screen',
  'the-cabinet',
  'the-board',
  'records',
  'threads-and-pins',
  'dates-and-events',
  'finding-things',
  'working-together',
  'custody-of-records',
  'when-something-is-wrong',
  'error-messages',
  'glossary',
  'record-of-revisions',
  'colophon',
] as const

function titleOf(slug: string): string {
  const words = slug.split('-').join(' ')
  return words.charAt(0).toUpperCase() + words.slice(1)
}

export const MANUAL_SECTIONS: readonly ManualSection[] = SLUGS.map((slug) => ({ slug, title: titleOf(slug) }))

export function manualSection(slug: unknown): ManualSection | undefined {
  return MANUAL_SECTIONS.find((s) => s.slug === slug)
}
