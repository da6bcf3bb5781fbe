import { describe, expect, it } from 'vitest'
import {
  ActivationGate,
  actionFailure,
  addPinPatch,
  cardMediaUrl,
  documentAction,
  documentBadge,
  documentHint,
  documentPickRefusal,
  documentSize,
  documentTitlePatch,
  droppedFileKind,
  heightForWidth,
  isPictureKind,
  naturalSizePatch,
  pinPlace,
  recolorPinPatch,
  resizePicture,
  shownFileName,
  sortedPins,
  widthForHeight,
  type DocumentCard,
  type ImageCard,
  type PinMapCard,
} from '~/lib/board/kinds/mediaCards'
import { cardInput, copyingText, dropPlaces, MediaTransits, progressText } from '~/lib/board/kinds/mediaTransit'
import { BUILT_KINDS, isMediaCardKind } from '~/lib/board/viewKinds'
import { patchWrites, readObject, seedObject } from '~/lib/board/record'
import { uploadFile, type UploadRequest } from '~/lib/upload'
import { makeBoard, rawMap } from './fixtures'

const read = <T>(values: Record<string, unknown>) => readObject('m', rawMap(values), 0) as T
const PATH = '/media/folders/f00/images/k3j9x0q2zz'

describe('reading media cards', () => {
  it.each([
    ['image', { frameStyle: 'polaroid', originalWidth: 0, aspectRatio: 0 }],
    ['video', { frameStyle: 'screen', duration: 0, isPlaying: false, currentTime: 0, volume: 1 }],
    ['pinMap', { heading: '', pins: {} }],
    ['document', { fileName: '', mime: '', size: 0, heading: '', width: 224, height: 164 }],
  ])('a %s takes its filePath from content when it has none, and content from filePath', (type, defaults) => {
    expect(read({ type, content: PATH })).toMatchObject({ filePath: PATH, content: PATH, ...defaults })
    expect(read({ type, filePath: PATH })).toMatchObject({ filePath: PATH, content: PATH })
  })

  it('a frame outside the kind reads its default; a negative size reads 0; a document keeps its box', () => {
    expect(read<ImageCard>({ type: 'image', frameStyle: 'screen' }).frameStyle).toBe('polaroid')
    expect(read({ type: 'video', frameStyle: 'polaroid' })).toMatchObject({ frameStyle: 'screen' })
    expect(read<DocumentCard>({ type: 'document', size: -5, width: 900 })).toMatchObject({ size: 0, width: 224 })
  })

  it.each([
    ['a pin with x 1.2 is not drawn', { x: 1.2, y: 0.5 }, null],
    ['a pin with y as text is not drawn', { x: 0.2, y: '0.5' }, null],
    ['a pin whose colour is 7 draws in the default', { x: 0, y: 1, color: 7 }, { x: 0, y: 1, color: '#c8d4c0', createdAt: 0 }],
    ['a pin whose colour is not #rrggbb draws in the default', { x: 0.5, y: 0.5, color: 'red;x:url(a)' }, { color: '#c8d4c0' }],
    ['a pin keeps its colour and time', { x: 0.5, y: 0.5, color: '#C5D4BE', createdAt: 4 }, { color: '#c5d4be', createdAt: 4 }],
  ])('%s', (_name, stored, expected) => {
    const map = read<PinMapCard>({ type: 'pinMap', 'pin:p': stored })
    if (expected === null) expect(map.pins.p).toBeUndefined()
    else expect(map.pins.p).toMatchObject(expected)
  })

  it('pins are drawn by createdAt, then id', () => {
    const map = read<PinMapCard>({ type: 'pinMap', 'pin:b': { x: 0, y: 0, createdAt: 2 }, 'pin:c': { x: 0, y: 0, createdAt: 1 }, 'pin:a': { x: 0, y: 0, createdAt: 2 } })
    expect(sortedPins(map).map((p) => p.id)).toEqual(['c', 'a', 'b'])
  })

  it.each(['fileName', 'filePath', 'mime', 'size'])('a patch of a document\'s %s writes nothing', (key) => {
    const doc = read<DocumentCard>({ type: 'document', content: PATH, fileName: 'a.pdf', mime: 'application/pdf', size: 3 })
    expect(patchWrites(doc, { [key]: key === 'size' ? 9 : 'b.exe' }, 9)).toEqual([])
    expect(patchWrites(doc, { heading: 'Plan' }, 9).map((w) => w.key)).toEqual(['heading', 'updatedAt'])
  })

  it('a new document takes its file facts and path at creation', () => {
    const seeded = Object.fromEntries(seedObject({ type: 'document', content: PATH, fileName: 'a.pdf', mime: 'application/pdf', size: 3 }, 0, 1).map((w) => [w.key, w.value]))
    expect(seeded).toMatchObject({ content: PATH, filePath: PATH, fileName: 'a.pdf', mime: 'application/pdf', size: 3, heading: '' })
  })
})

