import { computed, ref, watch } from 'vue'
import { darkTheme } from 'naive-ui'

export const ThemeMode = Object.freeze({ LIGHT: 'light', DARK: 'dark', AUTO: 'auto' })
export const PrimaryTheme = Object.freeze({ GREEN: 'green', BLUE: 'blue', PURPLE: 'purple', ORANGE: 'orange' })

// Each colour in two shades: on the light theme dark enough for text on
// white and for white text on it, on the dark theme light enough for text on
// the dark background and for dark text on it (contrast at least 4.5:1).
export const primaryThemeColors = Object.freeze({
  green: { primary: '#0c7a43', hover: '#0a6b3a', pressed: '#085c32', suppl: '#0a6b3a' },
  blue: { primary: '#1668d1', hover: '#1060c9', pressed: '#0b4fa8', suppl: '#1060c9' },
  purple: { primary: '#7c3aed', hover: '#6d28d9', pressed: '#5b21b6', suppl: '#6d28d9' },
  orange: { primary: '#c2410c', hover: '#b33a0a', pressed: '#9a3412', suppl: '#b33a0a' },
})

export const darkPrimaryThemeColors = Object.freeze({
  green: { primary: '#4ade80', hover: '#86efac', pressed: '#22c55e', suppl: '#86efac' },
  blue: { primary: '#60a5fa', hover: '#93c5fd', pressed: '#3b82f6', suppl: '#93c5fd' },
  purple: { primary: '#a78bfa', hover: '#c4b5fd', pressed: '#8b5cf6', suppl: '#c4b5fd' },
  orange: { primary: '#fb923c', hover: '#fdba74', pressed: '#f97316', suppl: '#fdba74' },
})

// Text on a primary button, and the muted text of the library's own parts.
const BUTTON_TEXT = { light: '#ffffff', dark: '#09090b' }
const MUTED_TEXT = { light: '#5f5f5f', dark: '#a1a1aa' }

export const THEME_MODE_KEY = 'pelmor-theme-mode'
export const PRIMARY_THEME_KEY = 'pelmor-primary-theme'
const DARK_QUERY = '(prefers-color-scheme: dark)'

const MODE_CYCLE = { auto: 'light', light: 'dark', dark: 'auto' }
const isMode = (v) => Object.values(ThemeMode).includes(v)
const isPrimary = (v) => Object.values(PrimaryTheme).includes(v)

function readStored(storage, key, valid, fallback) {
  try {
    const value = storage?.getItem(key)
    return valid(value) ? value : fallback
  } catch {
    return fallback
  }
}

function rgba(hex, alpha) {
  const n = Number.parseInt(hex.slice(1), 16)
  return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, ${alpha})`
}

// The custom properties that carry the primary colour into the page's own
// styles (links, folder icons, address tags).
export function primaryThemeProperties(colors) {
  return {
    '--primary-color': colors.primary,
    '--primary-color-hover': colors.hover,
    '--primary-color-pressed': colors.pressed,
    '--primary-color-suppl': colors.suppl,
    '--link-color': colors.primary,
    '--folder-color': colors.primary,
    '--url-tag-bg': rgba(colors.primary, 0.15),
    '--url-tag-bg-hover': rgba(colors.primary, 0.25),
  }
}

// lightTheme of naive-ui is its default, given as null to the config
// provider; importing the full light theme object would defeat tree-shaking.
export const lightTheme = null

export function createThemeStore({
  storage = globalThis.localStorage,
  matchMedia = globalThis.matchMedia?.bind(globalThis),
  root = globalThis.document?.documentElement,
} = {}) {
  const themeMode = ref(readStored(storage, THEME_MODE_KEY, isMode, ThemeMode.AUTO))
  const primaryTheme = ref(readStored(storage, PRIMARY_THEME_KEY, isPrimary, PrimaryTheme.BLUE))

  const media = typeof matchMedia === 'function' ? matchMedia(DARK_QUERY) : null
  const systemDark = ref(Boolean(media?.matches))
  media?.addEventListener?.('change', (e) => {
    systemDark.value = e.matches
  })

  const effectiveMode = computed(() =>
    themeMode.value === ThemeMode.AUTO ? (systemDark.value ? ThemeMode.DARK : ThemeMode.LIGHT) : themeMode.value,
  )
  const isDark = computed(() => effectiveMode.value === ThemeMode.DARK)
  const isAuto = computed(() => themeMode.value === ThemeMode.AUTO)
  const currentTheme = computed(() => (isDark.value ? darkTheme : lightTheme))

  const palette = computed(() => (isDark.value ? darkPrimaryThemeColors : primaryThemeColors))

  const themeOverrides = computed(() => {
    const colors = palette.value[primaryTheme.value] ?? palette.value.blue
    const mode = isDark.value ? 'dark' : 'light'
    const buttonText = BUTTON_TEXT[mode]
    return {
      common: {
        primaryColor: colors.primary,
        primaryColorHover: colors.hover,
        primaryColorPressed: colors.pressed,
        primaryColorSuppl: colors.suppl,
        textColor3: MUTED_TEXT[mode],
      },
      Button: {
        textColorPrimary: buttonText,
        textColorHoverPrimary: buttonText,
        textColorPressedPrimary: buttonText,
        textColorFocusPrimary: buttonText,
      },
      Message: { iconColorSuccess: colors.primary },
    }
  })

  watch(
    themeMode,
    (mode) => {
      try {
        storage.setItem(THEME_MODE_KEY, mode)
      } catch (err) {
        console.warn('Failed to save theme to localStorage:', err)
      }
    },
    { immediate: true, flush: 'sync' },
  )

  // Follows the chosen mode and, in auto, the system preference.
  watch(effectiveMode, (mode) => root?.setAttribute('data-theme', mode), { immediate: true, flush: 'sync' })

  watch(
    primaryTheme,
    (theme) => {
      try {
        storage.setItem(PRIMARY_THEME_KEY, theme)
      } catch (err) {
        console.warn('Failed to save primary theme to localStorage:', err)
      }
    },
    { immediate: true, flush: 'sync' },
  )

  watch(
    [primaryTheme, palette],
    ([theme, colorsByName]) => {
      const colors = colorsByName[theme]
      if (!colors) {
        console.warn(`Unknown theme: ${theme}`)
        return
      }
      for (const [name, value] of Object.entries(primaryThemeProperties(colors))) {
        root?.style.setProperty(name, value)
      }
    },
    { immediate: true, flush: 'sync' },
  )

  function toggleTheme() {
    themeMode.value = MODE_CYCLE[themeMode.value] ?? ThemeMode.AUTO
  }

  function setPrimaryTheme(theme) {
    if (isPrimary(theme)) primaryTheme.value = theme
  }

  return { themeMode, primaryTheme, currentTheme, themeOverrides, isDark, isAuto, toggleTheme, setPrimaryTheme }
}

let shared = null

export function useTheme() {
  shared ??= createThemeStore()
  return shared
}
