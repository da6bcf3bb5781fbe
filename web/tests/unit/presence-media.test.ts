import { describe, expect, it } from 'vitest'
import { parseStats, parseFolder, sortFolders, upsertFolder } from '~/lib/api'
import { fileUrlToPath } from '~/lib/bridge'
import {
  boardMediaPath,
  documentLink,
  indexMediaPath,
  isOpenableUrl,
  mediaDisplayUrl,
  mediaFileName,
  parseBoardMediaPath,
  pickedFileKind,
  safeDecode,
} from '~/lib/media'
import { FrameSlot, publishedView, readRemoteUsers } from '~/lib/presence'

const user = { id: 'u2', name: 'Bea', color: '#00aa00' }
const colour = (_id: string, published: string) => (published.startsWith('#') && published.length === 7 ? published : '#777777')

describe('remote participants', () => {
  it('reads every valid field and leaves out this client and this user in another tab', () => {
    const states = new Map<number, unknown>([
      [1, { user: { id: 'me', name: 'Me', color: '#111111' } }],
      [2, { user, pointer: { x: 1, y: 2 }, selection: { objects: ['a', 'b'] }, drag: { objects: { a: { x: 3, y: 4 } } }, resize: { objects: { a: { width: 5, height: 6 } } }, view: { x: 7, y: 8, zoom: 1.5 } }],
      [3, { user: { id: 'me', name: 'Me (tab 2)', color: '#111111' } }],
      [4, {}],
    ])
    expect(readRemoteUsers(states, 1, 'me', colour)).toEqual([
      { clientId: 2, id: 'u2', name: 'Bea', color: '#00aa00', pointer: { x: 1, y: 2 }, selection: { objects: ['a', 'b'] }, drag: { objects: { a: { x: 3, y: 4 } } }, resize: { objects: { a: { width: 5, height: 6 } } }, view: { x: 7, y: 8, zoom: 1.5 } },
    ])
  })

  it.each([
    ['view', { x: 1, y: 1, zoom: 0 }],
    ['view', { x: 1, y: 1, zoom: -1 }],
    ['view', { x: 'a', y: 1, zoom: 1 }],
    ['view', { x: Infinity, y: 1, zoom: 1 }],
    ['pointer', { x: 1 }],
    ['pointer', { x: NaN, y: 1 }],
    ['selection', { objects: ['a', 3] }],
    ['selection', { objects: 'a' }],
    ['drag', { objects: { a: { x: 1, y: NaN } } }],
    ['drag', { objects: { a: null } }],
    ['resize', { objects: { a: { width: 1 } } }],
    ['resize', null],
  ])('a remote %s of %j is left out', (field, value) => {
    const [u] = readRemoteUsers(new Map([[2, { user, [field]: value }]]), 1, 'me', colour)
    expect(u).toBeDefined()
    expect((u as unknown as Record<string, unknown>)[field]).toBeNull()
  })

  it.each([
    [{ id: 'u2', name: 'Bea' }],
    [{ id: 5, name: 'Bea', color: '#00aa00' }],
    [{ id: '', name: 'Bea', color: '#00aa00' }],
    ['Bea'],
  ])('a state whose user is %j is not listed', (u) => {
    expect(readRemoteUsers(new Map([[2, { user: u }]]), 1, 'me', colour)).toEqual([])
  })

  it('a hostile colour goes through the colour rules; a long name is cut', () => {
    const [u] = readRemoteUsers(new Map([[2, { user: { ...user, color: 'url(javascript:x)', name: 'n'.repeat(500) } }]]), 1, 'me', colour)
    expect(u!.color).toBe('#777777')
    expect(u!.name).toHaveLength(60)
  })

  it('drag and resize entries named __proto__ or constructor stay plain data', () => {
    const state = JSON.parse(
      '{"user":{"id":"u2","name":"B","color":"#000000"},"drag":{"objects":{"__proto__":{"x":1,"y":2}}},' +
        '"resize":{"objects":{"constructor":{"width":3,"height":4}}}}',
    )
    const [u] = readRemoteUsers(new Map([[2, state]]), 1, 'me', colour)
    const drag = u!.drag!.objects
    const resize = u!.resize!.objects
    expect(Object.getOwnPropertyDescriptor(drag, '__proto__')?.value).toEqual({ x: 1, y: 2 })
    expect(drag['__proto__']).toEqual({ x: 1, y: 2 })
    expect(Object.keys(drag)).toEqual(['__proto__'])
    expect(resize['constructor']).toEqual({ width: 3, height: 4 })
    // an object nobody drags reads as missing, not as an inherited member
    for (const id of ['constructor', 'toString', 'hasOwnProperty']) expect(drag[id]).toBeUndefined()
    expect(resize['__proto__']).toBeUndefined()
  })

  it('the published view rounds the centre to 0.1 and the zoom to 4 decimals', () => {
    expect(publishedView(10.04, -3.25, 1.234567)).toEqual({ x: 10, y: -3.2, zoom: 1.2346 })
  })

  it('a frame slot publishes the latest value once per frame; null applies at once', () => {
    const frames: (() => void)[] = []
    const applied: unknown[] = []
    const slot = new FrameSlot<number>((v) => applied.push(v), { request: (fn) => frames.push(fn), cancel: () => frames.pop() })
    slot.set(1)
    slot.set(2)
    slot.set(3)
    expect(frames).toHaveLength(1)
    frames.shift()!()
    expect(applied).toEqual([3])
    slot.set(4)
    slot.set(null)
    expect(frames).toHaveLength(0)
    expect(applied).toEqual([3, null])
  })
})

