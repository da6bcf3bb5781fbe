// Where the address bar pointed when the app's scripts were first read, before
// the router could rewrite it (a page answered for another path hydrates as its
// own route first).
let boot = '/'

export function recordBootLocation(location: string): void {
  boot = location
}

export function bootLocation(): string {
  return boot
}
