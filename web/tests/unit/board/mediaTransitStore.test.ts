import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { Folder } from '~/lib/api'
import { setOfficeScope } from '~/lib/officeScope'
import { makeSessionSafe } from '~/lib/session'
import { useCrdtBoardStore } from '~/stores/crdtBoard'
import { useHostSessionStore } from '~/stores/hostSession'
import { useMediaTransitStore } from '~/stores/mediaTransit'
import { installMemoryStorage } from '../memoryStorage'

// The transit store against a board opened offline in Node; the upload goes through the upload
// module to a request double that answers as the host's media route does.

const folder = (id: string): Folder => ({ id, name: 'Tenants', color: '#336699', createdAt: 1, archived: false, isTemplate: false })

interface Answer {
  status: number
  body: unknown
}
const sent: { url: string; name: string | null }[] = []
let answers: Answer[] = []

class FakeRequest {
  timeout = 0
  status = 0
  responseText = ''
  upload: { onprogress: ((e: { loaded: number; total: number; lengthComputable: boolean }) => void) | null } = { onprogress: null }
  onload: (() => void) | null = null
  onerror: (() => void) | null = null
  ontimeout: (() => void) | null = null
  onabort: (() => void) | null = null
  private url = ''
  open(_method: string, url: string) {
    this.url = url
  }
  send(body: FormData) {
    const file = body.get('file')
    sent.push({ url: this.url, name: file instanceof File ? file.name : null })
    const answer = answers.shift() ?? { status: 500, body: null }
    queueMicrotask(() => {
      this.upload.onprogress?.({ loaded: 1, total: 2, lengthComputable: true })
      this.status = answer.status
      this.responseText = JSON.stringify(answer.body)
      this.onload?.()
    })
  }
  abort() {}
}

async function openBoard() {
  setActivePinia(createPinia())
  const hostSession = useHostSessionStore()
  hostSession.session = makeSessionSafe({ wsUrl: '', wsPort: 1, httpPort: 4321, officeId: 'off1', officeName: 'Office', localIps: [] })
  hostSession.status = 'ready'
  hostSession.folders.list = async () => [folder('f1')]
  setOfficeScope('off1')
  const board = useCrdtBoardStore()
  expect(await board.openBoard('f1')).toBe(true)
  return { board, transits: useMediaTransitStore() }
}

// the copy runs on microtasks only (session read, request double, result), all done before the next task
const settled = () => new Promise((r) => setTimeout(r, 0))

beforeEach(() => {
  installMemoryStorage()
  setOfficeScope(null)
  sent.length = 0
  answers = []
  vi.stubGlobal('XMLHttpRequest', FakeRequest)
})
afterEach(() => {
  vi.unstubAllGlobals()
})

describe('the media transit store', () => {
  it('dropped files become cards of their own kinds at their places, with the host\'s file facts', async () => {
    const { board, transits } = await openBoard()
    answers = [
      { status: 200, body: { id: 'aaa111', kind: 'images', fileName: 'map.png', mime: 'image/png', size: 68 } },
      { status: 200, body: { id: 'bbb222', kind: 'files', fileName: 'plan.pdf', mime: 'application/pdf', size: 1536 } },
    ]
    const placed: string[] = []
    transits.onPlaced((id, kind) => placed.push(`${kind}:${id}`))
    transits.dropFiles([new File(['x'], 'map.png', { type: 'image/png' }), new File(['y'], 'plan.pdf', { type: 'application/pdf' })], { x: 100, y: 50 })
    expect(transits.transits.map((t) => t.kind)).toEqual(['image', 'document'])
    await settled()
    expect(sent).toEqual([
      { url: 'http://127.0.0.1:4321/api/folders/f1/media', name: 'map.png' },
      { url: 'http://127.0.0.1:4321/api/folders/f1/media', name: 'plan.pdf' },
    ])
    expect(transits.transits).toEqual([])
    const cards = board.objects.filter((o) => o.type !== 'folder')
    expect(cards.map((o) => [o.type, o.x, o.y, o.content])).toEqual([
      ['image', 100, 60, '/media/folders/f1/images/aaa111'],
      ['document', 120, 80, '/media/folders/f1/files/bbb222'],
    ])
    expect(cards[1]).toMatchObject({ fileName: 'plan.pdf', mime: 'application/pdf', size: 1536, filePath: '/media/folders/f1/files/bbb222' })
    expect(placed).toEqual(cards.map((c) => `${c.type}:${c.id}`))
  })

  it('a 413 keeps the transit with the "too large" text and writes nothing', async () => {
    const { board, transits } = await openBoard()
    answers = [{ status: 413, body: { error: 'payload_too_large' } }]
    transits.dropFiles([new File(['x'], 'big.mov', { type: '' })], { x: 0, y: 0 })
    await settled()
    expect(transits.transits.map((t) => [t.kind, t.error])).toEqual([['video', 'File is too large (max 100 MB)']])
    expect(board.objects.filter((o) => o.type !== 'folder')).toEqual([])
    transits.dismiss(transits.transits[0]!.id)
    expect(transits.transits).toEqual([])
  })
})

