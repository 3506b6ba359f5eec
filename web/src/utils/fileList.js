// Rules of the file list: folder paths, search and sorting.

export const SORT_KEYS = ['type', 'name', 'time', 'size']

// Path of an entry inside the shown folder ("" is the top of the shared folder).
export function joinPath(folder, name) {
  return folder ? `${folder}/${name}` : name
}

// One breadcrumb level per folder of the path, each with the path that lists it.
export function pathLevels(path) {
  const parts = (path || '').split('/').filter(Boolean)
  return parts.map((name, i) => ({ name, path: parts.slice(0, i + 1).join('/') }))
}

export function filterFiles(files, query) {
  if (!query) return files
  const needle = query.toLowerCase()
  return files.filter((f) => String(f.name ?? '').toLowerCase().includes(needle))
}

// One collator for every comparison: far cheaper than localeCompare per pair
// on folders of tens of thousands of entries, with the same order.
const collator = new Intl.Collator()
const byName = (a, b) => collator.compare(String(a.name ?? ''), String(b.name ?? ''))

function instant(file) {
  const t = Date.parse(file.modified)
  return Number.isNaN(t) ? 0 : t
}

const COMPARE = {
  name: byName,
  time: (a, b) => instant(a) - instant(b),
  size: (a, b) => (Number(a.size) || 0) - (Number(b.size) || 0),
}

function byType(a, b) {
  if (!!a.is_dir !== !!b.is_dir) return a.is_dir ? -1 : 1
  return byName(a, b)
}

// A sorted copy. The sort is stable and "desc" negates the comparison instead
// of reversing the result, so entries that compare equal keep the server's
// order in both directions. "type" is always ascending.
export function sortFiles(files, key, order) {
  const list = [...files]
  if (key === 'type' || !COMPARE[key]) return list.sort(byType)
  const compare = COMPARE[key]
  return list.sort(order === 'desc' ? (a, b) => compare(b, a) : compare)
}

// Choosing the key already in use flips the direction; another key starts
// ascending.
export function nextSort(current, key) {
  if (current.key === key) {
    return { key, order: current.order === 'asc' ? 'desc' : 'asc' }
  }
  return { key, order: 'asc' }
}

export function sortArrow(order) {
  return order === 'desc' ? '↓' : '↑'
}
