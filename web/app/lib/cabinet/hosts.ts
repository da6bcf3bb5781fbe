import type { DiscoveredHost } from '../desktopCommands'
import { isIpv4 } from '../session'

// The banner about other hosts on the network. Discovery is outside input: only a dotted-quad
// address and a port number ever make an address to open.

export const counted = (hosts: readonly DiscoveredHost[]) => hosts.filter((h) => h.ips.some((ip) => ip !== ''))

export function bannerText(hosts: readonly DiscoveredHost[]): string | null {
  const list = counted(hosts)
  if (!list.length) return null
  const others = list.length - 1
  return `Another Vantry host is on this network: ${list[0]!.name}${others ? ` (+${others} more)` : ''}. Its case files are separate from these.`
}

/** The address "Open in browser" opens, or null when the host advertised none that is safe to open. */
export function hostAddress(host: DiscoveredHost | undefined): string | null {
  if (!host) return null
  const ip = host.ips.find((a) => a !== '')
  if (!ip || !isIpv4(ip)) return null
  if (!Number.isInteger(host.port) || host.port < 1 || host.port > 65535) return null
  return `http://${ip}:${host.port}`
}
