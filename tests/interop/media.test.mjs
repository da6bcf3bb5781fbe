// Media end to end through the built vantry-server: curl uploads of every
// kind, thumbnails, serving with ranges, a hostile image, and a seeded case
// file built by the real yjs, its carried media and its board read back
// through the statistics.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, execFileSync } from 'node:child_process'
import { mkdtempSync, rmSync, writeFileSync, readFileSync, existsSync, readdirSync, statSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { once } from 'node:events'
import * as Y from 'yjs'

const build = process.env.VANTRY_BUILD_DIR
const source = process.env.VANTRY_SOURCE_DIR
const server = join(build, 'host', 'vantry-server')
const webRoot = join(source, 'web', '.output', 'public')
const root = mkdtempSync(join(tmpdir(), 'vantry-media-interop-'))
const office = join(root, 'office')
const fixtures = join(root, 'fixtures')
let child
let ready
let base

before(async () => {
  execFileSync('mkdir', ['-p', fixtures])
  child = spawn(server, ['serve', '--office', office, '--create', '--http-port', '0', '--ws-port', '0',
    '--no-mdns', '--print-ready', '--web-root', webRoot], { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, VANTRY_LOG: 'warn' } })
  let out = ''
  child.stdout.setEncoding('utf8')
  child.stderr.resume()
  ready = await new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      out += chunk
      const line = out.split('\n').find((l) => l.startsWith('VANTRY_HOST_SERVICES_READY '))
      if (line) resolve(JSON.parse(line.slice('VANTRY_HOST_SERVICES_READY '.length)))
    })
    child.on('exit', (code) => reject(new Error(`serve ended with ${code}: ${out}`)))
  })
  base = `http://127.0.0.1:${ready.httpPort}`
})

after(async () => {
  if (child && child.exitCode === null) {
    child.kill('SIGTERM')
    await once(child, 'exit')
  }
  rmSync(root, { recursive: true, force: true })
})

// curl -F upload; the reply's status and parsed JSON body.
function upload (path, form, extra = []) {
  const out = execFileSync('curl', ['-sS', '-o', '-', '-w', '\n%{http_code}', ...extra, '-F', form, base + path],
    { encoding: 'utf8', maxBuffer: 1 << 26 })
  const cut = out.lastIndexOf('\n')
  const body = out.slice(0, cut)
  return { status: Number(out.slice(cut + 1)), body, json: body.startsWith('{') ? JSON.parse(body) : null }
}

function vipsImage (file, width, height) {
  // A gradient photograph written by libvips' own command line.
  const v = join(fixtures, `g${width}x${height}.v`)
  execFileSync('vips', ['xyz', v, String(width), String(height)])
  const band = join(fixtures, `b${width}x${height}.v`)
  execFileSync('vips', ['extract_band', v, band, '0'])
  const u = join(fixtures, `u${width}x${height}.v`)
  execFileSync('vips', ['cast', band, u, 'uchar'])
  execFileSync('vips', ['copy', u, file])
  return file
}

function dimensions (file) {
  return [Number(execFileSync('vipsheader', ['-f', 'width', file], { encoding: 'utf8' })),
    Number(execFileSync('vipsheader', ['-f', 'height', file], { encoding: 'utf8' }))]
}

test('every media kind lands in its directory with the right thumbnail', async () => {
  const photo = vipsImage(join(fixtures, 'Photo.JPG'), 4000, 3000)
  const board = upload('/api/folders/default/media', `file=@${photo};type=image/jpeg`)
  assert.equal(board.status, 200, board.body)
  assert.deepEqual(Object.keys(board.json), ['id', 'kind', 'fileName', 'mime', 'size'])
  assert.equal(board.json.kind, 'images')
  assert.equal(board.json.fileName, 'Photo.JPG')
  assert.equal(board.json.size, statSync(photo).size)
  const dir = join(office, 'boards', 'default', 'media', 'images')
  assert.ok(existsSync(join(dir, `${board.json.id}.jpg`)))
  assert.deepEqual(dimensions(join(dir, `${board.json.id}.board.jpg`)), [2048, 1536])

  const index = upload('/api/index/media', `file=@${photo};type=image/jpeg`)
  assert.equal(index.status, 200)
  assert.deepEqual(dimensions(join(office, 'index', 'media', 'images', `${index.json.id}.board.jpg`)), [640, 480])

  writeFileSync(join(fixtures, 'clip.mp4'), Buffer.alloc(4096, 7))
  writeFileSync(join(fixtures, 'notes.md'), '# notes\n')
  const clip = upload('/api/folders/default/media', `file=@${join(fixtures, 'clip.mp4')};type=video/mp4`)
  assert.equal(clip.json.kind, 'videos')
  const notes = upload('/api/folders/default/media', `file=@${join(fixtures, 'notes.md')}`)
  assert.equal(notes.json.kind, 'files')

  // Serving: thumbnail first, the original on request, ranges on videos.
  let r = await fetch(`${base}/media/folders/default/images/${board.json.id}`)
  assert.equal(r.headers.get('content-type'), 'image/jpeg')
  assert.equal(r.headers.get('cache-control'), 'max-age=86400')
  const thumb = Buffer.from(await r.arrayBuffer())
  assert.ok(thumb.length < statSync(photo).size)
  r = await fetch(`${base}/media/folders/default/images/${board.json.id}?original=1`)
  assert.deepEqual(Buffer.from(await r.arrayBuffer()), readFileSync(photo))
  r = await fetch(`${base}/media/folders/default/videos/${clip.json.id}`, { headers: { Range: 'bytes=0-99' } })
  assert.equal(r.status, 206)
  assert.equal((await r.arrayBuffer()).byteLength, 100)
  r = await fetch(`${base}/media/folders/default/videos/${clip.json.id}`, { headers: { Range: 'bytes=9999-' } })
  assert.equal(r.status, 416)
  r = await fetch(`${base}/media/folders/default/files/${notes.json.id}?name=Notes.md`)
  assert.equal(r.headers.get('content-type'), 'text/plain; charset=utf-8')
  assert.equal(r.headers.get('content-disposition'), "inline; filename*=UTF-8''Notes.md")
  assert.equal(r.headers.get('x-content-type-options'), 'nosniff')
  r = await fetch(`${base}/media/index/images/${index.json.id}`)
  assert.equal(r.headers.get('cache-control'), 'no-cache')
  r = await fetch(`${base}/media/folders/default/Images/${board.json.id}`)
  assert.equal(r.status, 400)
  assert.equal(await r.text(), 'Invalid URL: unknown variant `Images`, expected one of `images`, `videos`, `files`')
})

