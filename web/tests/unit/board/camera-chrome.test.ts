import { describe, expect, it } from 'vitest'
import { isSafeLink, menuPlace } from '~/lib/board/interaction'
import { CANNOT_OPEN_TIP, NOT_SAVING_TIP, connectAddresses, joinAddress, networkLine, runtimeWord, statusLine, type RuntimeFacts, type StatusFacts } from '~/lib/board/statusLine'

const idle: StatusFacts = { placementError: null, moveError: null, filing: null, placingLabel: null, drawingThread: false, selectedCount: 0, touch: false }

describe('status line', () => {
  it.each([
    ['nothing', {}, 'Ready', 'No record is selected. Click one to select it.'],
    ['a selection', { selectedCount: 3 }, '3 selected', 'Click the delete button to take the selected records off the board.'],
    ['a thread', { drawingThread: true, selectedCount: 1 }, 'Click a pin to connect, or empty cork to pin a new record', 'The thread follows the pointer until you tie it off.'],
    ['a thread on touch', { drawingThread: true, touch: true }, 'Tap a pin to connect, or empty cork to pin a new record', 'The thread follows the pointer until you tie it off.'],
    ['placing', { placingLabel: 'text note', drawingThread: true }, 'Click the cork to place the text note', 'Press [ESC] to cancel.'],
    ['filing', { filing: { count: 2, name: 'Rent strike' }, placingLabel: 'label' }, 'Filing 2 records in Rent strike', 'The host saves the new case file first. Vantry takes the records off this board after that.'],
    ['a failed move', { moveError: 'No move.', filing: { count: 2, name: 'x' } }, 'No move.', 'The records are on this board as they were.'],
    ['a failed placement', { placementError: 'Nope.', moveError: 'No move.' }, 'Nope.', 'Vantry placed nothing on the board.'],
  ] as const)('%s', (_n, facts, text, tip) => {
    expect(statusLine({ ...idle, ...facts })).toEqual({ text, tip })
  })
})

describe('runtime chip', () => {
  const ready: RuntimeFacts = { status: 'ready', error: null, boardOpenFailed: false, lost: false, persistenceDegraded: false, synced: true, connected: true }
  it.each([
    ['error first', { status: 'error', error: 'This board did not open.', boardOpenFailed: true }, 'Error', 'This board did not open.'],
    ['starting', { status: 'starting', lost: true }, 'Starting…', 'Starting…'],
    ['cannot open', { boardOpenFailed: true, lost: true }, 'Cannot open board', CANNOT_OPEN_TIP],
    ['lost', { lost: true, persistenceDegraded: true }, 'Disconnected', 'Disconnected'],
    ['not saving', { persistenceDegraded: true }, 'Not saving to disk', NOT_SAVING_TIP],
    ['synced', {}, 'Synced', 'Synced'],
    ['connected', { synced: false }, 'Connected', 'Connected'],
    ['connecting', { synced: false, connected: false }, 'Connecting…', 'Connecting…'],
  ] as const)('%s', (_n, facts, word, tip) => {
    const got = runtimeWord({ ...ready, ...facts } as RuntimeFacts)
    expect([got.word, got.tip]).toEqual([word, tip])
  })
})

describe('connect dialog', () => {
  it.each([
    ['a private address first', ['8.8.8.8', '172.20.1.2', '192.168.1.5'], 'example', 'http://172.20.1.2:3883'],
    ['172.32 is not private', ['172.32.0.1', '203.0.113.9'], null, 'http://172.32.0.1:3883'],
    ['the page host without addresses', [], 'board.lan', 'http://board.lan:3883'],
    ['never localhost', [], 'localhost', null],
  ] as const)('join address: %s', (_n, ips, host, want) => {
    expect(joinAddress(ips, 3883, host)).toBe(want)
  })

  it('lists the addresses, or the page host', () => {
    expect(connectAddresses(['10.0.0.2'], 3883, 'vantry-abc.local', null)).toEqual(['http://vantry-abc.local:3883', 'http://10.0.0.2:3883'])
    expect(connectAddresses([], 3883, null, null)).toEqual(['http://localhost:3883'])
    expect(connectAddresses(['10.0.0.2', '192.168.1.5'], 3883, null, 'board.lan')).toEqual(['http://10.0.0.2:3883', 'http://192.168.1.5:3883'])
    // the name comes only with local addresses
    expect(connectAddresses([], 3883, 'vantry-abc.local', 'board.lan')).toEqual(['http://board.lan:3883'])
    expect(networkLine({ kind: 'wifi', ssid: 'Hall' })).toBe('Wi-Fi: Hall')
    expect(networkLine({ kind: 'wifi', ssid: null })).toBe('Wi-Fi')
    expect(networkLine(null)).toBe('Wired network')
  })
})

describe('links and menus', () => {
  it.each([
    ['https://example.org', true],
    ['http://10.0.0.2:3883/board/x', true],
    ['mailto:ana@example.org', true],
    [' https://padded.example ', true],
    ['javascript:alert(1)', false],
    ['JAVASCRIPT:alert(1)', false],
    ['data:text/html,<b>x</b>', false],
    ['ftp://example.org', false],
    ['/relative', false],
    ['', false],
    [42, false],
  ] as const)('%s is safe: %s', (href, want) => {
    expect(isSafeLink(href)).toBe(want)
  })

  it('keeps the menu 8 px inside the area', () => {
    expect(menuPlace({ x: 10, y: 10 }, { width: 1000, height: 800 }, 300)).toEqual({ x: 10, y: 10 })
    expect(menuPlace({ x: 990, y: 790 }, { width: 1000, height: 800 }, 300)).toEqual({ x: 768, y: 492 })
    expect(menuPlace({ x: -5, y: -5 }, { width: 1000, height: 800 }, 300)).toEqual({ x: 8, y: 8 })
  })
})