describe('media references', () => {
  it.each([
    ['/media/folders/f00/images/k3j9x0q2zz', { folderId: 'f00', kind: 'images', mediaId: 'k3j9x0q2zz', suffix: '' }],
    ['/media/folders/f00/files/abc?original=1#x', { folderId: 'f00', kind: 'files', mediaId: 'abc', suffix: '?original=1#x' }],
    ['/media/folders/f00/images/abc/extra', null],
    ['/media/folders/f00/music/abc', null],
    ['/media/folders/F00/images/abc', null],
    ['/media/index/images/abc', null],
    ['/media/folders/%2e%2e/images/abc', null],
    ['http://x/media/folders/f00/images/abc', null],
    [42, null],
  ])('%j as board media is %j', (ref, expected) => {
    expect(parseBoardMediaPath(ref)).toEqual(expected)
  })

  it('references are built with encoded components', () => {
    expect(boardMediaPath('f00', 'videos', 'abc')).toBe('/media/folders/f00/videos/abc')
    expect(indexMediaPath('images', 'abc')).toBe('/media/index/images/abc')
  })

  it.each([
    ['/media/index/images/abc', false, '/media/index/images/abc?v=2'],
    ['/media/index/images/abc?x=1', false, '/media/index/images/abc?x=1&v=2'],
    ['/media/folders/f00/images/abc', false, '/media/folders/f00/images/abc'],
    ['/media/folders/f00/images/abc', true, 'http://127.0.0.1:3883/media/folders/f00/images/abc'],
    ['/media/index/images/abc', true, 'http://127.0.0.1:3883/media/index/images/abc?v=2'],
    ['data:image/png;base64,AAAA', true, 'data:image/png;base64,AAAA'],
    ['blob:http://h/123', false, 'blob:http://h/123'],
    ['data:text/html,<script>', false, ''],
    ['javascript:alert(1)', false, ''],
    ['https://elsewhere.example/a.png', false, ''],
    ['//elsewhere.example/media/a.png', false, ''],
    ['/media/../api/session', false, ''],
    ['/media/%2e%2e/api/session', false, ''],
    ['/media/folders/%2E./api', false, ''],
    ['/media/folders/a%2fb/images/c', false, ''],
    ['/media/folders/%zz/images/c', false, ''],
    ['', false, ''],
    [null, false, ''],
  ])('%j is shown (desktop %s) at %j', (ref, desktop, expected) => {
    expect(mediaDisplayUrl(ref, { desktop, httpBase: 'http://127.0.0.1:3883' })).toBe(expected)
  })

  it.each([
    ['/media/folders/f/files/a', 'report.pdf', '/media/folders/f/files/a?original=1&name=report.pdf'],
    ['/media/folders/f/files/a?x=1', 'a b.pdf', '/media/folders/f/files/a?x=1&original=1&name=a%20b.pdf'],
    ['/media/folders/f/files/a', undefined, '/media/folders/f/files/a?original=1'],
  ])('the link of %j named %j is %j', (ref, name, link) => {
    expect(documentLink(ref, name)).toBe(link)
  })

  it.each([
    ['%E0%A4%A', '%E0%A4%A'],
    ['a%20b', 'a b'],
    ['100%', '100%'],
  ])('decoding %j gives %j', (text, decoded) => {
    expect(safeDecode(text)).toBe(decoded)
  })

  it('a media file name is the last segment, decoded, or raw when the escape is bad', () => {
    expect(mediaFileName('/media/folders/f/files/My%20Plan.pdf?original=1')).toBe('My Plan.pdf')
    expect(mediaFileName('/media/folders/f/files/bad%E0%A4%A.pdf')).toBe('bad%E0%A4%A.pdf')
  })

  it.each([
    ['https://example.org/x', true],
    ['http://10.0.0.1:3883/', true],
    ['/media/folders/f/files/a', true],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['//evil.example/', false],
    ['/api/session', false],
    ['/media/%2e%2e/api/session', false],
    ['/media/folders/f/files/a?original=1&name=a.pdf', true],
    ['mailto:a@b.c', false],
  ])('%j can be opened: %s', (url, ok) => {
    expect(isOpenableUrl(url)).toBe(ok)
  })

  it.each([
    ['video/mp4', 'x', 'video'],
    ['image/png', 'x', 'image'],
    ['application/pdf', 'x.png', 'document'],
    ['application/octet-stream', 'x.PNG', 'image'],
    ['', 'clip.mkv', 'video'],
    ['', 'notes', 'document'],
  ])('a picked file of type %j named %j is a %s', (mime, name, kind) => {
    expect(pickedFileKind(mime, name)).toBe(kind)
  })

  it.each([
    ['file:///home/ana/My%20File.png', '/home/ana/My File.png'],
    ['file:///C:/Users/ana/a.png', 'C:/Users/ana/a.png'],
    ['file:///home/bad%E0%A4%A', '/home/bad%E0%A4%A'],
    ['/plain/path', '/plain/path'],
  ])('the dialog result %j is the path %j', (value, path) => {
    expect(fileUrlToPath(value)).toBe(path)
  })
})