test('hostile uploads get their answer and the host keeps serving', async () => {
  // 60000 x 60000 pixels claimed by a tiny JPEG.
  const small = vipsImage(join(fixtures, 'small.jpg'), 8, 8)
  const bomb = Buffer.from(readFileSync(small))
  const sof = bomb.indexOf(Buffer.from([0xff, 0xc0]))
  bomb.writeUInt16BE(60000, sof + 5)
  bomb.writeUInt16BE(60000, sof + 7)
  writeFileSync(join(fixtures, 'bomb.jpg'), bomb)
  const r = upload('/api/folders/default/media', `file=@${join(fixtures, 'bomb.jpg')};type=image/jpeg`)
  assert.equal(r.status, 200)
  assert.ok(!existsSync(join(office, 'boards', 'default', 'media', 'images', `${r.json.id}.board.jpg`)))

  const missing = upload('/api/index/media', 'File=@' + small)
  assert.equal(missing.status, 400)
  assert.equal(missing.body, '{"error":"missing_file"}')
  const declared = upload('/api/index/media', `file=@${small}`, ['-H', 'Content-Length: 104857601'])
  assert.equal(declared.status, 413)
  const badFolder = upload('/api/folders/Not-An-Id/media', `file=@${small}`)
  assert.equal(badFolder.body, '{"error":"invalid_folder_id"}')
  const health = await fetch(`${base}/api/health`)
  assert.equal(health.status, 200)
})

test('a seeded case file carries its media and its board', async () => {
  const photo = vipsImage(join(fixtures, 'carry.png'), 2500, 1000)
  const item = upload('/api/folders/default/media', `file=@${photo};type=image/png`).json
  const ref = `/media/folders/default/images/${item.id}`

  const doc = new Y.Doc()
  const objects = doc.getMap('objects')
  doc.transact(() => {
    const card = new Y.Map()
    card.set('type', 'image'); card.set('filePath', ref); card.set('updatedAt', 1700000000123)
    objects.set('c9e0a5b2-0000-4000-8000-000000000001', card)
    const ev = new Y.Map()
    ev.set('type', 'event'); ev.set('date', '2025-06-01'); ev.set('eventType', 'work'); ev.set('updatedAt', 5)
    objects.set('c9e0a5b2-0000-4000-8000-000000000002', ev)
    doc.getArray('zOrder').push(['c9e0a5b2-0000-4000-8000-000000000001', 'c9e0a5b2-0000-4000-8000-000000000002'])
  })
  writeFileSync(join(fixtures, 'seed.update'), Y.encodeStateAsUpdate(doc))
  writeFileSync(join(fixtures, 'meta.json'), JSON.stringify({ id: 'seed000001', name: 'Moved cards', color: '#123456', media: [ref] }))
  const out = execFileSync('curl', ['-sS', '-w', '\n%{http_code}',
    '-F', `meta=<${join(fixtures, 'meta.json')};type=application/json`,
    '-F', `update=@${join(fixtures, 'seed.update')};type=application/octet-stream`,
    `${base}/api/folders/seeded`], { encoding: 'utf8' })
  const [body, status] = [out.slice(0, out.lastIndexOf('\n')), Number(out.slice(out.lastIndexOf('\n') + 1))]
  assert.equal(status, 200, body)
  const folder = JSON.parse(body)
  assert.equal(folder.id, 'seed000001')
  assert.equal(folder.archived, false)

  const listed = await (await fetch(`${base}/api/folders`)).json()
  assert.ok(listed.some((f) => f.id === 'seed000001'))
  const carried = readdirSync(join(office, 'boards', 'seed000001', 'media', 'images')).sort()
  assert.deepEqual(carried, [`${item.id}.board.jpg`, `${item.id}.png`])
  const served = await fetch(`${base}/media/folders/seed000001/images/${item.id}?original`)
  assert.deepEqual(Buffer.from(await served.arrayBuffer()), readFileSync(photo))

  const stats = await (await fetch(`${base}/api/folders/stats`)).json()
  assert.equal(stats.seed000001.objectCount, 2)
  assert.equal(stats.seed000001.lastUpdatedAt, 1700000000123)
  assert.deepEqual(stats.seed000001.events, [{ date: '2025-06-01', repeat: 'none', eventType: 'workshop' }])

  const again = execFileSync('curl', ['-sS', '-F', `meta=<${join(fixtures, 'meta.json')}`,
    '-F', `update=@${join(fixtures, 'seed.update')}`, `${base}/api/folders/seeded`], { encoding: 'utf8' })
  assert.equal(again, '{"error":"id_taken"}')
})
