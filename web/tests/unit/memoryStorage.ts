/** A localStorage stand-in for Node, with a switch that makes every call throw. */
export class MemoryStorage implements Storage {
  private map = new Map<string, string>()
  broken = false
  get length() {
    return this.map.size
  }
  clear() {
    this.map.clear()
  }
  getItem(key: string) {
    if (this.broken) throw new Error('storage unavailable')
    return this.map.has(key) ? this.map.get(key)! : null
  }
  key(i: number) {
    return [...this.map.keys()][i] ?? null
  }
  removeItem(key: string) {
    if (this.broken) throw new Error('storage unavailable')
    this.map.delete(key)
  }
  setItem(key: string, value: string) {
    if (this.broken) throw new Error('storage unavailable')
    this.map.set(key, String(value))
  }
  keys() {
    return [...this.map.keys()].sort()
  }
}

export function installMemoryStorage(): MemoryStorage {
  const storage = new MemoryStorage()
  Object.defineProperty(globalThis, 'localStorage', { value: storage, configurable: true, writable: true })
  return storage
}
