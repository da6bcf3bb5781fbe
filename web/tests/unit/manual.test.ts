import { describe, expect, it } from 'vitest'
import {
  HEADING_LIST_MIN,
  MANUAL,
  MANUAL_GROUPS,
  headingList,
  manualPage,
  neighbours,
  pagesOfGroup,
  romanLower,
  sectionMark,
  type ManualPage,
} from '~/lib/manual'
import { renderSection } from '~/lib/manual/markup'
import { MANUAL_SLUGS } from '~/lib/manual/outline'
import sheets from '~/lib/manual/sheets.json'

const ORDER: [string, string, number | null, string][] = [
  ['front', 'about-this-manual', null, 'About This Manual'],
  ['front', 'notation', null, 'Notation'],
  ['front', 'the-installation', null, 'The Installation'],
  ['front', 'the-first-session', null, 'The First Session'],
  ['parts', 'the-cabinet', 1, 'The Cabinet'],
  ['parts', 'the-board', 2, 'The Board'],
  ['parts', 'records', 3, 'Records'],
  ['parts', 'threads-and-pins', 4, 'Threads and Pins'],
  ['parts', 'working-together', 5, 'Working Together'],
  ['parts', 'dates-and-events', 6, 'Dates and Events'],
  ['parts', 'finding-things', 7, 'Finding Things'],
  ['parts', 'custody-of-records', 8, 'Custody of Records'],
  ['parts', 'when-something-is-wrong', 9, 'When Something Is Wrong'],
  ['parts', 'a-host-with-no-screen', 10, 'A Host with No Screen'],
  ['back', 'glossary', null, 'Glossary'],
  ['back', 'error-messages', null, 'Error Messages'],
  ['back', 'record-of-revisions', null, 'Record of Revisions'],
  ['back', 'colophon', null, 'Colophon'],
]

const idsOf = (html: string) => [...html.matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]!)
const hrefsOf = (html: string) => [...html.matchAll(/\shref="([^"]+)"/g)].map((m) => m[1]!)

describe('the manual record', () => {
  it('holds the 18 sections in reading order with their groups, parts and short titles', () => {
    expect(MANUAL.pages.map((p) => [p.group, p.slug, p.part, p.shortTitle])).toEqual(ORDER)
    expect(MANUAL_SLUGS).toEqual(ORDER.map((o) => o[1]))
    expect(MANUAL).toMatchObject({ title: "Operator's Field Manual", subtitle: 'For the operation of local organizing boards', authority: 'Vantry', version: '1.7.1', edition: '1.7', issued: '2026-12', pdf: 'Vantry-Field-Manual-1.7.1.pdf' })
    expect(MANUAL_GROUPS.map((g) => [g.label, pagesOfGroup(g.group).length])).toEqual([['FRONT MATTER', 4], ['CONTENTS', 10], ['BACK MATTER', 4]])
    const dates = MANUAL.revisions.map((r) => r.date)
    expect([...dates].sort().reverse()).toEqual(dates)
  })

  it.each([
    ['about-this-manual', null, 'notation'],
    ['the-first-session', 'the-installation', 'the-cabinet'],
    ['a-host-with-no-screen', 'when-something-is-wrong', 'glossary'],
    ['colophon', 'record-of-revisions', null],
    ['no-such-section', null, null],
  ])('neighbours of %s', (slug, previous, next) => {
    const n = neighbours(slug)
    expect([n.previous?.slug ?? null, n.next?.slug ?? null]).toEqual([previous, next])
  })

  it('looks a section up by slug only, and marks parts alone', () => {
    expect(manualPage('glossary')?.title).toBe('Glossary')
    for (const bad of ['', 'Glossary', '__proto__', 'constructor', undefined, ['glossary']]) expect(manualPage(bad)).toBeUndefined()
    expect(ORDER.map(([, slug]) => sectionMark(manualPage(slug)!))).toEqual(ORDER.map(([, , part]) => (part ? `§ ${part}` : '')))
  })

  it('folios run in roman numerals in the front matter, in arabic numbers after, never backwards', () => {
    expect([1, 3, 4, 9, 14, 40].map(romanLower)).toEqual(['i', 'iii', 'iv', 'ix', 'xiv', 'xl'])
    const front = pagesOfGroup('front').map((p) => p.folio)
    expect(front[0]).toBe(romanLower(2 + sheets.contents)) // after the cover and the contents
    expect(front.every((f) => /^[ivxl]+$/.test(f))).toBe(true)
    const rest = MANUAL.pages.filter((p) => p.group !== 'front').map((p) => Number(p.folio))
    expect(rest[0]).toBe(1)
    for (let i = 1; i < rest.length; i++) expect(rest[i]!).toBeGreaterThan(rest[i - 1]!)
    for (const p of MANUAL.pages) expect(p.lines).toBeGreaterThan(10)
  })
})

