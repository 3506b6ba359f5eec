// What the page can show of a file in place, told by its name's extension:
// the server decides again (and serves script-capable types only as
// attachments), this only chooses the viewer and whether to ask for a
// thumbnail.

const KINDS = {
  image: ['jpg', 'jpeg', 'png', 'gif', 'webp', 'avif', 'bmp'],
  video: ['mp4', 'm4v', 'webm', 'mov', 'ogv'],
  audio: ['mp3', 'm4a', 'aac', 'ogg', 'oga', 'opus', 'wav', 'flac'],
  pdf: ['pdf'],
  markdown: ['md', 'markdown'],
  text: [
    'txt', 'log', 'csv', 'tsv', 'ini', 'conf', 'cfg', 'toml', 'yaml', 'yml', 'json',
    'js', 'mjs', 'cjs', 'ts', 'vue', 'css', 'scss', 'c', 'h', 'cc', 'cpp', 'hpp', 'py',
    'rb', 'go', 'rs', 'java', 'kt', 'sh', 'bash', 'sql', 'diff', 'patch', 'srt', 'vtt',
  ],
}

const BY_EXTENSION = new Map(Object.entries(KINDS).flatMap(([kind, exts]) => exts.map((e) => [e, kind])))

// Pictures the server can shrink; it makes frames of videos and the first
// page of PDFs as well. TIFF and HEIC have thumbnails but no viewer.
const THUMBNAIL_EXTENSIONS = new Set([...KINDS.image, ...KINDS.video, 'pdf', 'tif', 'tiff', 'heic', 'heif'])

// The thumbnail sizes the server makes (the longer side, in pixels).
export const THUMBNAIL_SIDES = [128, 256, 512]

// The smallest thumbnail size that fills a picture box of width × height CSS
// pixels on a screen of the given pixel ratio without being stretched (a
// picture of any shape fits the box by its longer side at most); the
// largest when none is large enough. A row's small icon needs no more than
// the smallest.
export function thumbnailSide(width, height, pixelRatio = 1) {
  const ratio = pixelRatio > 0 ? pixelRatio : 1
  // Rounded, so a fractional ratio does not tip an exact fit into the next size.
  const need = Math.round(Math.max(width || 0, height || 0) * ratio)
  return THUMBNAIL_SIDES.find((side) => side >= need) ?? THUMBNAIL_SIDES.at(-1)
}

// Text larger than this is offered for download instead of being shown.
export const TEXT_LIMIT = 1024 * 1024

function extensionOf(name) {
  const dot = String(name ?? '').lastIndexOf('.')
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : ''
}

// 'image', 'video', 'audio', 'pdf', 'markdown', 'text' or null (folders and
// everything else: no viewer).
export function previewKind(entry) {
  if (!entry || entry.is_dir) return null
  return BY_EXTENSION.get(extensionOf(entry.name)) ?? null
}

export function hasThumbnail(entry) {
  return Boolean(entry && !entry.is_dir && THUMBNAIL_EXTENSIONS.has(extensionOf(entry.name)))
}

// A click on a picture or a clip shows it; documents are saved on click, as
// any other file, and shown through the View button.
export function opensOnClick(entry) {
  const kind = previewKind(entry)
  return kind === 'image' || kind === 'video' || kind === 'audio'
}

// The state of a file's content as the listing tells it: a thumbnail made
// of another state is stale.
export function thumbVersion(entry) {
  return `${entry?.modified ?? ''}/${entry?.size ?? ''}`
}
