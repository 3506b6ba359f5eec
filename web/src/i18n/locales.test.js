import { describe, expect, it } from 'vitest'
import { createAppI18n, messages, setLocale } from './index.js'

function keysOf(table) {
  return Object.entries(table).flatMap(([section, entries]) => Object.keys(entries).map((k) => `${section}.${k}`))
}

const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()

function memoryStorage(initial = {}) {
  const data = new Map(Object.entries(initial))
  return { getItem: (k) => (data.has(k) ? data.get(k) : null), setItem: (k, v) => data.set(k, String(v)), data }
}

describe('message tables', () => {
  const en = keysOf(messages['en-US'])
  const zh = keysOf(messages['zh-CN'])

  it('hold the same 231 keys in both languages', () => {
    expect(en).toHaveLength(231)
    expect([...zh].sort()).toEqual([...en].sort())
  })

  it('use the same placeholders in both languages', () => {
    for (const key of en) {
      const [section, name] = key.split('.')
      expect(placeholders(messages['zh-CN'][section][name]), key).toEqual(
        placeholders(messages['en-US'][section][name]),
      )
    }
  })

  it('compile every text and fill named placeholders', () => {
    const i18n = createAppI18n(memoryStorage({ locale: 'en-US' }))
    const { t } = i18n.global
    for (const key of en) expect(t(key), key).not.toBe(key)
    expect(t('upload.success', { name: 'a.txt' })).toBe('a.txt uploaded successfully')
    expect(t('delete.confirmContent', { name: 'b' })).toBe('Delete "b"? This cannot be undone.')
    expect(t('server.autoStopIn', { minutes: 2 })).toBe('Auto stop in 2 min')
    expect(t('viewer.position', { at: 3, count: 12 })).toBe('3 of 12')
  })
})

describe('locale selection', () => {
  it.each([
    ['absent', {}, 'en-US', 'Home'],
    ['zh-CN', { locale: 'zh-CN' }, 'zh-CN', '首页'],
    ['one without a table', { locale: 'fr-FR' }, 'fr-FR', 'Home'],
  ])('a stored locale %s starts as %s', (_, stored, locale, home) => {
    const i18n = createAppI18n(memoryStorage(stored))
    expect(i18n.global.locale.value).toBe(locale)
    expect(i18n.global.t('app.home')).toBe(home)
  })

  it('setLocale switches the texts and remembers the choice', () => {
    const storage = memoryStorage()
    const i18n = createAppI18n(storage)
    setLocale('zh-CN', { target: i18n, storage })
    expect(i18n.global.t('app.settings')).toBe('设置')
    expect(storage.data.get('locale')).toBe('zh-CN')
  })
})

describe('document language', () => {
  it('follows the chosen language, English for one without a table', async () => {
    const { bindDocumentLanguage } = await import('./index.js')
    const i18n = createAppI18n(memoryStorage())
    const doc = { documentElement: { lang: '' } }
    bindDocumentLanguage(i18n, doc)
    expect(doc.documentElement.lang).toBe('en-US')
    for (const [chosen, lang] of [['zh-CN', 'zh-CN'], ['fr-FR', 'en-US'], ['en-US', 'en-US']]) {
      setLocale(chosen, { target: i18n, storage: memoryStorage() })
      await Promise.resolve()
      expect(doc.documentElement.lang, chosen).toBe(lang)
    }
  })
})