describe('proportions', () => {
  const polaroid = (over: Record<string, unknown> = {}) => read<ImageCard>({ type: 'image', width: 300, height: 200, ...over })

  it('a 1600 × 900 picture loaded into a polaroid 300 wide records its size and a height of 220, once', () => {
    const card = polaroid()
    const patch = naturalSizePatch(card, 1600, 900)
    expect(patch).toEqual({ originalWidth: 1600, originalHeight: 900, aspectRatio: 1600 / 900, height: 220 })
    const { board } = makeBoard()
    board.createObject({ type: 'image', id: 'i', width: 300, height: 200, content: PATH })
    board.updateObject('i', patch!)
    const after = board.objects.get('i') as ImageCard
    expect(after).toMatchObject({ originalWidth: 1600, originalHeight: 900, height: 220 })
    expect(naturalSizePatch(after, 800, 800)).toBeNull()
  })

  it.each([
    ['no width', 0, 900],
    ['a negative height', 10, -1],
    ['not a number', Number.NaN, 10],
  ])('a loaded picture with %s records nothing', (_name, w, h) => {
    expect(naturalSizePatch(polaroid(), w, h)).toBeNull()
  })

  it('resizing that polaroid mostly to the right to 395 stores 400 × 276', () => {
    const card = polaroid({ originalWidth: 1600, originalHeight: 900, height: 220 })
    expect(resizePicture(card, { width: 300, height: 220 }, { dx: 95, dy: 10 })).toEqual({ width: 400, height: 276 })
  })

  it.each([
    ['a mostly vertical move sets the height and derives the width', { dx: 5, dy: 30 }, { width: 360, height: 254 }],
    ['a small card stops at 80 wide', { dx: -400, dy: 0 }, { width: 80, height: 96 }],
  ])('%s', (_name, move, size) => {
    const card = polaroid({ originalWidth: 1600, originalHeight: 900, height: 220 })
    expect(resizePicture(card, { width: 300, height: 220 }, move)).toEqual(size)
  })

  it.each([
    ['a pin map', { type: 'pinMap', originalWidth: 1000, originalHeight: 500 }, 768, Math.round((768 - 2 * 0.018 * 768) / 2 + 2 * 0.018 * 768)],
    ['an evidence video', { type: 'video', frameStyle: 'evidence', originalWidth: 400, originalHeight: 200 }, 420, 240],
    ['a card without a natural size keeps its inner area', { type: 'image', frameStyle: 'none', width: 216, height: 136 }, 416, 236],
  ])('height for a width: %s', (_name, values, width, height) => {
    const card = read<ImageCard>(values)
    expect(heightForWidth(card, width)).toBe(height)
    expect(Math.abs(widthForHeight(card, height) - width)).toBeLessThanOrEqual(2)
  })

  it('a card with no inner area still has a usable ratio', () => {
    const card = read<ImageCard>({ type: 'image', width: 10, height: 10 })
    expect(Number.isFinite(heightForWidth(card, 300))).toBe(true)
  })
})

