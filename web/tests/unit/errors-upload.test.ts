import { describe, expect, it } from 'vitest'
import { HttpError, errorText, httpErrorMessage } from '~/lib/errors'
import { requestJson } from '~/lib/http'
import { NOT_TAKEN, mediaResult, uploadFile, uploadStatusText, uploadUrl, type UploadRequest } from '~/lib/upload'

describe('error text', () => {
  it.each([
    ['The host is busy.', 'Fallback.', 'The host is busy.'],
    ['   ', 'Fallback.', 'Fallback.'],
    [new Error('Broken pipe'), 'Fallback.', 'Broken pipe'],
    [new Error(''), 'Fallback.', 'Fallback.'],
    [{ message: 'From message' }, 'Fallback.', 'From message'],
    [{ message: ' ', error: 'From error' }, 'Fallback.', 'From error'],
    [{ error: 'not_found' }, 'Fallback.', 'not_found'],
    [{ message: 42 }, 'Fallback.', 'Fallback.'],
    [null, 'Fallback.', 'Fallback.'],
    [undefined, 'Fallback.', 'Fallback.'],
    [7, 'Fallback.', 'Fallback.'],
  ])('%j with fallback %j shows %j', (error, fallback, expected) => {
    expect(errorText(error, fallback)).toBe(expected)
  })

  it.each([
    ['get', 'http://10.0.0.2:3883/api/folders', 404, 'Not Found', undefined, '[GET] "http://10.0.0.2:3883/api/folders": 404 Not Found'],
    ['POST', 'http://h:1/api/folders', 500, '', undefined, '[POST] "http://h:1/api/folders": 500'],
    ['PATCH', 'http://h:1/api/folders', null, '', 'Failed to fetch', '[PATCH] "http://h:1/api/folders": <no response> Failed to fetch'],
    ['DELETE', 'http://h:1/api/folders', null, '', undefined, '[DELETE] "http://h:1/api/folders": <no response>'],
  ])('%s %s with %j reads as the fixed message', (method, url, status, statusText, cause, expected) => {
    expect(httpErrorMessage(method, url, status, statusText, cause)).toBe(expected)
  })

  it('a refused JSON call names the status and never the body', async () => {
    const fetchImpl = async () => new Response(JSON.stringify({ error: 'forbidden' }), { status: 403, statusText: 'Forbidden' })
    await expect(requestJson('GET', 'http://h:1/api/session', { fetchImpl })).rejects.toThrow(
      '[GET] "http://h:1/api/session": 403 Forbidden',
    )
  })

  it('a network failure is <no response> with its cause; a 2xx reply that is not JSON fails', async () => {
    const down = async () => {
      throw new TypeError('fetch failed')
    }
    const err = await requestJson('GET', 'http://h:1/x', { fetchImpl: down }).catch((e) => e)
    expect(err).toBeInstanceOf(HttpError)
    expect(err.message).toBe('[GET] "http://h:1/x": <no response> fetch failed')
    const html = async () => new Response('<html>', { status: 200, statusText: 'OK' })
    await expect(requestJson('GET', 'http://h:1/x', { fetchImpl: html })).rejects.toThrow('200 OK')
  })

  it('a call that does not finish in time fails as a timeout', async () => {
    const hang = (_: string, init?: RequestInit) =>
      new Promise<Response>((_, reject) => init?.signal?.addEventListener('abort', () => reject(new Error('aborted'))))
    await expect(requestJson('GET', 'http://h:1/x', { fetchImpl: hang, timeoutMs: 5 })).rejects.toThrow(
      '[GET] "http://h:1/x": <no response> timed out after 5 ms',
    )
  })
})

