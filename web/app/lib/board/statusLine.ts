// The board toolbar's status line and its tip, and the words of the runtime chip.

export interface StatusFacts {
  placementError: string | null
  moveError: string | null
  filing: { count: number; name: string } | null
  placingLabel: string | null
  drawingThread: boolean
  selectedCount: number
  touch: boolean
}

export function statusLine(f: StatusFacts): { text: string; tip: string } {
  const click = f.touch ? 'Tap' : 'Click'
  if (f.placementError) return { text: f.placementError, tip: 'Vantry placed nothing on the board.' }
  if (f.moveError) return { text: f.moveError, tip: 'The records are on this board as they were.' }
  if (f.filing) {
    return {
      text: `Filing ${f.filing.count} records in ${f.filing.name}`,
      tip: 'The host saves the new case file first. Vantry takes the records off this board after that.',
    }
  }
  if (f.placingLabel) return { text: `${click} the cork to place the ${f.placingLabel}`, tip: 'Press [ESC] to cancel.' }
  if (f.drawingThread) {
    return { text: `${click} a pin to connect, or empty cork to pin a new record`, tip: 'The thread follows the pointer until you tie it off.' }
  }
  if (f.selectedCount > 0) {
    return { text: `${f.selectedCount} selected`, tip: 'Click the delete button to take the selected records off the board.' }
  }
  return { text: 'Ready', tip: 'No record is selected. Click one to select it.' }
}

export const NOT_SAVING_TIP =
  'The host cannot write to its disk and keeps every edit in memory. If the host stops before it can write again, it loses those edits. Free space on the host. Manual 9.7.'
export const CANNOT_OPEN_TIP =
  'The host cannot open this board\'s database. Usually another copy of Vantry on the host has it open. Close every other copy there. This device keeps trying and opens the board when it can. Manual 9.6.'

export interface RuntimeFacts {
  status: 'idle' | 'starting' | 'ready' | 'error'
  error: string | null
  boardOpenFailed: boolean
  lost: boolean
  persistenceDegraded: boolean
  synced: boolean
  connected: boolean
}

export function runtimeWord(f: RuntimeFacts): { word: string; tip: string; tone: 'bad' | 'warn' | 'good' | 'idle' } {
  if (f.status === 'error') return { word: 'Error', tip: f.error ?? 'Error', tone: 'bad' }
  if (f.status !== 'ready') return { word: 'Starting…', tip: 'Starting…', tone: 'idle' }
  if (f.boardOpenFailed) return { word: 'Cannot open board', tip: CANNOT_OPEN_TIP, tone: 'bad' }
  if (f.lost) return { word: 'Disconnected', tip: 'Disconnected', tone: 'bad' }
  if (f.persistenceDegraded) return { word: 'Not saving to disk', tip: NOT_SAVING_TIP, tone: 'warn' }
  if (f.synced) return { word: 'Synced', tip: 'Synced', tone: 'good' }
  if (f.connected) return { word: 'Connected', tip: 'Connected', tone: 'warn' }
  return { word: 'Connecting…', tip: 'Connecting…', tone: 'idle' }
}

const PRIVATE = [
  (a: number, b: number) => a === 10,
  (a: number, b: number) => a === 172 && b >= 16 && b <= 31,
  (a: number, b: number) => a === 192 && b === 168,
]

/** The address another device joins by, or null. */
export function joinAddress(localIps: readonly string[], httpPort: number, pageHost: string | null): string | null {
  const isPrivate = (ip: string) => {
    const [a, b] = ip.split('.').map(Number)
    return PRIVATE.some((f) => f(a!, b!))
  }
  const ip = localIps.find(isPrivate) ?? localIps[0]
  if (ip) return `http://${ip}:${httpPort}`
  if (pageHost && pageHost !== 'localhost') return `http://${pageHost}:${httpPort}`
  return null
}

/** The addresses listed in the connect dialog. */
export function connectAddresses(localIps: readonly string[], httpPort: number, mdnsName: string | null, pageHost: string | null): string[] {
  if (localIps.length) {
    const named = mdnsName ? [`http://${mdnsName}:${httpPort}`] : []
    return [...named, ...localIps.map((ip) => `http://${ip}:${httpPort}`)]
  }
  return [`http://${pageHost || 'localhost'}:${httpPort}`]
}

export function networkLine(network: { kind: 'wifi' | 'lan'; ssid: string | null } | null): string {
  if (network?.kind === 'wifi') return network.ssid ? `Wi-Fi: ${network.ssid}` : 'Wi-Fi'
  return 'Wired network'
}
