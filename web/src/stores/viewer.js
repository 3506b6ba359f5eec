import { computed, ref, shallowRef } from 'vue'
import { previewKind, TEXT_LIMIT } from '../utils/previewKinds.js'

// The file viewer of one file list: which entry is shown, moving to the
// next or previous viewable entry in the order of the list, and what is
// shown of it. entries() gives the list as shown; pathOf(entry) its path in
// the share. content is { status: 'idle' | 'loading' | 'ready' |
// 'tooLarge' | 'failed', url?, text?, error? }: pictures, media and PDFs get
// an address to show in place, text and Markdown their text.
export function useViewer({ api, entries, pathOf }) {
  const name = ref(null)
  const items = computed(() => entries().filter((e) => previewKind(e) !== null))
  const index = computed(() => (name.value === null ? -1 : items.value.findIndex((e) => e.name === name.value)))
  const current = computed(() => items.value[index.value] ?? null)
  const kind = computed(() => previewKind(current.value))
  const isOpen = computed(() => current.value !== null)
  const hasPrevious = computed(() => index.value > 0)
  const hasNext = computed(() => index.value >= 0 && index.value < items.value.length - 1)
  const position = computed(() => ({ at: index.value + 1, count: items.value.length }))
  const content = shallowRef({ status: 'idle' })

  // Only the answer for the entry shown now may fill the viewer.
  let generation = 0
  let control = null

  async function load(entry, resume = null) {
    const mine = ++generation
    control?.abort()
    control = new AbortController()
    const { signal } = control
    const entryKind = previewKind(entry)
    content.value = { status: 'loading' }
    let next
    try {
      if (entryKind === 'text' || entryKind === 'markdown') {
        next =
          Number(entry.size) > TEXT_LIMIT
            ? { status: 'tooLarge' }
            : { status: 'ready', text: await api.readText(pathOf(entry), { signal }) }
      } else {
        next = { status: 'ready', url: await api.inlineURL(pathOf(entry)) }
        if (resume) next.resume = resume
      }
    } catch (error) {
      next = { status: 'failed', error }
    }
    if (mine === generation) content.value = next
  }

  // The entry whose address was renewed (once per entry shown).
  let renewed = null

  function show(entry) {
    name.value = entry.name
    renewed = null
    load(entry)
  }

  // A player that lost its address (a token lives five minutes; seeking
  // later asks with a spent one) gets a fresh address once per entry shown,
  // with resume ({ at, playing }) for it to go on where it was. false: it
  // was renewed already, the failure stands.
  function renew(resume) {
    const entry = current.value
    if (!entry || renewed === entry.name) return false
    renewed = entry.name
    load(entry, resume)
    return true
  }

  // false: the entry has no viewer (the caller downloads it instead).
  function open(entry) {
    if (previewKind(entry) === null) return false
    show(entry)
    return true
  }

  function next() {
    if (hasNext.value) show(items.value[index.value + 1])
  }

  function previous() {
    if (hasPrevious.value) show(items.value[index.value - 1])
  }

  function close() {
    generation++
    control?.abort()
    control = null
    name.value = null
    content.value = { status: 'idle' }
  }

  return { current, kind, isOpen, position, hasNext, hasPrevious, content, open, next, previous, close, renew }
}