describe('addresses of a stored path', () => {
  it.each([
    [PATH, '/media/folders/f00/images/k3j9x0q2zz'],
    ['javascript:alert(1)', ''],
    ['data:image/png;base64,AAAA', ''],
    ['https://elsewhere.example/a.png', ''],
    ['/media/index/images/abc', ''],
    ['/media/folders/f00/images/abc/../x', ''],
    [42, ''],
  ])('the picture or poster of %j shows at %j', (path, url) => {
    expect(cardMediaUrl(path, { desktop: false })).toBe(url)
  })

  it('the desktop shows board media through its HTTP base', () => {
    expect(cardMediaUrl(PATH, { desktop: true, httpBase: 'http://127.0.0.1:3883' })).toBe(`http://127.0.0.1:3883${PATH}`)
  })

  const doc = (over: Record<string, unknown>) => read<DocumentCard>({ type: 'document', ...over })

  it.each([
    ['a .PDF offers Open', { content: '/media/folders/f00/files/abc', fileName: 'Plan.PDF' }, { action: 'open', url: '/media/folders/f00/files/abc?original=1&name=Plan.PDF' }],
    ['an .xlsx offers Save', { content: '/media/folders/f00/files/abc', fileName: 'sheet.xlsx' }, { action: 'save', url: '/media/folders/f00/files/abc?original=1&name=sheet.xlsx' }],
    ['a path with a query joins with &', { content: '/media/folders/f00/files/abc?x=1', fileName: 'a.md' }, { action: 'open', url: '/media/folders/f00/files/abc?x=1&original=1&name=a.md' }],
    ['no file name gives only original', { content: '/media/folders/f00/files/abc' }, { action: 'save', url: '/media/folders/f00/files/abc?original=1' }],
    ['javascript: offers nothing', { content: 'javascript:alert(1)', fileName: 'a.pdf' }, null],
    ['data: offers nothing', { content: 'data:text/html,<b>', fileName: 'a.pdf' }, null],
    ['another host offers nothing', { content: 'https://evil.example/media/folders/f00/files/abc', fileName: 'a.pdf' }, null],
    ['a protocol-relative path offers nothing', { content: '//evil.example/media/folders/f00/files/abc', fileName: 'a.pdf' }, null],
    ['an api path offers nothing', { content: '/api/session', fileName: 'a.pdf' }, null],
  ])('%s', (_name, values, action) => {
    expect(documentAction(doc(values))).toEqual(action)
  })

  it('failures name the action and the reason', () => {
    expect(actionFailure('open', 'No app for PDF')).toBe('Not opened: No app for PDF')
    expect(actionFailure('save', 'Disk full')).toBe('Not saved: Disk full')
  })

  it('a second activation within 800 ms is ignored', () => {
    const gate = new ActivationGate()
    expect([gate.pass(1000), gate.pass(1799), gate.pass(1800), gate.pass(1900)]).toEqual([true, false, true, false])
  })

  it.each([
    ['My%20Plan.pdf', 'My Plan.pdf'],
    ['bad%E0%A4%A.pdf', 'bad%E0%A4%A.pdf'],
    ['100%.pdf', '100%.pdf'],
  ])('the file name %j shows as %j', (stored, shown) => {
    expect(shownFileName(stored)).toBe(shown)
  })
})

describe('documents', () => {
  it.each([
    ['sheet.xlsx', '', 'XLSX'],
    ['Plan.PDF', '', 'PDF'],
    ['archive.tar.gz', '', 'GZ'],
    ['notes', 'text/markdown', 'MD'],
    ['notes', ' Application/PDF ; charset=x', 'PDF'],
    ['data.toolong', 'text/csv', 'CSV'],
    ['a.b-c', 'text/plain', 'TXT'],
    ['x', 'application/zip', 'FILE'],
    ['', '', 'FILE'],
  ])('%j of type %j carries the badge %s', (name, mime, badge) => {
    expect(documentBadge(name, mime)).toBe(badge)
  })

  it.each([
    [0, '0 B'],
    [999, '999 B'],
    [-3, '0 B'],
    [1000, '1 KB'],
    [1536, '1.5 KB'],
    [9_960, '10 KB'],
    [10_240_000, '10 MB'],
    [123_456_789, '123 MB'],
    [5_000_000_000_000, '5000 GB'],
    [Number.NaN, '0 B'],
  ])('%d bytes read %j', (bytes, shown) => {
    expect(documentSize(bytes)).toBe(shown)
  })

  it('the title is cut to 48 characters and trimmed; the hint is the file name or "What it is"', () => {
    expect(documentTitlePatch(`  ${'x'.repeat(60)}`)).toEqual({ heading: 'x'.repeat(46) })
    expect(documentHint({ fileName: 'a.pdf' })).toBe('a.pdf')
    expect(documentHint({ fileName: '' })).toBe('What it is')
  })
})

describe('files dropped or chosen', () => {
  it.each([
    ['application/octet-stream', 'clip.MOV', 'video'],
    ['application/octet-stream', 'README', 'document'],
    ['', 'map.webp', 'image'],
    ['video/webm', 'x.pdf', 'video'],
    ['image/svg+xml', 'x', 'image'],
    ['text/csv', 'x.png', 'document'],
  ])('type %j named %j makes a %s', (mime, name, kind) => {
    expect(droppedFileKind(mime, name)).toBe(kind)
  })

  it('a document card refuses pictures and videos with the text that says where they go', () => {
    expect(documentPickRefusal('image/png', 'a.png')).toBe('That file is an image. Place it with ADD IMAGE.')
    expect(documentPickRefusal('', 'a.mkv')).toBe('That file is a video. Place it with ADD VIDEO.')
    expect(documentPickRefusal('application/pdf', 'a.pdf')).toBeNull()
  })

  it('files dropped together go 24 apart right and down', () => {
    expect(dropPlaces({ x: 100, y: 50 }, 3)).toEqual([
      { x: 100, y: 50 },
      { x: 124, y: 74 },
      { x: 148, y: 98 },
    ])
  })
})

