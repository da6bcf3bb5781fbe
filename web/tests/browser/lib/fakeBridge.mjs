// A stand-in for the desktop shell, installed before any script of the page,
// that answers the bridge requests of web/app/lib/bridge.ts from a script of
// canned replies. `answers` maps a command name to { ok, value } or { ok, error };
// `dialogs` maps a dialog action (pick_file, save_file, ...) to such a reply (else a cancel);
// a list of replies answers one per call, its last one again after that.
// A command's answer may also be { byArgs: [[argsSubset, reply], ...], otherwise: reply },
// answered by the first entry whose arguments all match, and { hold: true, ...reply }
// keeps the reply until the page calls window.__fakeBridgeRelease(command[, reply]).
// A test may change window.__fakeBridgeAnswers and window.__fakeBridgeDialogs as it goes.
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
      window.__fakeBridgeAnswers = answers
      window.__fakeBridgeDialogs = dialogs
      window.__VANTRY_DESKTOP__ = { contract: 1 }
      const reply = (r) => Promise.resolve(r)
      const held = {}
      window.__fakeBridgeHeld = (command) => (held[command] ?? []).length
      window.__fakeBridgeRelease = (command, r) => {
        for (const [resolve, stored] of (held[command] ?? []).splice(0)) resolve(r ?? stored)
      }
      const matches = (args, subset) => Object.entries(subset).every(([k, v]) => JSON.stringify(args?.[k]) === JSON.stringify(v))
      const answerFor = (request) => {
        let a = window.__fakeBridgeAnswers[request.command]
        if (a?.byArgs) a = a.byArgs.find(([subset]) => matches(request.args, subset))?.[1] ?? a.otherwise
        if (!a) return reply({ ok: false, error: `The fake bridge has no answer for ${request.command}.` })
        if (!a.hold) return reply(a)
        const { hold, ...stored } = a
        return new Promise((resolve) => (held[request.command] ??= []).push([resolve, stored]))
      }
      const dialogFor = (action) => {
        const d = window.__fakeBridgeDialogs[action]
        return Array.isArray(d) ? (d.length > 1 ? d.shift() : d[0]) : d
      }
      window.webkit = {
        messageHandlers: {
          vantry: {
            postMessage(request) {
              calls.push(request)
              if (request.op === 'invoke') return answerFor(request)
              if (request.op === 'window') {
                if (request.action === 'is_fullscreen') return reply({ ok: true, value: !!win.fullscreen })
                if (request.action === 'is_maximized') return reply({ ok: true, value: !!win.maximized })
                return reply({ ok: true, value: null })
              }
              if (request.op === 'app_version') return reply({ ok: true, value: '1.7.1' })
              if (request.op === 'open_url') return reply({ ok: true, value: null })
              if (request.op === 'dialog') return reply(dialogFor(request.action) ?? { ok: true, value: null })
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
