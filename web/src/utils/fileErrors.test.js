import { describe, expect, it } from 'vitest'
import { createAppI18n } from '../i18n/index.js'
import { errorMessage, KNOWN_ERROR_CODES } from './fileErrors.js'

function translator(locale) {
  const data = new Map([['locale', locale]])
  const storage = { getItem: (k) => data.get(k) ?? null, setItem: (k, v) => data.set(k, v) }
  return createAppI18n(storage).global.t
}

describe('errorMessage', () => {
  it.each(['en-US', 'zh-CN'])('puts every known code into words in %s', (locale) => {
    const t = translator(locale)
    const texts = KNOWN_ERROR_CODES.map((code) => errorMessage(t, { errorCode: code, message: 'raw' }, 'ops.moveFailed'))
    for (const text of texts) expect(text).not.toMatch(/^fileError\.|^raw$/)
    expect(new Set(texts).size).toBe(KNOWN_ERROR_CODES.length)
  })

  it.each([
    ['a known code', { errorCode: 'MOVE_INTO_ITSELF', message: 'x' }, 'A folder cannot be moved into itself'],
    ['a code on .code', { code: 'REMOTE_UPLOAD_DISABLED' }, 'Changes from other devices are not allowed'],
    ['an unknown code: the server message', { errorCode: 'SOMETHING_NEW', message: 'Disk on fire' }, 'Disk on fire'],
    ['nothing: the fallback', null, 'Move failed'],
  ])('%s', (_, err, expected) => {
    expect(errorMessage(translator('en-US'), err, 'ops.moveFailed')).toBe(expected)
  })
})