describe('pins', () => {
  const map = () => read<PinMapCard>({ type: 'pinMap', width: 768, height: 576, 'pin:a': { x: 0.1, y: 0.1, color: '#c5d4be', createdAt: 1 } })

  it('a click places a pin held within the map, in the drop colour', () => {
    expect(pinPlace(map(), { x: 384, y: 700 })).toEqual({ x: 0.5, y: 1 })
    const patch = addPinPatch(map(), { x: 0.5, y: 1 }, '#DCC4C4', 'b', 7)
    const writes = patchWrites(map(), patch, 9)
    expect(writes).toEqual([
      { key: 'pin:b', value: { id: 'b', x: 0.5, y: 1, color: '#dcc4c4', createdAt: 7 } },
      { key: 'updatedAt', value: 9 },
    ])
    expect(recolorPinPatch(map(), 'a', '#c4ccd8')?.pins.a?.color).toBe('#c4ccd8')
    expect(recolorPinPatch(map(), 'zz', '#c4ccd8')).toBeNull()
  })

  it('removing a pin that two threads use removes both in one step; undo restores the pin and both threads', () => {
    const { board, clock } = makeBoard()
    board.createObject({ type: 'pinMap', id: 'm', content: PATH })
    board.createObject({ type: 'text', id: 't' })
    board.updateObject('m', addPinPatch(board.objects.get('m') as PinMapCard, { x: 0.2, y: 0.3 }, '#c5d4be', 'p1', 1))
    board.updateObject('m', addPinPatch(board.objects.get('m') as PinMapCard, { x: 0.6, y: 0.3 }, '#c5d4be', 'p2', 2))
    board.createConnection('m', 'p1', 't', 't-pin-top-left')
    board.createConnection('m', 'p2', 'm', 'p1')
    board.createConnection('m', 'p2', 't', 't-pin-top-right')
    board.stopCapturing()
    clock.set(5000)
    board.deleteMapPin('m', 'p1')
    expect(Object.keys((board.objects.get('m') as PinMapCard).pins)).toEqual(['p2'])
    expect([...board.connections.values()].map((c) => c.sourcePinId + '>' + c.targetPinId)).toEqual(['p2>t-pin-top-right'])
    board.undo()
    expect(Object.keys((board.objects.get('m') as PinMapCard).pins).sort()).toEqual(['p1', 'p2'])
    expect(board.connections.size).toBe(3)
  })
})

