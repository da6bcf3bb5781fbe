import { getSchema } from '@tiptap/vue-3'
import { Link } from '@tiptap/extension-link'
import { DOMSerializer, type Schema } from '@tiptap/pm/model'
import StarterKit from '@tiptap/starter-kit'
import { yXmlFragmentToProseMirrorRootNode } from '@tiptap/y-tiptap'
import type * as Y from 'yjs'
import { isSafeLink } from './interaction'
import { noteText } from './search'

// A note's rich text is drawn by an editor only while someone works in it; every other note
// shows the same nodes drawn once from its fragment, so a board of many notes opens and pans
// without an editor (and its document listeners) per note.

/** Links keep every stored attribute, but only a safe address, a title, a new tab and noopener are drawn. */
export const SafeLink = Link.extend({
  addAttributes() {
    return {
      href: { default: null, rendered: false },
      target: { default: '_blank', rendered: false },
      rel: { default: 'noopener noreferrer nofollow', rendered: false },
      class: { default: null, rendered: false },
      title: { default: null, rendered: false },
    }
  },
  renderHTML({ mark }) {
    const href = mark.attrs.href
    const attrs: Record<string, string> = { target: '_blank', rel: 'noopener noreferrer nofollow' }
    if (isSafeLink(href)) attrs.href = href.trim()
    if (typeof mark.attrs.title === 'string') attrs.title = mark.attrs.title
    return ['a', attrs, 0]
  },
}).configure({ openOnClick: false, autolink: true, linkOnPaste: true, isAllowedUri: (url) => isSafeLink(url) })

/** The node and mark kinds of a note, without the sharing extensions (they add none). */
export const noteContentExtensions = () => [StarterKit.configure({ undoRedo: false, link: false }), SafeLink]

let schema: Schema | null = null
let serializer: DOMSerializer | null = null

/** Draws the fragment's nodes into the element, as the editor would show them; plain text if they do not fit. */
export function drawNote(el: HTMLElement, fragment: Y.XmlFragment): void {
  schema ??= getSchema(noteContentExtensions())
  serializer ??= DOMSerializer.fromSchema(schema)
  let drawn: Node
  try {
    const out = serializer.serializeFragment(yXmlFragmentToProseMirrorRootNode(fragment, schema).content, { document: el.ownerDocument })
    // as the editor does: an empty line, or one ending in a line break, keeps its height
    for (const block of out.querySelectorAll('p, h1, h2, h3, h4, h5, h6')) {
      if (!block.lastChild || (block.lastChild as Element).tagName === 'BR') block.appendChild(el.ownerDocument.createElement('br'))
    }
    drawn = out
  } catch {
    const p = el.ownerDocument.createElement('p')
    p.textContent = noteText(fragment)
    drawn = p
  }
  el.replaceChildren(drawn)
}
