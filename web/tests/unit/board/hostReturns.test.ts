import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick, watch } from 'vue'
import type { Folder } from '~/lib/api'
import { setOfficeScope } from '~/lib/officeScope'
import type { Session } from '~/lib/session'
import { BOARD_DID_NOT_OPEN, useCrdtBoardStore } from '~/stores/crdtBoard'
import { useCrdtSessionStore } from '~/stores/crdtSession'
import { useHostSessionStore } from '~/stores/hostSession'
import { installMemoryStorage } from '../memoryStorage'

// A board page that loaded while the host was away: the session arrives through the health
// check's read of /api/session once the host answers again. The host has no board server here,
// so the room stays offline and its first sync counts as done at once.

const HOST_AWAY = 'The host did not answer.'
const folder = (id: string): Folder => ({ id, name: 'Tenants', color: '#336699', createdAt: 1, archived: false, isTemplate: false })

function awayPage(list: () => Promise<Folder[]>) {
  setActivePinia(createPinia())
  const hostSession = useHostSessionStore()
  const listed = vi.fn(list)
  hostSession.folders.list = listed
  let up = false
  vi.stubGlobal('fetch', async (url: string) => {
    if (!up || url !== '/api/session') throw new TypeError('fetch failed')
    return new Response(JSON.stringify({ wsUrl: '', wsPort: 1, httpPort: 1, officeId: 'off1', officeName: 'Office', localIps: [] }), { status: 200 })
  })
  // the loader's own retries only wait longer before the same failure; they are the session tests' concern
  hostSession.ensure = async (): Promise<Session> => {
    if (hostSession.isReady) return hostSession.session!
    hostSession.status = 'error'
    hostSession.error = HOST_AWAY
    throw new Error(HOST_AWAY)
  }
  const hostReturns = async () => {
    up = true
    expect(await hostSession.checkHealth()).toEqual({ healthy: true, sessionArrived: true })
  }
  const hostLeaves = () => {
    up = false
    hostSession.session = null
    hostSession.status = 'error'
  }
  return { hostSession, board: useCrdtBoardStore(), session: useCrdtSessionStore(), listed, hostReturns, hostLeaves }
}

function until(test: () => boolean) {
  return new Promise<void>((resolve) => {
    const stop = watch(test, (ok) => {
      if (ok) {
        queueMicrotask(() => stop())
        resolve()
      }
    }, { immediate: true, flush: 'sync' })
  })
}

beforeEach(() => {
  installMemoryStorage()
  setOfficeScope(null)
})

afterEach(() => {
  useCrdtSessionStore().destroy()
  vi.unstubAllGlobals()
})

describe('a board page that opened while the host was away', () => {
  it('opens the board once the host is back and its session arrives', async () => {
    const { board, listed, hostReturns } = awayPage(async () => [folder('f1')])
    expect(await board.openBoard('f1')).toBe(false)
    expect(board.runtimeStatus).toBe('error')
    expect(board.runtimeError).toBe(HOST_AWAY)
    expect(listed).not.toHaveBeenCalled()

    await hostReturns()
    await until(() => board.runtimeStatus === 'ready')
    expect(board.boardId).toBe('f1')
    expect(board.objectsById['folder-f1']).toMatchObject({ type: 'folder', folderId: 'f1', name: 'Tenants' })
    expect(listed).toHaveBeenCalledTimes(1)
  })

  it('a case file the list does not hold stays refused when the session arrives again', async () => {
    const { board, listed, hostReturns, hostLeaves } = awayPage(async () => [folder('other')])
    expect(await board.openBoard('f1')).toBe(false)
    await hostReturns()
    await until(() => board.runtimeStatus === 'error' && listed.mock.calls.length === 1)
    expect(board.runtimeError).toBe(BOARD_DID_NOT_OPEN)

    hostLeaves()
    await hostReturns()
    await nextTick()
    expect(board.runtimeStatus).toBe('error')
    expect(board.runtimeError).toBe(BOARD_DID_NOT_OPEN)
    expect(listed).toHaveBeenCalledTimes(1)
  })

  it('only the latest opening runs again, and none after the page was left', async () => {
    const { board, listed, hostReturns, hostLeaves } = awayPage(async () => [folder('f1'), folder('f2')])
    expect(await board.openBoard('f1')).toBe(false)
    expect(await board.openBoard('f2')).toBe(false)
    await hostReturns()
    await until(() => board.runtimeStatus === 'ready')
    expect(board.boardId).toBe('f2')
    expect(listed).toHaveBeenCalledTimes(1)

    hostLeaves()
    expect(await board.openBoard('f1')).toBe(false)
    board.leaveBoard()
    await hostReturns()
    await nextTick()
    expect(board.runtimeStatus).toBe('idle')
    expect(board.boardId).toBe('f2')
    expect(listed).toHaveBeenCalledTimes(1)
  })
})