describe('case files and statistics from the host', () => {
  it('folders are checked, bad ones dropped, sorted newest first and upserted by id', () => {
    const list = [
      { id: 'old', name: 'Old', color: '#112233', createdAt: 1, archived: false, isTemplate: false },
      { id: 'new', name: 'New', color: 'red', createdAt: 5, archived: 'yes', isTemplate: true },
      { id: '../x', name: 'Bad', color: '#112233', createdAt: 9 },
    ].map(parseFolder).filter((f) => f !== null)
    const sorted = sortFolders(list)
    expect(sorted.map((f) => f.id)).toEqual(['new', 'old'])
    expect(sorted[0]).toMatchObject({ color: '#f5d76e', archived: false, isTemplate: true })
    const next = upsertFolder(sorted, { id: 'old', name: 'Old 2', color: '#112233', createdAt: 10, archived: false, isTemplate: false })
    expect(next.map((f) => [f.id, f.name])).toEqual([['old', 'Old 2'], ['new', 'New']])
  })

  it('statistics default absent counts to 0 and read event kinds with their old names', () => {
    const stats = parseStats({
      f1: { objectCount: 3, noteCount: -1, events: [{ date: '2026-01-01', repeat: 'daily', eventType: 'work' }, { date: 5, repeat: 'weekly', eventType: 'open' }, { eventType: 'party' }, null] },
      'bad id': { objectCount: 1 },
    })
    expect(Object.keys(stats)).toEqual(['f1'])
    expect(stats['constructor']).toBeUndefined()
    expect(parseStats({ constructor: { objectCount: 2 } })['constructor']).toMatchObject({ objectCount: 2, noteCount: 0 })
    expect(stats.f1).toMatchObject({ objectCount: 3, noteCount: 0, pinMapCount: 0, contactCount: 0, lastUpdatedAt: null })
    expect(stats.f1!.events).toEqual([
      { date: '2026-01-01', repeat: 'none', eventType: 'workshop' },
      { date: '', repeat: 'weekly', eventType: 'deadline' },
      { date: '', repeat: 'none', eventType: 'gathering' },
    ])
  })
})

