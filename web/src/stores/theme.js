import { computed, ref, watch } from 'vue'
import { darkTheme } from 'naive-ui'

export const ThemeMode = Object.freeze({ LIGHT: 'light', DARK: 'dark', AUTO: 'auto' })
export const PrimaryTheme = Object.freeze({ GREEN: 'green', BLUE: 'blue', PURPLE: 'purple', ORANGE: 'orange' })

export const primaryThemeColors = Object.freeze({
  green: { primary: '#18a058', hover: '#36ad6b', pressed: '#0c7a43', suppl: '#36ad6b' },
  blue: { primary: '#2080f0', hover: '#4098fc', pressed: '#1060c9', suppl: '#4098fc' },
  purple: { primary: '#7c3aed', hover: '#8b5cf6', pressed: '#6d28d9', suppl: '#8b5cf6' },
  orange: { primary: '#f97316', hover: '#fb923c', pressed: '#ea580c', suppl: '#fb923c' },
})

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

  const themeOverrides = computed(() => {
    const colors = primaryThemeColors[primaryTheme.value] ?? primaryThemeColors.blue
    return {
      common: {
        primaryColor: colors.primary,
        primaryColorHover: colors.hover,
        primaryColorPressed: colors.pressed,
        primaryColorSuppl: colors.suppl,
      },
      Button: {
        textColorPrimary: '#ffffffd1',
        textColorHoverPrimary: '#ffffffd1',
        textColorPressedPrimary: '#ffffffd1',
        textColorFocusPrimary: '#ffffffd1',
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
      const colors = primaryThemeColors[theme]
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
