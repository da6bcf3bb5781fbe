// The field manual's sections, each prerendered at /manual/<slug>.
import { MANUAL_OUTLINE, type ManualOutlineEntry } from '../lib/manual/outline'

export type ManualSection = ManualOutlineEntry

export const MANUAL_SECTIONS: readonly ManualSection[] = MANUAL_OUTLINE

export function manualSection(slug: unknown): ManualSection | undefined {
  return MANUAL_SECTIONS.find((s) => s.slug === slug)
}
