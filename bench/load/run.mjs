// Rooms load benchmark: the same workload against our server, the classic
// y-websocket server, @hocuspocus/server and the floor relay (what one send
// per receiver per message costs by itself), one after another in one run.
// Usage: node run.mjs [--servers vantry,y-websocket,hocuspocus,hocuspocus-unbatched,floor] [--updates 200]
//        [--interval-ms 0] [--scenarios 1x50,20x10] [--workers 5]
import { fork } from 'node:child_process'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { parseArgs } from 'node:util'
import { starters, procFigures } from './servers.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const { values: opts } = parseArgs({
  options: {
    servers: { type: 'string', default: 'vantry,y-websocket,hocuspocus,hocuspocus-unbatched,floor' },
    scenarios: { type: 'string', default: '1x50,20x10' },
    updates: { type: 'string', default: '200' },
    'interval-ms': { type: 'string', default: '0' },
    workers: { type: 'string', default: '5' },
    'timeout-s': { type: 'string', default: '180' },
    json: { type: 'boolean', default: false }
  }
})
const servers = opts.servers.split(',')
const updates = Number(opts.updates)
const intervalMs = Number(opts['interval-ms'])
const workerCount = Number(opts.workers)
const timeoutMs = Number(opts['timeout-s']) * 1000

function percentile (sorted, p) {
  if (sorted.length === 0) return NaN
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil(p / 100 * sorted.length) - 1))
  return sorted[i]
}

function waitMessage (child, type) {
  return new Promise((resolve, reject) => {
    const onMsg = (m) => { if (m.type === type) { child.off('message', onMsg); resolve(m) } }
    child.on('message', onMsg)
    child.once('exit', (code) => reject(new Error(`worker ended (${code}) before "${type}"`)))
  })
}

// Rejects when the server process ends or `ms` pass before `promise` settles.
function guard (server, promise, ms, what) {
  let timer
  return Promise.race([
    promise,
    server.exited.then((why) => { throw new Error(why) }),
    new Promise((resolve, reject) => { timer = setTimeout(() => reject(new Error(`${what} took over ${ms / 1000} s`)), ms) })
  ]).finally(() => clearTimeout(timer))
}

// Killed from outside: take the server and the client processes along.
let live = { server: null, workers: [] }
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, () => {
    for (const w of live.workers) w.kill('SIGKILL')
    if (live.server) process.kill(live.server.pid, 'SIGKILL')
    process.exit(1)
  })
}

async function runScenario (serverName, rooms, perRoom) {
  const server = await starters[serverName]({ rooms })
  live.server = server
  let workers = []
  let timer
  const send = (w, msg) => { if (w.connected) w.send(msg) }
  try {
    const kind = serverName.startsWith('hocuspocus') ? 'hocuspocus' : 'yws'
    const all = []
    for (let r = 0; r < rooms; r++) for (let k = 0; k < perRoom; k++) all.push({ id: `c${r}_${k}`, room: server.room(r) })
    const n = Math.min(workerCount, all.length)
    const shares = Array.from({ length: n }, () => [])
    all.forEach((c, i) => shares[i % n].push(c))
    workers = shares.map(() => fork(path.join(here, 'worker.mjs'), [], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] }))
    live.workers = workers
    const ready = workers.map((w) => waitMessage(w, 'ready'))
    workers.forEach((w, i) => w.send({
      type: 'setup', kind, url: server.url, clients: shares[i], updates, expectedPerClient: (perRoom - 1) * updates
    }))
    await guard(server, Promise.all(ready), 60000, 'connecting and syncing every client')
    const before = await procFigures(server.pid)
    const done = workers.map((w) => waitMessage(w, 'done'))
    workers.forEach((w) => w.send({ type: 'go', intervalMs }))
    let timedOut = false
    timer = setTimeout(() => { timedOut = true; workers.forEach((w) => send(w, { type: 'report' })) }, timeoutMs)
    const results = await guard(server, Promise.all(done), timeoutMs + 30000, 'the run')
    const after = await procFigures(server.pid)
    workers.forEach((w) => send(w, { type: 'close' }))
    await Promise.all(workers.map((w) => new Promise((resolve) => w.exitCode !== null ? resolve() : w.once('exit', resolve))))

    const firstSend = Math.min(...results.map((r) => r.firstSend))
    const lastRecv = Math.max(...results.map((r) => r.lastRecv))
    const received = results.reduce((s, r) => s + r.received, 0)
    const expected = results.reduce((s, r) => s + r.expected, 0)
    const lat = new Float64Array(received)
    let o = 0
    for (const r of results) { lat.set(r.latencies, o); o += r.latencies.length }
    lat.sort()
    const seconds = (lastRecv - firstSend) / 1000
    return {
      server: serverName,
      scenario: `${rooms}x${perRoom}`,
      sent: rooms * perRoom * updates,
      received,
      expected,
      timedOut,
      seconds,
      deliveredPerSecond: received / seconds,
      p50: percentile(lat, 50),
      p99: percentile(lat, 99),
      peakMb: after.peakKb / 1024,
      idlePeakMb: before.peakKb / 1024,
      cpuSeconds: after.cpuSeconds - before.cpuSeconds,
      cpuMicrosPerDelivered: (after.cpuSeconds - before.cpuSeconds) * 1e6 / received,
      userMicrosPerDelivered: (after.userSeconds - before.userSeconds) * 1e6 / received,
      systemMicrosPerDelivered: (after.systemSeconds - before.systemSeconds) * 1e6 / received,
      clientCpuSeconds: results.reduce((s, r) => s + r.cpuSeconds, 0),
      unknownMessages: results.reduce((s, r) => s + r.unknownMessages, 0)
    }
  } catch (e) {
    return { server: serverName, scenario: `${rooms}x${perRoom}`, error: e.message.split('\n')[0] }
  } finally {
    clearTimeout(timer)
    for (const w of workers) if (w.exitCode === null) w.kill()
    await server.stop()
    live = { server: null, workers: [] }
  }
}

