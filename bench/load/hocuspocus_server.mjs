// @hocuspocus/server with its defaults and no extensions, on the given port;
// "unbatched" as the second argument turns off its flush window, so that it
// sends every update as a message of its own instead of merging what arrives
// in one event-loop turn.
import { Server } from '@hocuspocus/server'

const port = Number(process.argv[2])
const unbatched = process.argv[3] === 'unbatched'
const server = new Server({ port, address: '127.0.0.1', quiet: true, stopOnSignals: true, ...(unbatched ? { flushDelay: false } : {}) })
await server.listen()
process.stdout.write('ready\n')
