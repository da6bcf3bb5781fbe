import { spawn, type ChildProcess } from 'node:child_process'
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { createInterface } from 'node:readline'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { createCardIn, readCardFrom } from '~/lib/indexDoc'
import { SyncRoom } from '~/lib/syncRoom'
import { WebSocket } from './wireServer'

// The sync room against the real host program. (Its 4401 close is tested against the small server
// in syncRoom.test.ts: today the host may reset a socket that already sent its first message, which
// a client sees as 1006 before the 4401 arrives.)
const buildDir = process.env.VANTRY_BUILD_DIR ?? resolve(__dirname, '../../../build')
const serverPath = join(buildDir, 'host', 'vantry-server')
const built = existsSync(serverPath)

interface Ready {
  httpPort: number
  wsUrl: string
  officeId: string
}

let child: ChildProcess | null = null
let ready: Ready
let dir = ''
const rooms: SyncRoom[] = []

beforeAll(async () => {
  if (!built) return
  ;(globalThis as { WebSocket?: unknown }).WebSocket ??= WebSocket
  dir = mkdtempSync(join(tmpdir(), 'vantry-wire-'))
  writeFileSync(join(dir, 'index.html'), '<!doctype html>')
  child = spawn(serverPath, ['--office', join(dir, 'office'), '--create', '--http-port', '0', '--ws-port', '0', '--no-mdns', '--print-ready', '--web-root', dir], { stdio: ['ignore', 'pipe', 'inherit'] })
  ready = await new Promise<Ready>((ok, fail) => {
    child!.once('exit', (code) => fail(new Error(`vantry-server exited with ${code}`)))
    createInterface({ input: child!.stdout! }).on('line', (line) => {
      if (line.startsWith('VANTRY_HOST_SERVICES_READY ')) ok(JSON.parse(line.slice(line.indexOf(' ') + 1)))
    })
  })
}, 60_000)

afterAll(async () => {
  for (const room of rooms.splice(0)) room.destroy()
  if (child && child.exitCode === null) {
    const exited = new Promise((r) => child!.once('exit', r))
    child.kill('SIGTERM')
    await exited
  }
  if (dir) rmSync(dir, { recursive: true, force: true })
})

function room(name: string, withAwareness = false) {
  const r = new SyncRoom(name, { withAwareness, WebSocketImpl: WebSocket as unknown as typeof globalThis.WebSocket })
  rooms.push(r)
  return r
}

describe.skipIf(!built)('sync room against vantry-server', () => {
  it('two rooms of the index sync a card through the host', async () => {
    const name = `office:${ready.officeId}/index`
    const a = room(name)
    const b = room(name)
    a.connect(ready.wsUrl)
    b.connect(`${ready.wsUrl}/`)
    await Promise.all([a.whenSynced(), b.whenSynced()])
    const arrived = new Promise<void>((ok) => b.document.on('update', () => readCardFrom(b.document, 'c1') && ok()))
    createCardIn(a.document, 'c1', { name: 'Ana', role: 'Chair' })
    await arrived
    expect(readCardFrom(b.document, 'c1')).toMatchObject({ name: 'Ana', role: 'Chair' })
    expect(a.network).toMatchObject({ status: 'connected', synced: true, url: ready.wsUrl })
  })
})
