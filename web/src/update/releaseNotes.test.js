import { describe, expect, it } from 'vitest'
import { formatReleaseNotes, pickLocalized } from './releaseNotes.js'

describe('formatReleaseNotes', () => {
  it.each([
    ['drops the heading and its line breaks, bullets the items', '### v1.1.0\n\n\n- Fix a\n- Add b\n', '• Fix a\n\n• Add b\n'],
    ['drops only the first heading, wherever it is', 'Intro\n### One\n### Two\n- x', 'Intro\n### Two\n• x\n'],
    ['trims blanks at both ends', '  \n plain text \n ', 'plain text'],
    ['bullets a hyphen-space inside a line too', 'a - b', 'a • b\n'],
    ['leaves hyphens without a space alone', 'built-in\n-x', 'built-in\n-x'],
    ['handles Windows line breaks', '### h\r\n\r\n- a\r\n- b', '• a\n\r\n• b\n'],
    ['gives nothing for nothing', undefined, ''],
  ])('%s', (_, input, expected) => {
    expect(formatReleaseNotes(input)).toBe(expected)
  })
})

describe('pickLocalized', () => {
  const both = { zh: '中文说明', en: 'English notes' }
  it.each([
    ['a plain string in any locale', 'same', 'zh-CN', 'same'],
    ['the zh entry for a Chinese locale', both, 'zh-TW', '中文说明'],
    ['the en entry for other locales', both, 'fr-FR', 'English notes'],
    ['the en entry when zh is missing', { en: 'only en' }, 'zh-CN', 'only en'],
    ['empty when neither is there', { de: 'x' }, 'zh-CN', ''],
    ['empty for no value', null, 'en-US', ''],
  ])('takes %s', (_, value, locale, expected) => {
    expect(pickLocalized(value, locale)).toBe(expected)
  })
})
