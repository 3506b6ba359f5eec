import { ref } from 'vue'
import { apiClient } from '../api/client.js'
import { joinPath, pathLevels } from '../utils/fileList.js'

const collator = new Intl.Collator()

// Whether target is path itself or a folder inside it.
export function isInside(target, path) {
  return target === path || target.startsWith(`${path}/`)
}

export const parentOf = (path) => path.split('/').slice(0, -1).join('/')

// The folder chooser of the move dialog: it lists only folders, one level
// at a time. moving: the paths being moved; a folder can go neither into
// itself nor below itself, so those are not offered.
export function useFolderBrowser({ api = apiClient, moving = () => [] } = {}) {
  const path = ref('')
  const folders = ref([])
  const loading = ref(false)
  const error = ref(null)
  let generation = 0

  async function open(target = '') {
    const mine = ++generation
    path.value = target
    loading.value = true
    try {
      const listing = await api.getFiles(target)
      if (mine !== generation) return
      const blocked = moving()
      folders.value = (Array.isArray(listing) ? listing : [])
        .filter((e) => e.is_dir && !blocked.some((p) => isInside(joinPath(target, e.name), p)))
        .map((e) => e.name)
        .sort(collator.compare)
      error.value = null
    } catch (err) {
      if (mine !== generation) return
      folders.value = []
      error.value = err
    } finally {
      if (mine === generation) loading.value = false
    }
  }

  const enter = (name) => open(joinPath(path.value, name))
  const up = () => open(parentOf(path.value))
  const levels = () => pathLevels(path.value)

  // Moving here changes nothing for an entry already in this folder.
  const isSourceFolder = () => moving().length > 0 && moving().every((p) => parentOf(p) === path.value)

  return { path, folders, loading, error, open, enter, up, levels, isSourceFolder }
}

// How many entries a folder holds, counted by listing it level by level.
// Past `limit` listings the count stops: answers null (too many to count
// cheaply; the caller then speaks of "everything in it").
export async function countEntries(api, folder, { limit = 200 } = {}) {
  let count = 0
  let listed = 0
  const queue = [folder]
  while (queue.length) {
    if (++listed > limit) return null
    const current = queue.shift()
    const listing = await api.getFiles(current)
    for (const entry of Array.isArray(listing) ? listing : []) {
      count++
      if (entry.is_dir) queue.push(joinPath(current, entry.name))
    }
  }
  return count
}
