import { afterEach, describe, expect, test, vi } from 'vitest'
import { copyText } from './clipboard.js'

describe('copyText', () => {
  afterEach(() => {
    document.body.innerHTML = ''
  })

  test('uses the clipboard interface when the browser has it', async () => {
    const writeText = vi.fn().mockResolvedValue(undefined)
    const doc = { execCommand: vi.fn() }
    await copyText('http://192.168.1.20:8080', doc, { clipboard: { writeText } })
    expect(writeText).toHaveBeenCalledWith('http://192.168.1.20:8080')
    expect(doc.execCommand).not.toHaveBeenCalled()
  })

  test('falls back to a selected temporary field and removes it', async () => {
    let copied = null
    document.execCommand = vi.fn(() => {
      copied = document.body.querySelector('input')?.value
      return true
    })
    await copyText('http://10.0.0.2:8080', document, {})
    expect(copied).toBe('http://10.0.0.2:8080')
    expect(document.body.querySelector('input')).toBeNull()
  })

  test('a refused copy command is a failure and still cleans up', async () => {
    document.execCommand = vi.fn(() => false)
    await expect(copyText('x', document, {})).rejects.toThrow()
    expect(document.body.querySelector('input')).toBeNull()
  })
})
