import { computed, onBeforeUnmount, onMounted, ref } from 'vue'
import { windowRange } from '../utils/windowing.js'

// The rows of a scrolling container that are on screen. The container is
// measured on scroll (once per frame) and on resize; range gives the rows to
// draw and the spacer heights around them.
export function useWindowedList(container, { rowCount, rowHeight }) {
  const scrollTop = ref(0)
  const viewport = ref(0)
  const width = ref(0)
  let frame = 0
  let observer = null

  function measure() {
    const el = container.value
    if (!el) return
    scrollTop.value = el.scrollTop
    viewport.value = el.clientHeight
    width.value = el.clientWidth
  }

  function onScroll() {
    if (frame) return
    frame = requestAnimationFrame(() => {
      frame = 0
      measure()
    })
  }

  onMounted(() => {
    const el = container.value
    if (!el) return
    measure()
    el.addEventListener('scroll', onScroll, { passive: true })
    if (typeof ResizeObserver === 'function') {
      observer = new ResizeObserver(measure)
      observer.observe(el)
    }
  })

  onBeforeUnmount(() => {
    container.value?.removeEventListener('scroll', onScroll)
    observer?.disconnect()
    if (frame) cancelAnimationFrame(frame)
  })

  const range = computed(() =>
    windowRange({ scrollTop: scrollTop.value, viewport: viewport.value, rowHeight: rowHeight(), rowCount: rowCount() }),
  )

  function scrollToTop() {
    if (container.value) container.value.scrollTop = 0
    scrollTop.value = 0
  }

  return { range, width, scrollToTop }
}
