import { dialogs, invoke, isDesktop } from '~/lib/bridge'
import {
  PICK_ACCEPT,
  PICK_DIALOGS,
  lastPathComponent,
  mediaDisplayUrl,
  type PickKind,
} from '~/lib/media'
import { failedMedia, mediaResult, uploadFile, uploadUrl, type MediaResult, type MediaTarget } from '~/lib/upload'
import { httpBaseFor } from '~/lib/session'
import { useHostSessionStore } from '~/stores/hostSession'

/** Uploads, desktop imports and display addresses of media, for boards and index photographs. */
export function useMedia() {
  const hostSession = useHostSessionStore()

  async function upload(file: File, target: MediaTarget, onProgress?: (f: number) => void): Promise<MediaResult> {
    let base: string
    try {
      base = await hostSession.httpBase()
    } catch (err) {
      return failedMedia(err)
    }
    return uploadFile({ url: uploadUrl(base, target), file, fileName: file.name, target, onProgress })
  }

  /** A file picked in the desktop's own dialog, copied by the app into the office. */
  async function importPath(filePath: string, target: MediaTarget): Promise<MediaResult> {
    try {
      const entry = target
        ? await invoke('import_media', { folderId: target.folderId, filePath })
        : await invoke('import_index_media', { filePath })
      return mediaResult(entry, target)
    } catch (err) {
      return failedMedia(err)
    }
  }

  /** Desktop: the kind's file dialog; gives the path and its file name, or null when cancelled. */
  async function pickInDesktop(kind: PickKind): Promise<{ path: string; fileName: string } | null> {
    const d = PICK_DIALOGS[kind]
    const path = await dialogs.pickFile(d.title, [{ name: d.filterName, extensions: d.extensions }])
    return path ? { path, fileName: lastPathComponent(path) } : null
  }

  /** Browser: a file input for the kind; gives the picked file, or null when cancelled. */
  function pickInBrowser(kind: PickKind): Promise<File | null> {
    return new Promise((resolve) => {
      const input = document.createElement('input')
      input.type = 'file'
      if (PICK_ACCEPT[kind]) input.accept = PICK_ACCEPT[kind]
      input.addEventListener('change', () => resolve(input.files?.[0] ?? null), { once: true })
      input.addEventListener('cancel', () => resolve(null), { once: true })
      input.click()
    })
  }

  /** The address a media reference is shown at ("" when it shows nothing); the desktop prefixes the HTTP base. */
  function displayUrl(ref: unknown, httpBase?: string): string {
    const desktop = isDesktop()
    let base = httpBase ?? ''
    if (desktop && !httpBase) {
      try {
        base = httpBaseFor(hostSession.session, true)
      } catch {
        return ''
      }
    }
    return mediaDisplayUrl(ref, { desktop, httpBase: base })
  }

  return { upload, importPath, pickInDesktop, pickInBrowser, displayUrl, desktop: isDesktop() }
}
