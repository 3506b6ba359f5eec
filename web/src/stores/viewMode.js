import { ref, watch } from 'vue'

export const VIEW_MODE_KEY = 'pelmor_view_mode'
const MODES = ['table', 'card']

// List or grid, as last chosen in this browser ('table' when nothing, or
// nothing sensible, was stored, or storage is unavailable).
export function useViewMode(storage = globalThis.localStorage) {
  let stored = null
  try {
    stored = storage?.getItem(VIEW_MODE_KEY)
  } catch {
    // storage refused (private mode): the list, not remembered
  }
  const mode = ref(MODES.includes(stored) ? stored : 'table')
  watch(
    mode,
    (value) => {
      try {
        storage?.setItem(VIEW_MODE_KEY, value)
      } catch {
        // not remembered, still switched
      }
    },
    { flush: 'sync' },
  )
  return mode
}
