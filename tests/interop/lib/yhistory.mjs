// Seeded random edit histories made with the real yjs: several clients edit maps, arrays, text
// and XML concurrently and sync now and then (receiving each other's updates out of order), and
// every local transaction's update is kept. Same seed, same history.
import * as Y from 'yjs'

// mulberry32: small, fast and good enough to pick edits.
export const makeRandom = (seed) => {
  let a = seed >>> 0
  const next = () => {
    a = (a + 0x6D2B79F5) >>> 0
    let t = a
    t = Math.imul(t ^ (t >>> 15), t | 1)
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
  const r = {
    next,
    int: (lo, hi) => lo + Math.floor(next() * (hi - lo + 1)), // inclusive
    chance: (p) => next() < p,
    pick: (list) => list[Math.floor(next() * list.length)],
    shuffle: (list) => {
      const out = list.slice()
      for (let i = out.length - 1; i > 0; i--) {
        const j = Math.floor(next() * (i + 1))
        ;[out[i], out[j]] = [out[j], out[i]]
      }
      return out
    }
  }
  return r
}

const WORDS = ['a', 'b', 'hello', ' ', 'wörld', '🙂', '👩‍👩‍👧', 'e\u0301', '漢字', '\n', 'xyz', '"q"', '<&>', '🎉🎉']
const KEYS = ['k0', 'k1', 'k2', 'title', 'ünï', '🔑', '1', '10', '__proto__x']
const ATTR_NAMES = ['class', 'id', 'data-x', 'href', 'Z']
const TAGS = ['p', 'h1', 'li', 'ul', 'DIV', 'my-node']
const FORMATS = [
  { bold: true }, { italic: true }, { bold: null }, { italic: null }, { bold: true, italic: true },
  { link: { href: 'https://e.x/?a=1&b' } }, { color: 'red' }, { code: true }
]

// A fresh object each time: yjs writes into the attributes it is given.
const format = (r) => ({ ...r.pick(FORMATS) })

const primitive = (r) => {
  switch (r.int(0, 13)) {
    case 0: return r.int(-1000, 1000)
    case 1: return r.pick([0, -0, 2 ** 31, -(2 ** 31) - 1, 2 ** 53 - 1, -(2 ** 53) + 1, 2 ** 32])
    case 2: return r.pick([0.5, -1.25, 1e-7, 1e21, 123.456, Math.PI, 5e-324])
    case 3: return r.pick(WORDS) + r.pick(WORDS)
    case 4: return r.chance(0.5)
    case 5: return null
    case 6: return [r.int(0, 9), r.pick(WORDS), { n: r.int(0, 3) }]
    case 7: return { a: r.int(0, 5), b: [true, null, 'x'], c: { d: r.pick(WORDS) }, 2: 'two', 1: 'one' }
    case 8: return new Uint8Array([r.int(0, 255), r.int(0, 255), 7])
    case 9: return r.chance(0.2) ? undefined : ''
    case 10: return 2 ** 40 + r.int(0, 99) // a large integer
    case 11: return 'x'.repeat(r.int(0, 3)) + r.pick(WORDS)
    case 12: return '\u0000\u001f\u2028' + r.pick(WORDS)
    default: return r.pick(WORDS)
  }
}

// A text with a chance of emoji and combining marks; splitSurrogates lets indices fall inside a
// surrogate pair (yjs replaces both halves with U+FFFD then).
const textIndex = (r, ytext, splitSurrogates) => {
  const s = ytext.toString()
  let i = r.int(0, s.length)
  if (!splitSurrogates) {
    while (i > 0 && i < s.length && s.charCodeAt(i) >= 0xDC00 && s.charCodeAt(i) <= 0xDFFF) i--
  }
  return i
}

const textRange = (r, ytext, splitSurrogates) => {
  const s = ytext.toString()
  const i = textIndex(r, ytext, splitSurrogates)
  let end = Math.min(s.length, i + r.int(1, 6))
  if (!splitSurrogates) {
    while (end < s.length && s.charCodeAt(end) >= 0xDC00 && s.charCodeAt(end) <= 0xDFFF) end++
  }
  return [i, end - i]
}

const editText = (r, t, opts) => {
  const len = t.length
  const op = len === 0 ? 0 : r.int(0, 9)
  if (op <= 4) {
    const attrs = r.chance(0.4) ? format(r) : undefined
    t.insert(textIndex(r, t, opts.splitSurrogates), r.pick(WORDS) + (r.chance(0.3) ? r.pick(WORDS) : ''), attrs)
  } else if (op <= 6) {
    const [i, n] = textRange(r, t, opts.splitSurrogates)
    if (n > 0) t.delete(i, n)
  } else if (op <= 8) {
    const [i, n] = textRange(r, t, opts.splitSurrogates)
    if (n > 0) t.format(i, n, format(r))
  } else {
    t.insertEmbed(textIndex(r, t, opts.splitSurrogates), { image: r.pick(WORDS) }, r.chance(0.5) ? { bold: true } : undefined)
  }
}

// Live shared types of one kind reachable from a root (the root included).
const collect = (type, out) => {
  out.push(type)
  const visit = (v) => { if (v instanceof Y.AbstractType) collect(v, out) }
  if (type instanceof Y.Map) type.forEach(visit)
  else if (type instanceof Y.Array) type.forEach(visit)
  else if (type instanceof Y.XmlFragment || type instanceof Y.XmlElement) type.toArray().forEach(visit)
  return out
}

const newNested = (r, depth) => {
  const kind = depth > 2 ? 3 : r.int(0, 3)
  if (kind === 0) {
    const m = new Y.Map()
    for (let i = r.int(0, 2); i > 0; i--) m.set(r.pick(KEYS), primitive(r))
    if (depth < 2 && r.chance(0.3)) m.set('inner', newNested(r, depth + 1))
    return m
  }
  if (kind === 1) {
    const a = new Y.Array()
    a.insert(0, [primitive(r), primitive(r)].slice(0, r.int(0, 2)).filter((v) => v !== undefined))
    return a
  }
  if (kind === 2) {
    const t = new Y.Text()
    t.insert(0, r.pick(WORDS), r.chance(0.3) ? { bold: true } : undefined)
    return t
  }
  return primitive(r)
}

const editMap = (r, root) => {
  const maps = collect(root, []).filter((t) => t instanceof Y.Map)
  const m = r.pick(maps)
  const op = r.int(0, 9)
  if (op <= 4 || m.size === 0) m.set(r.pick(KEYS), newNested(r, 0))
  else if (op <= 6) m.delete(r.pick([...m.keys(), r.pick(KEYS)]))
  else {
    // edit something nested in place
    const nested = collect(root, []).filter((t) => !(t instanceof Y.Map) || t !== root)
    const t = r.pick(nested)
    if (t instanceof Y.Text) editText(r, t, {})
    else if (t instanceof Y.Array) editArray(r, t)
    else if (t instanceof Y.Map) t.set(r.pick(KEYS), primitive(r))
  }
}

const editArray = (r, a) => {
  const op = a.length === 0 ? 0 : r.int(0, 9)
  if (op <= 5) {
    const items = []
    for (let i = r.int(1, 3); i > 0; i--) items.push(r.chance(0.2) ? newNested(r, 1) : primitive(r))
    a.insert(r.int(0, a.length), items.filter((v) => v !== undefined))
  } else if (op <= 8) {
    const i = r.int(0, a.length - 1)
    a.delete(i, Math.min(a.length - i, r.int(1, 3)))
  } else {
    const nested = collect(a, []).filter((t) => t !== a)
    if (nested.length > 0) {
      const t = r.pick(nested)
      if (t instanceof Y.Text) editText(r, t, {})
      else if (t instanceof Y.Map) t.set(r.pick(KEYS), primitive(r))
      else if (t instanceof Y.Array) t.push([primitive(r)].filter((v) => v !== undefined))
    } else {
      a.push([r.int(0, 9)])
    }
  }
}

// Attribute values are usually text, but yjs takes any value and prints it with String().
const attrValue = (r) => r.chance(0.8)
  ? r.pick(['v', '1', 'a b', 'ü"<', '&amp;', '', '🙂'])
  : r.pick([42, -0.5, 1e21, true, null, { a: 1 }, [1, 'b'], BigInt(r.int(-9, 9)) * 10000000000n])

const newXmlNode = (r, depth) => {
  if (depth > 1 || r.chance(0.4)) {
    const t = new Y.XmlText()
    t.insert(0, r.pick(WORDS), r.chance(0.5) ? format(r) : undefined)
    return t
  }
  const el = new Y.XmlElement(r.pick(TAGS))
  for (let i = r.int(0, 2); i > 0; i--) el.setAttribute(r.pick(ATTR_NAMES), attrValue(r))
  for (let i = 0, n = r.int(0, 2); i < n; i++) el.insert(i, [newXmlNode(r, depth + 1)])
  return el
}

const editXml = (r, frag, opts) => {
  const all = collect(frag, [])
  const containers = all.filter((t) => t instanceof Y.XmlFragment || t instanceof Y.XmlElement)
  const texts = all.filter((t) => t instanceof Y.XmlText)
  const elements = all.filter((t) => t instanceof Y.XmlElement)
  const op = r.int(0, 9)
  if (op <= 3 || (texts.length === 0 && elements.length === 0)) {
    const c = r.pick(containers)
    c.insert(r.int(0, c.length), [newXmlNode(r, c === frag ? 0 : 1)])
  } else if (op <= 5 && texts.length > 0) {
    editText(r, r.pick(texts), opts)
  } else if (op <= 7 && elements.length > 0) {
    const el = r.pick(elements)
    if (r.chance(0.7)) el.setAttribute(r.pick(ATTR_NAMES), attrValue(r))
    else el.removeAttribute(r.pick(ATTR_NAMES))
  } else {
    const c = r.pick(containers)
    if (c.length > 0) {
      const i = r.int(0, c.length - 1)
      c.delete(i, Math.min(c.length - i, r.int(1, 2)))
    }
  }
}

export const ROOTS = [
  { name: 'm', kind: 'map' },
  { name: 'a', kind: 'array' },
  { name: 't', kind: 'text' },
  { name: 'x', kind: 'xml' }
]

export const rootOf = (doc, { name, kind }) =>
  kind === 'map' ? doc.getMap(name)
    : kind === 'array' ? doc.getArray(name)
      : kind === 'text' ? doc.getText(name)
        : doc.getXmlFragment(name)

// What yjs says a root holds: JSON.stringify(toJSON()) for map and array, toString() for text and
// XML.
export const rootString = (doc, root) => {
  const t = rootOf(doc, root)
  return root.kind === 'map' || root.kind === 'array' ? JSON.stringify(t.toJSON()) : t.toString()
}

const REMOTE = Symbol('remote')

/**
 * @param {number} seed
 * @param {{transactions?: number}} [options]
 * @returns {{seed: number, roots: Array<{name: string, kind: string}>, updates: Uint8Array[]}}
 */
export const generateHistory = (seed, options = {}) => {
  const r = makeRandom(seed)
  const transactions = options.transactions ?? (r.chance(0.1) ? r.int(40, 120) : r.int(5, 40))
  const opts = { splitSurrogates: r.chance(0.15) }
  const clientCount = r.int(2, 4)
  const ids = new Set()
  while (ids.size < clientCount) {
    ids.add(r.chance(0.2) ? r.pick([0, 1, 2 ** 31, 2 ** 32 - 1, 2 ** 40 + 3, 2 ** 53 - 1]) : r.int(0, 2 ** 32 - 1))
  }
  const updates = []
  const clients = [...ids].map((id) => {
    const doc = new Y.Doc({ gc: true })
    doc.clientID = id
    doc.on('update', (u, origin) => { if (origin !== REMOTE) updates.push(u) })
    return { doc, seen: 0 }
  })
  const roots = ROOTS.filter(() => r.chance(0.8))
  if (roots.length === 0) roots.push(r.pick(ROOTS))
  const syncRate = r.pick([0.05, 0.2, 0.5])

  for (let tx = 0; tx < transactions; tx++) {
    const c = r.pick(clients)
    c.doc.transact(() => {
      for (let n = r.int(1, 3); n > 0; n--) {
        const root = r.pick(roots)
        const t = rootOf(c.doc, root)
        if (root.kind === 'map') editMap(r, t)
        else if (root.kind === 'array') editArray(r, t)
        else if (root.kind === 'text') editText(r, t, opts)
        else editXml(r, t, opts)
      }
    })
    // Some client catches up on what it has not seen yet, in a random order.
    if (r.chance(syncRate)) {
      const d = r.pick(clients)
      const missing = r.shuffle(updates.slice(d.seen))
      for (const u of missing) Y.applyUpdate(d.doc, u, REMOTE)
      d.seen = updates.length
    }
    // Now and then a client's whole state (merged and garbage-collected structs), a merge of some
    // updates (with gaps, so skips) or a diff of one joins the stream.
    if (r.chance(0.05)) updates.push(Y.encodeStateAsUpdate(r.pick(clients).doc))
    if (r.chance(0.04) && updates.length > 2) {
      updates.push(Y.mergeUpdates(updates.filter(() => r.chance(0.4))))
    }
    if (r.chance(0.04) && updates.length > 2) {
      const sv = Y.encodeStateVector(r.pick(clients).doc)
      updates.push(Y.diffUpdate(r.pick(updates), sv))
    }
  }
  for (const c of clients) c.doc.destroy()
  return { seed, roots, updates }
}
