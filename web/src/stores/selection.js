import { computed, shallowRef } from 'vue'

// The entries of the shown folder that are ticked, by name. The set is
// replaced on every change (never changed in place), so a shallow ref is
// enough and big folders stay out of deep reactivity.
export function useSelection() {
  const chosen = shallowRef(new Set())

  const count = computed(() => chosen.value.size)
  const names = computed(() => [...chosen.value])
  const has = (name) => chosen.value.has(name)

  function set(name, on) {
    if (has(name) === on) return
    const next = new Set(chosen.value)
    if (on) next.add(name)
    else next.delete(name)
    chosen.value = next
  }

  const toggle = (name) => set(name, !has(name))
  const replace = (list) => (chosen.value = new Set(list))
  const clear = () => {
    if (chosen.value.size) chosen.value = new Set()
  }

  // A new listing keeps only the ticks of names it still has.
  function keepOnly(listing) {
    const present = new Set(listing.map((e) => e.name))
    const kept = names.value.filter((n) => present.has(n))
    if (kept.length !== chosen.value.size) replace(kept)
  }

  // Whether all of these entries are ticked (false for none).
  const allOf = (entries) => entries.length > 0 && entries.every((e) => chosen.value.has(e.name))

  return { chosen, count, names, has, set, toggle, replace, clear, keepOnly, allOf }
}

// A press held this long on a touch screen ticks the entry.
export const LONG_PRESS_MS = 500

// Long-press on touch: onLong(entry) runs when the finger stays put; the
// click that follows the lift is then swallowed (wasLong()).
export function useLongPress(onLong, { delay = LONG_PRESS_MS, timers = globalThis } = {}) {
  let timer = null
  let fired = false
  const cancel = () => {
    if (timer !== null) timers.clearTimeout(timer)
    timer = null
  }
  function start(entry, event) {
    if (event?.pointerType && event.pointerType !== 'touch') return
    cancel()
    fired = false
    timer = timers.setTimeout(() => {
      timer = null
      fired = true
      onLong(entry)
    }, delay)
  }
  // True once after a long press: the click it causes is not an activation.
  function wasLong() {
    const was = fired
    fired = false
    return was
  }
  return { start, cancel, wasLong }
}
