// The office this page works for. Per-office storage keys and room names hang off it.

type ScopeListener = (officeId: string | null, previous: string | null) => void

let scope: string | null = null
const listeners = new Set<ScopeListener>()

export function getOfficeScope(): string | null {
  return scope
}

/** Sets the scope; gives true when it changed. An empty id counts as none. */
export function setOfficeScope(officeId: string | null): boolean {
  const next = officeId ? officeId : null
  if (next === scope) return false
  const previous = scope
  scope = next
  for (const listener of [...listeners]) {
    try {
      listener(next, previous)
    } catch (err) {
      console.error(err)
    }
  }
  return true
}

export function onOfficeScopeChange(listener: ScopeListener): () => void {
  listeners.add(listener)
  return () => listeners.delete(listener)
}
