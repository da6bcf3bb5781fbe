// A stand-in for the desktop shell, installed before any script of the page,
// that answers the bridge requests of web/app/lib/bridge.ts from a script of
// canned replies. `answers` maps a command name to { ok, value } or { ok, error };
// `dialogs` maps a dialog action (pick_file, save_file, ...) to such a reply (else a cancel).
export async function installFakeBridge(context, { answers = {}, dialogs = {}, window: win = {} } = {}) {
  await context.addInitScript(
    ({ answers, dialogs, win }) => {
      // kept in session storage so the requests before a reload can be read after it
      const calls = JSON.parse(sessionStorage.getItem('fakeBridgeCalls') ?? '[]')
      const push = calls.push.bind(calls)
      calls.push = (c) => {
        const n = push(c)
        sessionStorage.setItem('fakeBridgeCalls', JSON.stringify(calls))
        return n
      }
      window.__fakeBridgeCalls = calls
      window.__VANTRY_DESKTOP__ = { contract: 1 }
      const reply = (r) => Promise.resolve(r)
      window.webkit = {
        messageHandlers: {
          vantry: {
            postMessage(request) {
              calls.push(request)
              if (request.op === 'invoke') {
                const a = answers[request.command]
                return reply(a ?? { ok: false, error: `The fake bridge has no answer for ${request.command}.` })
              }
              if (request.op === 'window') {
                if (request.action === 'is_fullscreen') return reply({ ok: true, value: !!win.fullscreen })
                if (request.action === 'is_maximized') return reply({ ok: true, value: !!win.maximized })
                return reply({ ok: true, value: null })
              }
              if (request.op === 'app_version') return reply({ ok: true, value: '1.7.1' })
              if (request.op === 'open_url') return reply({ ok: true, value: null })
              if (request.op === 'dialog') return reply(dialogs[request.action] ?? { ok: true, value: null })
              return reply({ ok: false, error: 'unknown request' })
            },
          },
        },
      }
    },
    { answers, dialogs, win },
  )
}

/** A desktop event as the shell delivers it. */
export function emitDesktopEvent(page, name, payload) {
  return page.evaluate(
    ([name, payload]) => window.dispatchEvent(new CustomEvent('vantry-desktop-event', { detail: { name, payload } })),
    [name, payload],
  )
}
