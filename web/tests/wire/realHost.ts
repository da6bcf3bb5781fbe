import { spawn, type ChildProcess } from 'node:child_process'
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { createInterface } from 'node:readline'

// Starts the real host program on port 0 with a fresh office, reading its ready line.
const buildDir = process.env.VANTRY_BUILD_DIR ?? resolve(__dirname, '../../../build')
export const serverPath = join(buildDir, 'host', 'vantry-server')
export const hostBuilt = existsSync(serverPath)

export interface Ready {
  httpPort: number
  wsPort: number
  wsUrl: string
  officeId: string
  officeName: string
}

export async function startHost(): Promise<{ ready: Ready; stop: () => Promise<void> }> {
  const dir = mkdtempSync(join(tmpdir(), 'vantry-wire-'))
  writeFileSync(join(dir, 'index.html'), '<!doctype html>')
  const child: ChildProcess = spawn(
    serverPath,
    ['--office', join(dir, 'office'), '--create', '--http-port', '0', '--ws-port', '0', '--no-mdns', '--print-ready', '--web-root', dir],
    { stdio: ['ignore', 'pipe', 'ignore'] },
  )
  const ready = await new Promise<Ready>((ok, fail) => {
    child.once('exit', (code) => fail(new Error(`vantry-server exited with ${code}`)))
    createInterface({ input: child.stdout! }).on('line', (line) => {
      if (line.startsWith('VANTRY_HOST_SERVICES_READY ')) ok(JSON.parse(line.slice(line.indexOf(' ') + 1)))
    })
  })
  return {
    ready,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((r) => child.once('exit', r))
        child.kill('SIGTERM')
        await exited
      }
      rmSync(dir, { recursive: true, force: true })
    },
  }
}