class FakeUpload implements UploadRequest {
  timeout = 0
  status = 0
  responseText = ''
  upload = { onprogress: null as UploadRequest['upload']['onprogress'] }
  onload: (() => void) | null = null
  onerror: (() => void) | null = null
  ontimeout: (() => void) | null = null
  onabort: (() => void) | null = null
  opened: [string, string] | null = null
  sent: FormData | null = null
  constructor(private readonly finish: (x: FakeUpload) => void) {}
  open(method: string, url: string) {
    this.opened = [method, url]
  }
  send(body: FormData) {
    this.sent = body
    queueMicrotask(() => this.finish(this))
  }
  abort() {
    this.onabort?.()
  }
}

const entry = { id: 'k3j9x0q2zz', kind: 'images', fileName: 'a.png', mime: 'image/png', size: 5 }

describe('uploads', () => {
  it.each([
    [413, 'File is too large (max 100 MB)'],
    [507, 'The host refused the upload. Its disk is nearly full.'],
    [400, 'The host refused the upload (400)'],
    [500, 'The host refused the upload (500)'],
  ])('status %i fails with %j', async (status, text) => {
    expect(uploadStatusText(status)).toBe(text)
    const make = () =>
      new FakeUpload((x) => {
        x.status = status
        x.responseText = JSON.stringify({ error: 'something else entirely' })
        x.onload?.()
      })
    const result = await uploadFile({ url: 'u', file: new Blob(['x']), fileName: 'a.png', target: null, makeRequest: make })
    expect(result).toEqual({ success: false, error: text })
  })

  it.each([
    ['network failure', (x: FakeUpload) => x.onerror?.(), 'The host did not answer'],
    ['timeout', (x: FakeUpload) => x.ontimeout?.(), 'The host took too long to answer'],
    ['reply that is not JSON', (x: FakeUpload) => ((x.status = 200), (x.responseText = 'oops'), x.onload?.()), NOT_TAKEN],
    ['reply with a bad kind', (x: FakeUpload) => ((x.status = 200), (x.responseText = JSON.stringify({ ...entry, kind: 'exe' })), x.onload?.()), NOT_TAKEN],
    ['reply with a bad id', (x: FakeUpload) => ((x.status = 200), (x.responseText = JSON.stringify({ ...entry, id: '../../x' })), x.onload?.()), NOT_TAKEN],
  ])('a %s fails with its text', async (_, finish, text) => {
    const result = await uploadFile({ url: 'u', file: new Blob(['x']), fileName: 'a', target: null, makeRequest: () => new FakeUpload(finish) })
    expect(result).toEqual({ success: false, error: text })
  })

  it('a success gives the media reference, and progress is the fraction sent', async () => {
    const progress: number[] = []
    let request: FakeUpload | null = null
    const make = () =>
      (request = new FakeUpload((x) => {
        x.upload.onprogress?.({ loaded: 1, total: 4, lengthComputable: true })
        x.upload.onprogress?.({ loaded: 4, total: 4, lengthComputable: true })
        x.status = 201
        x.responseText = JSON.stringify(entry)
        x.onload?.()
      }))
    const url = uploadUrl('http://h:3883', { folderId: 'f00' })
    const result = await uploadFile({ url, file: new Blob(['x']), fileName: 'a.png', target: { folderId: 'f00' }, onProgress: (f) => progress.push(f), makeRequest: make })
    expect(result).toEqual({ success: true, filePath: '/media/folders/f00/images/k3j9x0q2zz', fileName: 'a.png', mime: 'image/png', size: 5, mediaId: 'k3j9x0q2zz', kind: 'images' })
    expect(progress).toEqual([0.25, 1])
    expect(request!.opened).toEqual(['POST', 'http://h:3883/api/folders/f00/media'])
    expect(request!.timeout).toBe(120_000)
    expect((request!.sent!.get('file') as File).name).toBe('a.png')
  })

  it('index media goes to the index route and reads as an index path', () => {
    expect(uploadUrl('http://h:1', null)).toBe('http://h:1/api/index/media')
    expect(mediaResult(entry, null)).toMatchObject({ success: true, filePath: '/media/index/images/k3j9x0q2zz' })
  })
})
