import { describe, expect, it, vi } from 'vitest'
import { darkTheme } from 'naive-ui'
import {
  createThemeStore,
  darkPrimaryThemeColors,
  primaryThemeColors,
  PRIMARY_THEME_KEY,
  THEME_MODE_KEY,
} from './theme.js'
import { memoryStorage } from '../testing/fakeBrowser.js'

function fakeMedia(matches) {
  const listeners = []
  const media = {
    matches,
    addEventListener: (type, fn) => listeners.push(fn),
    change(dark) {
      media.matches = dark
      for (const fn of listeners) fn({ matches: dark })
    },
  }
  return media
}

function setup({ stored = {}, systemDark = false, storage = memoryStorage(stored), matchMedia } = {}) {
  const media = fakeMedia(systemDark)
  const root = document.createElement('html')
  const store = createThemeStore({ storage, matchMedia: matchMedia === undefined ? () => media : matchMedia, root })
  return { store, storage, media, root, theme: () => root.getAttribute('data-theme') }
}

const throwingStorage = () => ({
  getItem: () => {
    throw new Error('SecurityError')
  },
  setItem: () => {
    throw new Error('QuotaExceededError')
  },
})

describe('stored choices', () => {
  it.each([
    [{}, 'auto', 'blue'],
    [{ [THEME_MODE_KEY]: 'dark', [PRIMARY_THEME_KEY]: 'orange' }, 'dark', 'orange'],
    [{ [THEME_MODE_KEY]: 'purple', [PRIMARY_THEME_KEY]: 'red' }, 'auto', 'blue'],
    [{ [THEME_MODE_KEY]: 'LIGHT', [PRIMARY_THEME_KEY]: 'Green' }, 'auto', 'blue'],
  ])('%j gives mode %s and colour %s', (stored, mode, primary) => {
    const { store, storage } = setup({ stored })
    expect([store.themeMode.value, store.primaryTheme.value]).toEqual([mode, primary])
    expect([storage.data.get(THEME_MODE_KEY), storage.data.get(PRIMARY_THEME_KEY)]).toEqual([mode, primary])
  })

  it('unreadable storage gives the defaults, unwritable storage only warns', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { store, theme } = setup({ storage: throwingStorage(), systemDark: true })
    expect([store.themeMode.value, store.primaryTheme.value, theme()]).toEqual(['auto', 'blue', 'dark'])
    store.toggleTheme()
    expect(theme()).toBe('light')
    expect(warn.mock.calls.map((c) => c[0])).toEqual([
      'Failed to save theme to localStorage:',
      'Failed to save primary theme to localStorage:',
      'Failed to save theme to localStorage:',
    ])
  })
})

describe('mode', () => {
  it('toggles auto, light, dark, auto and stores each step', () => {
    const { store, storage, theme } = setup({ systemDark: true })
    const steps = []
    for (let i = 0; i < 3; i++) {
      store.toggleTheme()
      steps.push([store.themeMode.value, storage.data.get(THEME_MODE_KEY), theme(), store.isDark.value, store.isAuto.value])
    }
    expect(steps).toEqual([
      ['light', 'light', 'light', false, false],
      ['dark', 'dark', 'dark', true, false],
      ['auto', 'auto', 'dark', true, true],
    ])
  })

  it('follows the system only while in auto', () => {
    const { store, media, theme } = setup()
    expect(theme()).toBe('light')
    media.change(true)
    expect([theme(), store.currentTheme.value]).toEqual(['dark', darkTheme])
    store.themeMode.value = 'light'
    media.change(false)
    media.change(true)
    expect([theme(), store.currentTheme.value]).toEqual(['light', null])
  })

  it('is light in auto when the browser has no media queries', () => {
    expect(setup({ matchMedia: null }).theme()).toBe('light')
  })
})

describe('primary colour', () => {
  it('writes the colour set into the page and the library overrides', () => {
    const { store, root, storage } = setup()
    store.setPrimaryTheme('orange')
    const prop = (name) => root.style.getPropertyValue(name)
    expect([
      prop('--primary-color'),
      prop('--primary-color-hover'),
      prop('--primary-color-pressed'),
      prop('--primary-color-suppl'),
      prop('--link-color'),
      prop('--folder-color'),
    ]).toEqual(['#c2410c', '#b33a0a', '#9a3412', '#b33a0a', '#c2410c', '#c2410c'])
    expect(prop('--url-tag-bg').replace(/\s/g, '')).toBe('rgba(194,65,12,0.15)')
    expect(prop('--url-tag-bg-hover').replace(/\s/g, '')).toBe('rgba(194,65,12,0.25)')
    expect(storage.data.get(PRIMARY_THEME_KEY)).toBe('orange')
    expect(store.themeOverrides.value).toEqual({
      common: {
        primaryColor: '#c2410c',
        primaryColorHover: '#b33a0a',
        primaryColorPressed: '#9a3412',
        primaryColorSuppl: '#b33a0a',
        textColor3: '#5f5f5f',
      },
      Button: {
        textColorPrimary: '#ffffff',
        textColorHoverPrimary: '#ffffff',
        textColorPressedPrimary: '#ffffff',
        textColorFocusPrimary: '#ffffff',
      },
      Message: { iconColorSuccess: '#c2410c' },
    })
  })

  it('ignores a colour that is not one of the four', () => {
    const { store, root } = setup({ stored: { [PRIMARY_THEME_KEY]: 'green' } })
    store.setPrimaryTheme('red')
    expect(store.primaryTheme.value).toBe('green')
    expect(root.style.getPropertyValue('--primary-color')).toBe('#0c7a43')
  })

  it('warns about a colour without an entry and changes nothing', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { store, root } = setup()
    store.primaryTheme.value = 'teal'
    expect(warn).toHaveBeenCalledWith('Unknown theme: teal')
    expect(root.style.getPropertyValue('--primary-color')).toBe('#1668d1')
  })
})

// Relative luminance and contrast ratio as the accessibility guidelines define them.
function luminance(hex) {
  const n = Number.parseInt(hex.slice(1, 7), 16)
  const lin = (c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4)
  const [r, g, b] = [(n >> 16) & 255, (n >> 8) & 255, n & 255].map((c) => lin(c / 255))
  return 0.2126 * r + 0.7152 * g + 0.0722 * b
}
const contrast = (a, b) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x)
  return (hi + 0.05) / (lo + 0.05)
}

describe('readable colours', () => {
  // background of the page and of cards, text on a primary button
  const MODES = [
    ['light', primaryThemeColors, ['#ffffff', '#f5f5f5'], '#ffffff'],
    ['dark', darkPrimaryThemeColors, ['#09090b', '#18181b'], '#09090b'],
  ]
  for (const [mode, palette, backgrounds, buttonText] of MODES) {
    it.each(Object.keys(palette))(`${mode} %s reads at 4.5:1 as text and under button text`, (name) => {
      for (const bg of backgrounds) expect(contrast(palette[name].primary, bg)).toBeGreaterThanOrEqual(4.5)
      expect(contrast(palette[name].primary, buttonText)).toBeGreaterThanOrEqual(4.5)
    })
  }
})
