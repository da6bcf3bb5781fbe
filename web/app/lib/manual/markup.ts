// The manual's sources are a small plain-text markup; this turns one section
// into its HTML, its headings, figures and length. Everything runs at build
// time over our own texts, and every text is still escaped.

export interface ManualHeading {
  id: string
  number: string | null
  text: string
  level: 2 | 3
}

export interface RenderedSection {
  html: string
  headings: ManualHeading[]
  figures: string[]
  lines: number
}

export interface RenderOptions {
  slug: string
  part: number | null
  /** Ids already used by earlier sections: the print page holds them all at once. */
  taken: Set<string>
}

const ESCAPES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }
export const escapeHtml = (s: string) => s.replace(/[&<>"']/g, (c) => ESCAPES[c]!)

export function slugify(text: string): string {
  return text
    .toLowerCase()
    .normalize('NFKD')
    .replace(/[\u0300-\u036f]/g, '')
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
}

export const glossaryHref = (term: string) => `/manual/glossary#term-${slugify(term)}`

// Text width of a printed line of the typewriter face, in characters.
const LINE_CHARS = 74
const wrapped = (text: string) => Math.max(1, Math.ceil(text.replace(/<[^>]+>/g, '').length / LINE_CHARS))

interface Ctx {
  opts: RenderOptions
  notes: string[]
  figures: string[]
  figureNumbers: Map<string, string>
}

function uniqueId(ctx: Ctx, wanted: string): string {
  let id = wanted || ctx.opts.slug
  if (ctx.opts.taken.has(id)) id = `${ctx.opts.slug}-${id}`
  let n = 2
  const base = id
  while (ctx.opts.taken.has(id)) id = `${base}-${n++}`
  ctx.opts.taken.add(id)
  return id
}

function inline(ctx: Ctx, raw: string): string {
  const held: string[] = []
  const hold = (html: string) => `\u0000${held.push(html) - 1}\u0000`
  let s = raw
  // code first, so nothing inside it is read as markup
  s = s.replace(/`([^`]+)`/g, (_, code: string) => hold(`<code>${escapeHtml(code)}</code>`))
  s = s.replace(/\^\[([^\]]+)\]/g, (_, note: string) => {
    const n = ctx.notes.push(inline(ctx, note))
    const id = `${ctx.opts.slug}-fn-${n}`
    return hold(`<sup class="fn-ref"><a href="#${id}" id="${id}-ref">${n}</a></sup>`)
  })
  s = s.replace(/\[\[([^\]|]+)(?:\|([^\]]+))?\]\]/g, (_, term: string, shown?: string) =>
    hold(`<a class="gloss" href="${glossaryHref(term)}">${escapeHtml(shown ?? term)}</a>`),
  )
  s = s.replace(/\{fig:([a-z0-9-]+)\}/g, (_, fig: string) => {
    const num = ctx.figureNumbers.get(fig)
    if (!num) throw new Error(`${ctx.opts.slug}: no figure ${fig}`)
    return hold(`<a class="fig-ref" href="#fig-${fig}">FIG. ${num}</a>`)
  })
  s = s.replace(/\[([^\]]+)\]\(([^)\s]+)\)/g, (_, text: string, href: string) => {
    if (!/^(#|\/)/.test(href)) throw new Error(`${ctx.opts.slug}: links stay inside the application: ${href}`)
    return hold(`<a href="${escapeHtml(href)}">${inline(ctx, text)}</a>`)
  })
  s = escapeHtml(s)
  s = s.replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>').replace(/\*([^*]+)\*/g, '<em>$1</em>')
  // eslint-disable-next-line no-control-regex
  return s.replace(/\u0000(\d+)\u0000/g, (_, i: string) => held[Number(i)]!)
}

type Block =
  | { kind: 'p'; text: string }
  | { kind: 'h'; level: 2 | 3; text: string; id: string | null }
  | { kind: 'ul' | 'ol'; items: string[] }
  | { kind: 'dl'; items: [string, string][] }
  | { kind: 'note'; label: string; text: string }
  | { kind: 'fig'; id: string; caption: string; art: string[] }
  | { kind: 'table'; rows: string[][] }

function blocks(src: string): Block[] {
  const lines = src.replace(/\r/g, '').split('\n')
  const out: Block[] = []
  let i = 0
  const more = () => i < lines.length
  while (more()) {
    const line = lines[i]!
    const t = line.trim()
    if (!t) {
      i++
      continue
    }
    let m: RegExpMatchArray | null
    if ((m = /^(#{2,3}) (.+?)(?: \{#([a-z0-9-]+)\})?$/.exec(t))) {
      out.push({ kind: 'h', level: m[1]!.length as 2 | 3, text: m[2]!, id: m[3] ?? null })
      i++
    } else if (/^- /.test(t) || /^\d+\. /.test(t)) {
      const ordered = /^\d+\. /.test(t)
      const items: string[] = []
      while (more() && lines[i]!.trim()) {
        const l = lines[i]!.trim()
        const start = ordered ? /^\d+\. (.*)$/.exec(l) : /^- (.*)$/.exec(l)
        if (start) items.push(start[1]!)
        else items[items.length - 1] += ` ${l}`
        i++
      }
      out.push({ kind: ordered ? 'ol' : 'ul', items })
    } else if (t.startsWith(': ')) {
      const items: [string, string][] = []
      while (more() && lines[i]!.trim()) {
        const l = lines[i]!.trim()
        const entry = /^: (.+?) :: (.*)$/.exec(l)
        if (entry) items.push([entry[1]!, entry[2]!])
        else items[items.length - 1]![1] += ` ${l}`
        i++
      }
      out.push({ kind: 'dl', items })
    } else if ((m = /^> (NOTE|CAUTION|WARNING): (.*)$/.exec(t))) {
      let text = m[2]!
      i++
      while (more() && lines[i]!.trim().startsWith('> ')) text += ` ${lines[i++]!.trim().slice(2)}`
      out.push({ kind: 'note', label: m[1]!, text })
    } else if ((m = /^!fig ([a-z0-9-]+) \| (.+)$/.exec(t))) {
      i++
      const art: string[] = []
      while (more() && lines[i]!.startsWith('    ')) art.push(lines[i++]!.slice(4))
      out.push({ kind: 'fig', id: m[1]!, caption: m[2]!, art })
    } else if (t.startsWith('|')) {
      const rows: string[][] = []
      while (more() && lines[i]!.trim().startsWith('|')) {
        rows.push(lines[i++]!.trim().replace(/^\||\|$/g, '').split('|').map((c) => c.trim()))
      }
      out.push({ kind: 'table', rows })
    } else {
      let text = t
      i++
      while (more() && lines[i]!.trim() && !/^(#{2,3} |- |\d+\. |: |> |!fig |\|)/.test(lines[i]!.trim())) text += ` ${lines[i++]!.trim()}`
      out.push({ kind: 'p', text })
    }
  }
  return out
}

export function renderSection(src: string, opts: RenderOptions): RenderedSection {
  const parsed = blocks(src)
  const ctx: Ctx = { opts, notes: [], figures: [], figureNumbers: new Map() }
  let figN = 0
  for (const b of parsed) {
    if (b.kind !== 'fig') continue
    figN++
    ctx.figureNumbers.set(b.id, opts.part ? `${opts.part}-${figN}` : String(figN))
  }
  const headings: ManualHeading[] = []
  const html: string[] = []
  let lines = 0
  let h2 = 0
  let h3 = 0
  for (const b of parsed) {
    switch (b.kind) {
      case 'h': {
        if (b.level === 2) {
          h2++
          h3 = 0
        } else h3++
        const number = opts.part ? (b.level === 2 ? `${opts.part}.${h2}` : `${opts.part}.${h2}.${h3}`) : null
        const id = uniqueId(ctx, b.id ?? slugify(b.text))
        headings.push({ id, number, text: b.text, level: b.level })
        const num = number ? `<span class="h-num">${number}</span> ` : ''
        html.push(`<h${b.level} id="${id}">${num}${inline(ctx, b.text)}</h${b.level}>`)
        lines += 3
        break
      }
      case 'p':
        html.push(`<p>${inline(ctx, b.text)}</p>`)
        lines += wrapped(b.text) + 1
        break
      case 'ul':
      case 'ol':
        html.push(`<${b.kind}>${b.items.map((it) => `<li>${inline(ctx, it)}</li>`).join('')}</${b.kind}>`)
        lines += b.items.reduce((n, it) => n + wrapped(it), 1)
        break
      case 'dl': {
        const glossary = opts.slug === 'glossary'
        const items = b.items.map(([term, def]) => {
          const id = glossary ? uniqueId(ctx, `term-${slugify(term)}`) : null
          return `<dt${id ? ` id="${id}"` : ''}>${inline(ctx, term)}</dt><dd>${inline(ctx, def)}</dd>`
        })
        html.push(`<dl>${items.join('')}</dl>`)
        lines += b.items.reduce((n, [term, def]) => n + wrapped(term) + wrapped(def), 1)
        break
      }
      case 'note':
        html.push(`<aside class="manual-note" data-label="${b.label}"><strong>${b.label}:</strong> ${inline(ctx, b.text)}</aside>`)
        lines += wrapped(b.text) + 2
        break
      case 'fig': {
        const id = uniqueId(ctx, `fig-${b.id}`)
        ctx.figures.push(id)
        html.push(
          `<figure id="${id}"><pre class="fig-art" aria-hidden="true">${escapeHtml(b.art.join('\n'))}</pre>` +
            `<figcaption><span class="fig-label">FIG. ${ctx.figureNumbers.get(b.id)}</span> ${inline(ctx, b.caption)}</figcaption></figure>`,
        )
        lines += b.art.length + 3
        break
      }
      case 'table': {
        const [head, ...rest] = b.rows
        const cells = (row: string[], tag: 'th' | 'td') => `<tr>${row.map((c) => `<${tag}>${inline(ctx, c)}</${tag}>`).join('')}</tr>`
        html.push(`<table><thead>${cells(head ?? [], 'th')}</thead><tbody>${rest.map((r) => cells(r, 'td')).join('')}</tbody></table>`)
        lines += b.rows.reduce((n, r) => n + wrapped(r.join('   ')), 1)
        break
      }
    }
  }
  if (ctx.notes.length) {
    const items = ctx.notes.map((note, k) => {
      const id = `${opts.slug}-fn-${k + 1}`
      ctx.opts.taken.add(id)
      return `<li id="${id}">${note} <a class="fn-back" href="#${id}-ref" title="Return to the text">↑</a></li>`
    })
    html.push(`<section class="manual-notes"><p class="manual-notes-title">Notes</p><ol>${items.join('')}</ol></section>`)
    lines += ctx.notes.reduce((n, note) => n + wrapped(note), 2)
  }
  return { html: html.join('\n'), headings, figures: ctx.figures, lines }
}
