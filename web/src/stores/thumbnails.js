import { getCurrentScope, onScopeDispose, shallowReactive } from 'vue'
import { createLoadQueue } from '../utils/loadQueue.js'
import { thumbnailSide } from '../utils/previewKinds.js'

// Thumbnails in flight at once: enough to fill a screen quickly, few enough
// that the server's pool and the browser's connections stay free for the
// listing and downloads.
export const THUMBNAIL_LIMIT = 6
// Loaded thumbnails kept (as object URLs) for scrolling back; the ones seen
// longest ago go first.
export const THUMBNAIL_KEEP = 600


// The thumbnails of one file list, by path. A tile asks with want() when it
// comes on screen and withdraws with drop() when it leaves; reset() forgets
// everything (another folder is shown). version names the state of the file
// (its time and size): a thumbnail of another version is not shown and is
// made again. want(path, version, { box, rank }): box (the tile's picture
// box in CSS pixels) chooses the smallest size that stays sharp on this
// screen, `size` without one; a thumbnail loaded at least that large is
// kept, a smaller one shows until the larger arrives. rank is the tile's
// place in the list: lower ranks load first. thumbOf(path, version) is undefined while nothing is known,
// { url } once loaded, { none: true } when there is no thumbnail (a type
// without one, a picture too large, any failure): the tile keeps its icon.
export function useThumbnails({
  api,
  size = 256,
  limit = THUMBNAIL_LIMIT,
  keep = THUMBNAIL_KEEP,
  urls = globalThis.URL,
  pixelRatio = () => globalThis.devicePixelRatio || 1,
} = {}) {
  const known = shallowReactive(new Map()) // path → { version, side, url } | { version, none }
  const asked = new Map() // path → { version, side } being loaded

  function forget(path) {
    const thumb = known.get(path)
    if (thumb?.url) urls.revokeObjectURL(thumb.url)
    known.delete(path)
  }

  // The map keeps the order of last use: the first keys were seen longest ago.
  function trim() {
    for (const path of known.keys()) {
      if (known.size <= keep) break
      forget(path)
    }
  }

  const queue = createLoadQueue({
    limit,
    load: (path, signal) => api.thumbnail(path, { size: asked.get(path).side, signal }),
    onDone(path, { value, error }) {
      const { version, side } = asked.get(path)
      asked.delete(path)
      forget(path)
      known.set(path, error || !value ? { version, none: true } : { version, side, url: urls.createObjectURL(value) })
      trim()
    },
  })

  function want(path, version = '', { box = null, rank = 0 } = {}) {
    let side = box ? thumbnailSide(box.width, box.height, pixelRatio()) : size
    const thumb = known.get(path)
    if (thumb?.version === version && (thumb.none || thumb.side >= side)) {
      known.delete(path)
      known.set(path, thumb)
      return
    }
    const loading = asked.get(path)
    if (loading && (loading.version !== version || loading.side < side)) queue.cancel(path)
    else if (loading) side = loading.side
    asked.set(path, { version, side })
    queue.want(path, rank)
  }

  function drop(path) {
    asked.delete(path)
    queue.cancel(path)
  }

  function thumbOf(path, version = '') {
    const thumb = known.get(path)
    if (thumb?.version !== version) return undefined
    return thumb.url ? { url: thumb.url } : { none: true }
  }

  function reset() {
    queue.clear()
    asked.clear()
    for (const path of [...known.keys()]) forget(path)
  }

  if (getCurrentScope()) onScopeDispose(reset)

  return { thumbOf, want, drop, reset, queue }
}
