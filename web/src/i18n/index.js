import { watch } from 'vue'
import { createI18n } from 'vue-i18n'
import enUS from './locales/en-US.js'
import zhCN from './locales/zh-CN.js'

export const LOCALE_STORAGE_KEY = 'locale'
export const DEFAULT_LOCALE = 'en-US'
export const messages = { 'en-US': enUS, 'zh-CN': zhCN }

function readStoredLocale(storage) {
  try {
    return storage?.getItem(LOCALE_STORAGE_KEY) || DEFAULT_LOCALE
  } catch {
    return DEFAULT_LOCALE
  }
}

// Any stored string is accepted as the locale; one without a table shows
// the English texts through the fallback.
export function createAppI18n(storage = globalThis.localStorage) {
  return createI18n({
    legacy: false,
    globalInjection: true,
    locale: readStoredLocale(storage),
    fallbackLocale: DEFAULT_LOCALE,
    messages,
    missingWarn: false,
    fallbackWarn: false,
  })
}

export const i18n = createAppI18n()

export function setLocale(locale, { target = i18n, storage = globalThis.localStorage } = {}) {
  target.global.locale.value = locale
  try {
    storage?.setItem(LOCALE_STORAGE_KEY, locale)
  } catch (err) {
    console.warn('Failed to save locale to localStorage:', err)
  }
}

// The document's language follows the chosen one, so screen readers, fonts
// and hyphenation use it.
export function bindDocumentLanguage(target = i18n, doc = globalThis.document) {
  return watch(
    target.global.locale,
    (locale) => {
      if (doc?.documentElement) doc.documentElement.lang = messages[locale] ? locale : DEFAULT_LOCALE
    },
    { immediate: true },
  )
}