describe('the sections\' HTML', () => {
  const all = MANUAL.pages.map((p) => p.html).join('\n')
  const ids = idsOf(all)

  it('every id is unique across the manual, since the print copy holds them all', () => {
    expect(ids.length).toBe(new Set(ids).size)
  })

  it('every link leads inside the manual or the application, to a target that exists', () => {
    const pageIds = new Map(MANUAL.pages.map((p) => [p.slug, new Set(idsOf(p.html))]))
    const problems: string[] = []
    for (const page of MANUAL.pages) {
      for (const href of hrefsOf(page.html)) {
        if (href.startsWith('#')) {
          if (!pageIds.get(page.slug)!.has(href.slice(1))) problems.push(`${page.slug}: ${href}`)
          continue
        }
        const m = /^\/manual\/([a-z-]+)(?:#(.+))?$/.exec(href)
        if (m) {
          if (!pageIds.has(m[1]!) || (m[2] && !pageIds.get(m[1]!)!.has(m[2]))) problems.push(`${page.slug}: ${href}`)
        } else if (!['/folders', '/cards', '/manual'].includes(href)) problems.push(`${page.slug}: ${href}`)
      }
    }
    expect(problems).toEqual([])
    expect(all).toContain('href="/manual/glossary#term-index"')
  })

  it('the numbered headings of part 9 are the ones the board chips cite', () => {
    const nine = manualPage('when-something-is-wrong')!.headings.filter((h) => h.level === 2)
    expect(nine.find((h) => h.number === '9.6')?.text).toBe('Cannot open board')
    expect(nine.find((h) => h.number === '9.7')?.text).toBe('Not saving to disk')
  })

  it('the real sections are prose, not placeholders', () => {
    for (const p of MANUAL.pages) {
      const words = p.html.replace(/<[^>]+>/g, ' ').split(/\s+/).filter(Boolean).length
      expect(words, p.slug).toBeGreaterThan(p.slug === 'record-of-revisions' ? 40 : 150)
    }
  })
})

describe('the markup', () => {
  const taken = () => new Set<string>()
  it('numbers the headings of parts, escapes text, and turns notes, glossary links and figures into HTML', () => {
    const r = renderSection(
      ['## One <b>', 'Text with [[case file|case files]] and a note.^[See *this*.]', '', '### Sub', '', '!fig plan | A plan, see {fig:plan}.', '    +--+', '', '- a `<x>`'].join('\n'),
      { slug: 'records', part: 3, taken: taken() },
    )
    expect(r.headings).toEqual([
      { id: 'one-b', number: '3.1', text: 'One <b>', level: 2 },
      { id: 'sub', number: '3.1.1', text: 'Sub', level: 3 },
    ])
    expect(r.html).toContain('<h2 id="one-b"><span class="h-num">3.1</span> One &lt;b&gt;</h2>')
    expect(r.html).toContain('<a class="gloss" href="/manual/glossary#term-case-file">case files</a>')
    expect(r.html).toContain('<sup class="fn-ref"><a href="#records-fn-1" id="records-fn-1-ref">1</a></sup>')
    expect(r.html).toContain('<li id="records-fn-1">See <em>this</em>. <a class="fn-back" href="#records-fn-1-ref" title="Return to the text">↑</a></li>')
    expect(r.html).toContain('<p class="manual-notes-title">Notes</p>')
    expect(r.html).toContain('<a class="fig-ref" href="#fig-plan">FIG. 3-1</a>')
    expect(r.html).toContain('<code>&lt;x&gt;</code>')
    expect(r.figures).toEqual(['fig-plan'])
  })

  it('takes ids already used by an earlier section under its own slug', () => {
    const used = taken()
    renderSection('## Logs', { slug: 'a', part: null, taken: used })
    expect(renderSection('## Logs', { slug: 'b', part: null, taken: used }).headings[0]).toEqual({ id: 'b-logs', number: null, text: 'Logs', level: 2 })
  })

  it('refuses links that leave the application', () => {
    expect(() => renderSection('[x](https://example.org)', { slug: 'a', part: null, taken: taken() })).toThrow(/inside the application/)
  })

  it.each([
    [5, 0],
    [6, 6],
  ])('a section with %i headings lists %i of them', (n, listed) => {
    const src = Array.from({ length: n }, (_, i) => `## Heading ${i}\n\nText.`).join('\n\n')
    const page = { ...MANUAL.pages[0]!, ...renderSection(src, { slug: 'x', part: 1, taken: taken() }) } as ManualPage
    expect(HEADING_LIST_MIN).toBe(6)
    expect(headingList(page).length).toBe(listed)
  })
})

describe('keys, clicks and fragments of the manual pages', async () => {
  const { fragmentId, manualKeyAction, manualLinkAction } = await import('~/lib/manual/navigation')
  const key = (k: string, mods: Partial<Record<'metaKey' | 'ctrlKey' | 'altKey', boolean>> = {}) => ({ key: k, metaKey: false, ctrlKey: false, altKey: false, ...mods })
  const click = (mods: Partial<{ button: number; metaKey: boolean; ctrlKey: boolean; altKey: boolean; shiftKey: boolean; defaultPrevented: boolean }> = {}) => ({
    button: 0, metaKey: false, ctrlKey: false, altKey: false, shiftKey: false, defaultPrevented: false, ...mods,
  })

  it.each([
    ['Escape', {}, { tagName: 'BODY' }, 'contents'],
    ['ArrowLeft', {}, null, 'previous'],
    ['ArrowRight', {}, { tagName: 'A' }, 'next'],
    ['ArrowRight', { metaKey: true }, null, null],
    ['ArrowRight', { ctrlKey: true }, null, null],
    ['ArrowLeft', { altKey: true }, null, null],
    ['ArrowRight', {}, { tagName: 'INPUT' }, null],
    ['Escape', {}, { tagName: 'textarea' }, null],
    ['ArrowLeft', {}, { tagName: 'SELECT' }, null],
    ['ArrowRight', {}, { tagName: 'DIV', isContentEditable: true }, null],
    ['ArrowUp', {}, null, null],
  ] as const)('%s with %o in %o', (k, mods, focus, action) => {
    expect(manualKeyAction(key(k, mods), focus)).toBe(action)
  })

  it.each([
    [click(), '#term-index', false, { kind: 'fragment', id: 'term-index', hash: '#term-index' }],
    [click(), '#term%2Dindex', false, { kind: 'fragment', id: 'term-index', hash: '#term%2Dindex' }],
    [click(), '#%E0%A4%A', false, { kind: 'fragment', id: null, hash: '#%E0%A4%A' }],
    [click(), '/manual/glossary#term-index', false, { kind: 'route', to: '/manual/glossary#term-index' }],
    [click(), '/manual/Vantry-Field-Manual-1.7.1.pdf', true, null],
    [click(), '/folders', false, null],
    [click({ button: 1 }), '/manual/records', false, null],
    [click({ metaKey: true }), '/manual/records', false, null],
    [click({ shiftKey: true }), '#keys', false, null],
    [click({ defaultPrevented: true }), '#keys', false, null],
    [click(), null, false, null],
  ])('a click on %o to %s', (e, href, download, action) => {
    expect(manualLinkAction(e, href, download)).toEqual(action)
  })

  it('fragments are percent-decoded ids, never selectors', () => {
    expect(['#a"]),b[x', '', '#', 'plain', '#%20x'].map(fragmentId)).toEqual(['a"]),b[x', null, null, 'plain', ' x'])
  })
})