const fmt = (x, d = 1) => (Number.isFinite(x) ? x.toFixed(d) : '-')
const rows = []
for (const sc of opts.scenarios.split(',')) {
  const [rooms, perRoom] = sc.split('x').map(Number)
  for (const s of servers) {
    process.stderr.write(`load: ${s} ${rooms} room(s) x ${perRoom} clients x ${updates} updates\n`)
    rows.push(await runScenario(s, rooms, perRoom))
  }
}

if (opts.json) {
  console.log(JSON.stringify(rows, null, 2))
} else {
  console.log(`Rooms load: each client sends ${updates} map updates` +
    (intervalMs > 0 ? ` one every ${intervalMs} ms` : ' as fast as the client loop allows') +
    `; ${workerCount} client processes; latency = send to arrival at each other client`)
  console.log()
  const head = ['scenario', 'server', 'delivered', 'of', 'seconds', 'deliv/s', 'p50 ms', 'p99 ms', 'peak RSS MB', 'server CPU s',
    'server CPU µs/deliv', 'user', 'kernel', 'clients CPU s']
  const ok = rows.filter((r) => !r.error)
  const lines = ok.map((r) => [r.scenario, r.server, String(r.received), String(r.expected), fmt(r.seconds, 2),
    fmt(r.deliveredPerSecond, 0), fmt(r.p50, 1), fmt(r.p99, 1), fmt(r.peakMb, 1), fmt(r.cpuSeconds, 2),
    fmt(r.cpuMicrosPerDelivered, 2), fmt(r.userMicrosPerDelivered, 2), fmt(r.systemMicrosPerDelivered, 2),
    fmt(r.clientCpuSeconds, 2)])
  const widths = head.map((h, i) => Math.max(h.length, ...lines.map((l) => l[i].length)))
  const show = (cols) => console.log(cols.map((c, i) => (i < 2 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join('  '))
  show(head)
  lines.forEach(show)
  for (const r of rows.filter((r) => r.error)) console.log(`${r.scenario.padEnd(widths[0])}  ${r.server.padEnd(widths[1])}  FAILED: ${r.error}`)
  console.log()
  console.log('Ratios, ours against each reference (throughput: ours/theirs, higher is better; p99 and memory: ours/theirs, lower is better):')
  for (const sc of new Set(rows.map((r) => r.scenario))) {
    const ours = ok.find((r) => r.scenario === sc && r.server === 'vantry')
    if (!ours) { console.log(`  ${sc}: no figures of ours`); continue }
    for (const ref of ok.filter((r) => r.scenario === sc && r.server !== 'vantry')) {
      console.log(`  ${sc} vs ${ref.server}: throughput ${fmt(ours.deliveredPerSecond / ref.deliveredPerSecond, 2)}x, ` +
        `p50 ${fmt(ours.p50 / ref.p50, 2)}x, p99 ${fmt(ours.p99 / ref.p99, 2)}x, peak memory ${fmt(ours.peakMb / ref.peakMb, 2)}x, ` +
        `server CPU per delivered update ${fmt(ours.cpuMicrosPerDelivered / ref.cpuMicrosPerDelivered, 2)}x`)
    }
  }
  const partial = ok.filter((r) => r.received < r.expected)
  for (const r of ok.filter((r) => r.unknownMessages > 0)) console.log(`  note: ${r.server} ${r.scenario}: clients got ${r.unknownMessages} messages of a type they do not know`)
  for (const r of partial) console.log(`  note: ${r.server} ${r.scenario} delivered ${r.received} of ${r.expected} within the time limit`)
}
