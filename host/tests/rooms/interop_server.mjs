// Starts the board_server test program over a temporary office and reads its
// room stores with room_store_dump. Node built-ins only, so the interop tests
// can import it from any folder.
import { spawn, execFile } from 'node:child_process'
import { mkdtemp } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
export const buildDir = process.env.VANTRY_BUILD_DIR ?? path.join(here, '..', '..', '..', 'build')
const tool = (name) => path.join(buildDir, 'host', name)

export const tempOffice = () => mkdtemp(path.join(os.tmpdir(), 'vantry-rooms-'))

// Options: office (directory), officeId, compactionMs, evictionMs, pingMs, silenceMs, port.
export async function startBoardServer (opts = {}) {
  const office = opts.office ?? await tempOffice()
  const args = ['--office', office, '--office-id', opts.officeId ?? 'abc123']
  if (opts.port !== undefined) args.push('--port', String(opts.port))
  if (opts.compactionMs !== undefined) args.push('--compaction-ms', String(opts.compactionMs))
  if (opts.evictionMs !== undefined) args.push('--eviction-ms', String(opts.evictionMs))
  if (opts.pingMs !== undefined) args.push('--ping-ms', String(opts.pingMs))
  if (opts.silenceMs !== undefined) args.push('--silence-ms', String(opts.silenceMs))
  const child = spawn(tool('board_server'), args, { stdio: ['ignore', 'pipe', 'pipe'] })
  let stderr = ''
  child.stderr.on('data', (d) => { stderr += d })
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    // Its pipes must not keep the test process alive.
    setImmediate(() => { child.stdout.destroy(); child.stderr.destroy() })
    resolve({ code, signal })
  }))
  const info = await new Promise((resolve, reject) => {
    let out = ''
    child.stdout.on('data', (d) => {
      out += d
      const nl = out.indexOf('\n')
      if (nl >= 0) resolve(JSON.parse(out.slice(0, nl)))
    })
    exited.then(({ code, signal }) => reject(new Error(`board_server ended (${code ?? signal}): ${stderr}`)))
  })
  return {
    ...info,
    url: `ws://127.0.0.1:${info.port}`,
    log: () => stderr,
    exited,
    // Waits until the log holds `text`.
    waitLog: (text, timeoutMs = 10000) => new Promise((resolve, reject) => {
      if (stderr.includes(text)) return resolve()
      const timer = setTimeout(() => reject(new Error(`no log line ${text}; log: ${stderr}`)), timeoutMs)
      const onData = () => {
        if (stderr.includes(text)) {
          clearTimeout(timer)
          child.stderr.off('data', onData)
          resolve()
        }
      }
      child.stderr.on('data', onData)
    }),
    stop: async () => { child.kill('SIGTERM'); return exited },
    kill: async () => { child.kill('SIGKILL'); return exited }
  }
}

export const boardStore = (office, folderId) => path.join(office, 'boards', folderId, 'yjs')
export const indexStore = (office) => path.join(office, 'index', 'yjs')

export const dumpStore = (dir) => new Promise((resolve, reject) => {
  execFile(tool('room_store_dump'), [dir], (err, stdout, stderr) => {
    if (err) reject(new Error(`room_store_dump ${dir}: ${stderr || err.message}`))
    else resolve(JSON.parse(stdout).keys)
  })
})

// Polls `check` (async, truthy = done) on every `everyMs` until `timeoutMs`.
export async function eventually (check, { timeoutMs = 15000, everyMs = 25, what = 'condition' } = {}) {
  const end = Date.now() + timeoutMs
  let last
  for (;;) {
    try {
      last = await check()
      if (last) return last
    } catch (e) { last = e }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}: ${last instanceof Error ? last.message : JSON.stringify(last)}`)
    await new Promise((resolve) => setTimeout(resolve, everyMs))
  }
}