describe('media transits', () => {
  const ok = (over: Record<string, unknown> = {}) =>
    ({ success: true, filePath: PATH, fileName: 'host.png', mime: 'image/png', size: 10, mediaId: 'k3j9x0q2zz', kind: 'images', ...over }) as const

  it('a transit without a place waits for the click; the card is made once both are known', () => {
    const t = new MediaTransits()
    const id = t.begin({ boardId: 'f1', kind: 'image', fileName: 'mine.png' })
    expect(t.waiting).toBe(id)
    t.progress(id, 0.4)
    expect(copyingText(t.get(id)!)).toBe('Copying mine.png')
    expect(progressText(t.get(id)!)).toBe('40%')
    t.finish(id, ok())
    expect(t.takeReady('f1')).toEqual([])
    t.place(id, { x: 30, y: 40 })
    expect(t.waiting).toBeNull()
    const [ready] = t.takeReady('f1')
    expect(cardInput(ready!)).toEqual({ type: 'image', x: 30, y: 40, content: PATH, fileName: 'host.png', mime: 'image/png', size: 10 })
    expect(t.list).toEqual([])
  })

  it('a placed transit that finishes while the page shows another board is dropped without a card', () => {
    const t = new MediaTransits()
    const id = t.begin({ boardId: 'f1', kind: 'document', fileName: 'a.pdf', place: { x: 0, y: 0 } })
    expect(t.waiting).toBeNull()
    t.finish(id, ok({ fileName: '' }))
    expect(t.get(id)!.file!.fileName).toBe('a.pdf')
    expect(t.takeReady('f2')).toEqual([])
    expect(t.list).toEqual([])
  })

  it.each([
    ['the host\'s reason', { success: false, error: 'File is too large (max 100 MB)' }, 'File is too large (max 100 MB)'],
    ['"The copy failed" without one', { success: false, error: '' }, 'The copy failed'],
  ] as const)('a refused copy keeps %s until dismissed, and ends placing mode', (_name, result, reason) => {
    const t = new MediaTransits()
    const id = t.begin({ boardId: 'f1', kind: 'video', fileName: 'a.mp4' })
    t.finish(id, result)
    expect(t.get(id)!.error).toBe(reason)
    expect(t.waiting).toBeNull()
    t.begin({ boardId: 'f1', kind: 'image', fileName: 'b.png', place: { x: 0, y: 0 } })
    expect(t.get(id)).toBeDefined()
    t.dismiss(id)
    expect(t.get(id)).toBeUndefined()
  })

  it('a finished unplaced transit goes when the next begins; a cancelled one when its copy ends', () => {
    const t = new MediaTransits()
    const first = t.begin({ boardId: 'f1', kind: 'image', fileName: 'a.png' })
    t.finish(first, ok())
    t.cancelPlacing()
    expect(t.get(first)).toBeUndefined()
    const second = t.begin({ boardId: 'f1', kind: 'image', fileName: 'b.png' })
    t.cancelPlacing()
    expect(t.get(second)!.cancelled).toBe(true)
    t.finish(second, ok())
    expect(t.get(second)).toBeUndefined()
    const third = t.begin({ boardId: 'f1', kind: 'image', fileName: 'c.png' })
    t.finish(third, ok())
    // a new placing ends the one still waiting for its click
    const fourth = t.begin({ boardId: 'f1', kind: 'image', fileName: 'd.png' })
    expect(t.waiting).toBe(fourth)
    expect(t.get(third)).toBeUndefined()
  })

  it('a copy through the upload module shows the host\'s "too large" text for a 413', async () => {
    const t = new MediaTransits()
    const id = t.begin({ boardId: 'f1', kind: 'image', fileName: 'big.png', place: { x: 0, y: 0 } })
    const request: UploadRequest = {
      open() {},
      send() {
        request.upload.onprogress?.({ loaded: 5, total: 10, lengthComputable: true })
        request.status = 413
        request.onload?.()
      },
      abort() {},
      timeout: 0,
      status: 0,
      responseText: '',
      upload: { onprogress: null },
      onload: null,
      onerror: null,
      ontimeout: null,
      onabort: null,
    }
    const seen: number[] = []
    t.onChange(() => seen.push(t.get(id)?.progress ?? -1))
    await t.run(id, (onProgress) =>
      uploadFile({ url: '/api/folders/f1/media', file: new Blob(['x']), fileName: 'big.png', target: { folderId: 'f1' }, onProgress, makeRequest: () => request }),
    )
    expect(seen).toContain(0.5)
    expect(t.get(id)!.error).toBe('File is too large (max 100 MB)')
    expect(t.takeReady('f1')).toEqual([])
  })

  it('a copy that throws still ends with a reason', async () => {
    const t = new MediaTransits()
    const id = t.begin({ boardId: 'f1', kind: 'image', fileName: 'a.png' })
    await t.run(id, async () => {
      throw new Error('Disk gone')
    })
    expect(t.get(id)!.error).toBe('Disk gone')
  })
})

describe('adding media cards', () => {
  it('the toolbar and the menu offer the four media kinds among the others, in the registry\'s order', () => {
    expect(BUILT_KINDS.map((k) => [k.type, k.addTip, k.picks])).toEqual([
      ['text', 'Add text note', 'nothing'],
      ['label', 'Add label', 'nothing'],
      ['image', 'Add image', 'image'],
      ['video', 'Add video', 'video'],
      ['pinMap', 'Add pin map', 'image'],
      ['document', 'Add document', 'document'],
      ['poll', 'Add poll', 'nothing'],
      ['todo', 'Add to-do list', 'nothing'],
      ['signup', 'Add sign-up sheet', 'nothing'],
      ['event', 'Add event', 'nothing'],
      ['folderLink', 'Link another board', 'caseFile'],
      ['contactCard', 'Place a contact card', 'indexCard'],
    ])
  })

  it.each([
    ['image', true, true],
    ['video', true, true],
    ['pinMap', true, true],
    ['document', true, false],
    ['poll', false, false],
    ['text', false, false],
  ] as const)('%s: starts with a file choice %s, keeps its proportions %s', (type, media, picture) => {
    expect(isMediaCardKind(type)).toBe(media)
    expect(isPictureKind(type)).toBe(picture)
  })
})
