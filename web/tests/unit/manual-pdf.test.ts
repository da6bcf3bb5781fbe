// The committed print copy must be the one made from the manual's current text:
// scripts/manual-pdf makes both the PDF and its stamp.
import { createHash } from 'node:crypto'
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'
import { MANUAL, MANUAL_PDF_PATH, manualDigest, sectionMark } from '~/lib/manual'
import stamp from '~/lib/manual/pdf-stamp.json'
import sheets from '~/lib/manual/sheets.json'

const pdf = readFileSync(fileURLToPath(new URL(`../../public${MANUAL_PDF_PATH}`, import.meta.url)))

/** The titles of the PDF's outline, literal or UTF-16 hex strings. */
function outlineTitles(bytes: Buffer): string[] {
  const text = bytes.toString('latin1')
  const titles: string[] = []
  for (const m of text.matchAll(/\/Title \(((?:[^()\\]|\\.)*)\)/g)) titles.push(m[1]!.replace(/\\(.)/g, '$1'))
  for (const m of text.matchAll(/\/Title <FEFF([0-9A-Fa-f]*)>/g)) {
    const hex = m[1]!
    let s = ''
    for (let i = 0; i + 4 <= hex.length; i += 4) s += String.fromCharCode(parseInt(hex.slice(i, i + 4), 16))
    titles.push(s)
  }
  return titles
}

describe('the print copy', () => {
  it('was made from the text as it stands (run scripts/manual-pdf after changing the manual)', () => {
    expect(stamp.file).toBe(MANUAL.pdf)
    expect(stamp.digest).toBe(manualDigest())
    expect(stamp.bytes).toBe(pdf.length)
    expect(stamp.sha256).toBe(createHash('sha256').update(pdf).digest('hex'))
  })

  it('is a PDF of a size fit to carry in the desktop app, with every section in its outline', () => {
    expect(pdf.subarray(0, 5).toString('latin1')).toBe('%PDF-')
    expect(pdf.length).toBeLessThan(1_500_000)
    const titles = outlineTitles(pdf)
    const sections = MANUAL.pages.map((p) => (p.part ? `${sectionMark(p)} ${p.title}` : p.title))
    expect(sections.filter((s) => !titles.includes(s))).toEqual([])
    // the folios of the contents count these sheets: cover, contents, then each section
    const pages = pdf.toString('latin1').match(/\/Type \/Page\b(?!s)/g)!.length
    expect(pages).toBe(1 + sheets.contents + MANUAL.pages.reduce((n, p) => n + (sheets.sections as Record<string, number>)[p.slug]!, 0))
  })
})