describe('choosing a file in the desktop', () => {
  // the shell's side of the bridge: replies by command, or by dialog action
  function shell(replies: Record<string, unknown>) {
    const calls: Record<string, unknown>[] = []
    vi.stubGlobal('__VANTRY_DESKTOP__', { contract: 1 })
    vi.stubGlobal('webkit', {
      messageHandlers: {
        vantry: {
          postMessage: async (m: Record<string, unknown>) => {
            calls.push(m)
            const key = m.op === 'invoke' ? String(m.command) : `${m.op}:${m.action}`
            return replies[key] ?? { ok: false, error: `no answer for ${key}` }
          },
        },
      },
    })
    return calls
  }
  const entry = { id: 'ccc333', kind: 'images', fileName: 'march.png', mime: 'image/png', size: 2048 }

  it('the kind\'s dialog, then the import command; the card waits for its click and goes there snapped', async () => {
    const calls = shell({ 'dialog:pick_file': { ok: true, value: 'file:///home/ana/My%20Maps/march.png' }, import_media: { ok: true, value: entry } })
    const { board, transits } = await openBoard()
    const id = await transits.choose('pinMap')
    expect(id).not.toBeNull()
    expect(transits.waitingKind).toBe('pinMap')
    await settled()
    expect(calls).toEqual([
      { op: 'dialog', action: 'pick_file', title: 'Select Image', filters: [{ name: 'Image Files', extensions: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg'] }] },
      { op: 'invoke', command: 'import_media', args: { folderId: 'f1', filePath: '/home/ana/My Maps/march.png' } },
    ])
    expect(board.objects.filter((o) => o.type !== 'folder')).toEqual([])
    transits.placeAt({ x: 95, y: 41 })
    const cards = board.objects.filter((o) => o.type !== 'folder')
    expect(cards.map((o) => [o.type, o.x, o.y, o.content])).toEqual([['pinMap', 100, 40, '/media/folders/f1/images/ccc333']])
    // a new pin map takes pins at once
    expect(transits.pinDropping).toBe(cards[0]!.id)
    expect(transits.waiting).toBeNull()
  })

  it.each([
    ['the desktop\'s own text', { ok: false, error: 'The file is larger than the host takes.' }, 'The file is larger than the host takes.'],
    ['"The host did not take the file." for an entry it cannot read', { ok: true, value: { id: 'x' } }, 'The host did not take the file.'],
  ])('a failed import shows %s in the toolbar and ends placing', async (_name, reply, text) => {
    shell({ 'dialog:pick_file': { ok: true, value: '/home/ana/big.mkv' }, import_media: reply })
    const { board, transits } = await openBoard()
    await transits.choose('video')
    await settled()
    expect(transits.toolbarRefusal?.error).toBe(text)
    expect(transits.waiting).toBeNull()
    expect(board.objects.filter((o) => o.type !== 'folder')).toEqual([])
  })

  it.each([
    ['/home/ana/photo.JPG', 'That file is an image. Place it with ADD IMAGE.'],
    ['/home/ana/clip.mov', 'That file is a video. Place it with ADD VIDEO.'],
  ])('%s picked for a document is refused and never imported', async (path, text) => {
    const calls = shell({ 'dialog:pick_file': { ok: true, value: path } })
    const { transits } = await openBoard()
    await transits.choose('document', { place: { x: 0, y: 0 } })
    await settled()
    expect(calls.map((c) => c.op)).toEqual(['dialog'])
    expect(calls[0]).toMatchObject({ title: 'Select Document', filters: [{ name: 'Documents' }] })
    expect(transits.transits.map((t) => t.error)).toEqual([text])
  })

  it('a dialog that fails shows its text in the toolbar instead of a silent rejection', async () => {
    shell({ 'dialog:pick_file': { ok: false, error: 'The dialog could not open.' } })
    const { board, transits } = await openBoard()
    await transits.choose('image')
    expect(transits.toolbarRefusal?.error).toBe('The dialog could not open.')
    expect(board.objects.filter((o) => o.type !== 'folder')).toEqual([])
  })

  it('a board left while the dialog was open gets no card and no import', async () => {
    let answer: (v: unknown) => void = () => {}
    const calls: Record<string, unknown>[] = []
    vi.stubGlobal('__VANTRY_DESKTOP__', { contract: 1 })
    vi.stubGlobal('webkit', {
      messageHandlers: {
        vantry: {
          postMessage: (m: Record<string, unknown>) => {
            calls.push(m)
            return new Promise((r) => (answer = r))
          },
        },
      },
    })
    const { board, transits } = await openBoard()
    const chosen = transits.choose('image', { place: { x: 0, y: 0 } })
    await settled()
    board.boardId = 'f2'
    answer({ ok: true, value: '/home/ana/march.png' })
    expect(await chosen).toBeNull()
    expect(calls.map((c) => c.op)).toEqual(['dialog'])
    expect(transits.transits).toEqual([])
  })

  it('a cancelled dialog records nothing and leaves the board as it was', async () => {
    const calls = shell({ 'dialog:pick_file': { ok: true, value: null } })
    const { transits } = await openBoard()
    expect(await transits.choose('image')).toBeNull()
    expect(calls.length).toBe(1)
    expect(transits.transits).toEqual([])
    expect(transits.waiting).toBeNull()
  })
})
