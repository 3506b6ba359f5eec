import { getCurrentScope, onScopeDispose } from 'vue'

// Tells which of many elements are on screen: onEnter(key, box) when an
// element comes into view (box: its size and place then, when known), onLeave(key) when it leaves or stops being watched while
// in view. Without a root (a ref of a scrolling container) "in view" is
// inside the window and inside every scrolling container around the
// element. One IntersectionObserver serves all elements; it is made on
// first use, once the container is in the page.
export function useVisibility(root, { onEnter, onLeave, margin = '0px' }) {
  let observer = null
  const keys = new Map() // element → key
  const inView = new Set() // elements on screen

  function changed(entries) {
    for (const entry of entries) {
      const key = keys.get(entry.target)
      if (key === undefined) continue
      if (entry.isIntersecting) {
        if (!inView.has(entry.target)) {
          inView.add(entry.target)
          onEnter(key, entry.boundingClientRect)
        }
      } else if (inView.delete(entry.target)) {
        onLeave(key)
      }
    }
  }

  // Watches el under key; the answer stops watching it.
  function observe(el, key) {
    if (typeof IntersectionObserver !== 'function') {
      onEnter(key)
      return () => onLeave(key)
    }
    observer ??= new IntersectionObserver(changed, { root: root?.value ?? null, rootMargin: margin })
    keys.set(el, key)
    observer.observe(el)
    return () => {
      observer?.unobserve(el)
      keys.delete(el)
      if (inView.delete(el)) onLeave(key)
    }
  }

  function stop() {
    observer?.disconnect()
    observer = null
    keys.clear()
    inView.clear()
  }

  if (getCurrentScope()) onScopeDispose(stop)

  return { observe }
}
