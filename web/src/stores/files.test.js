import { describe, expect, it, vi } from 'vitest'
import { useFiles } from './files.js'

const LISTINGS = {
  '': [{ name: 'Photos', size: 0, modified: '2024-01-02T15:04:05Z', is_dir: true }, { name: 'Notes.TXT', size: 1536, modified: '2024-01-02T15:04:05Z' }],
  Photos: [{ name: 'notes-2.txt', size: 10, modified: '2024-01-02T15:04:05Z' }, { name: 'cat.jpg', size: 99, modified: '2024-01-02T15:04:05Z' }],
}

function setup(overrides = {}) {
  const api = {
    getFiles: vi.fn(async (path) => {
      if (!(path in LISTINGS)) throw new Error('Failed to fetch files')
      return LISTINGS[path]
    }),
    uploadFile: vi.fn(async () => ({ message: 'ok' })),
    deleteFile: vi.fn(async () => ({})),
    downloadFile: vi.fn(async () => ({ success: true })),
    ...overrides,
  }
  return { api, files: useFiles({ api }) }
}

describe('listing', () => {
  it('drops an answer overtaken by a later request', async () => {
    let finishSlow
    const { files } = setup({
      getFiles: vi.fn((path) =>
        path === 'slow' ? new Promise((resolve) => (finishSlow = () => resolve(LISTINGS.Photos))) : Promise.resolve(LISTINGS['']),
      ),
    })
    const slow = files.loadFiles('slow')
    await files.loadFiles('')
    finishSlow()
    await slow
    expect(files.currentPath.value).toBe('')
    expect(files.files.value.map((f) => f.name)).toEqual(['Photos', 'Notes.TXT'])
    expect(files.loading.value).toBe(false)
  })

  it('keeps the shown folder and the search across folders', async () => {
    const { files } = setup()
    files.searchQuery.value = 'NOTES'
    await files.loadFiles()
    expect(files.filteredFiles.value.map((f) => f.name)).toEqual(['Notes.TXT'])
    await files.loadFiles('Photos')
    expect(files.currentPath.value).toBe('Photos')
    expect(files.filteredFiles.value.map((f) => f.name)).toEqual(['notes-2.txt'])
    expect(files.loading.value).toBe(false)
  })

  it('shows a failure as an error for the folder asked for, not as an empty folder', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const { files } = setup()
    await files.loadFiles('Photos')
    await files.loadFiles('missing')
    expect(files.files.value).toEqual([])
    expect(files.currentPath.value).toBe('missing')
    expect(files.error.value).toBe('Failed to fetch files')
    expect(console.error.mock.calls[0][0]).toBe('Failed to load files:')
    await files.loadFiles('Photos')
    expect(files.error.value).toBeNull()
  })

  it('treats an answer that is not a list as empty', async () => {
    const { files } = setup({ getFiles: vi.fn(async () => ({ files: [] })) })
    await files.loadFiles('x')
    expect(files.files.value).toEqual([])
    expect(files.currentPath.value).toBe('x')
  })
})

describe('file operations', () => {
  it('upload and delete refresh the shown folder on success', async () => {
    const { files, api } = setup()
    await files.loadFiles('Photos')
    api.getFiles.mockClear()
    await expect(files.uploadFile(new File(['x'], 'a.txt'))).resolves.toEqual({ success: true, data: { message: 'ok' } })
    await expect(files.deleteFile('Photos/cat.jpg')).resolves.toEqual({ success: true })
    expect(api.getFiles.mock.calls).toEqual([['Photos'], ['Photos']])
  })

  it('a refused upload carries the client\'s code and status to the page', async () => {
    const refusal = Object.assign(new Error('Remote upload is disabled'), { code: 'REMOTE_UPLOAD_DISABLED', status: 403 })
    const { files, api } = setup({ uploadFile: vi.fn().mockRejectedValue(refusal) })
    await expect(files.uploadFile(new File(['x'], 'a.txt'))).resolves.toEqual({
      success: false,
      error: 'Remote upload is disabled',
      code: 'REMOTE_UPLOAD_DISABLED',
      status: 403,
    })
    expect(api.getFiles).not.toHaveBeenCalled()
  })

  it('failed deletes and thrown downloads become results with the error text', async () => {
    const { files } = setup({
      deleteFile: vi.fn().mockRejectedValue(new Error('AUTH_REQUIRED')),
      downloadFile: vi.fn().mockRejectedValue(new Error('boom')),
    })
    await expect(files.deleteFile('a')).resolves.toEqual({ success: false, error: 'AUTH_REQUIRED' })
    await expect(files.downloadFile('a')).resolves.toEqual({ success: false, error: 'boom' })
  })

  it('every call has its own list', async () => {
    const { api } = setup()
    const a = useFiles({ api })
    const b = useFiles({ api })
    await a.loadFiles('Photos')
    expect(b.files.value).toEqual([])
  })
})
