// The files of a drop, with the path of each below the dropped folder, so a
// dropped folder keeps its tree ("/trip/day 1/a.jpg").

function readAll(reader) {
  return new Promise((resolve, reject) => reader.readEntries(resolve, reject))
}

async function walk(entry, prefix, out) {
  if (entry.isFile) {
    const file = await new Promise((resolve, reject) => entry.file(resolve, reject))
    out.push({ file, relativePath: `${prefix}/${file.name}` })
    return
  }
  if (!entry.isDirectory) return
  const reader = entry.createReader()
  // A folder is read in batches until an empty one comes.
  for (let batch = await readAll(reader); batch.length > 0; batch = await readAll(reader)) {
    for (const child of batch) await walk(child, `${prefix}/${entry.name}`, out)
  }
}

export async function droppedFiles(dataTransfer) {
  const roots = [...(dataTransfer?.items ?? [])]
    .filter((item) => item.kind === 'file')
    .map((item) => item.webkitGetAsEntry?.())
    .filter(Boolean)
  if (roots.length === 0) return [...(dataTransfer?.files ?? [])]
  const out = []
  for (const root of roots) await walk(root, '', out)
  return out
}
