// A small shared folder with folders, files of known sizes and known times.
import { mkdirSync, utimesSync, writeFileSync } from 'node:fs'
import path from 'node:path'

const at = (iso) => new Date(iso)

// Bytes that differ at every position, so a truncated or shifted download
// cannot pass for the original.
export function patterned(size, seed = 1) {
  const b = Buffer.alloc(size)
  for (let i = 0; i < size; i++) b[i] = (i * 31 + seed * 7 + (i >> 8)) & 255
  return b
}

export const FILES = {
  'alpha.txt': { data: Buffer.from('alpha text'), time: '2024-01-03T12:00:00Z' },
  'Beta.bin': { data: patterned(3000, 2), time: '2024-01-01T12:00:00Z' },
  'gamma report.txt': { data: patterned(1536, 3), time: '2024-01-02T12:00:00Z' },
  'docs/notes.txt': { data: Buffer.from('notes'), time: '2024-02-01T08:30:00Z' },
  'docs/inner/deep.txt': { data: Buffer.from('deep down'), time: '2024-02-02T08:30:00Z' },
}

// Folders get their times last, after their contents are written.
const FOLDERS = {
  'docs/inner': '2023-05-01T00:00:00Z',
  docs: '2023-06-01T00:00:00Z',
  zeta: '2023-07-01T00:00:00Z',
}

export function seedSharedFolder(root) {
  mkdirSync(path.join(root, 'docs', 'inner'), { recursive: true })
  mkdirSync(path.join(root, 'zeta'), { recursive: true })
  for (const [name, { data, time }] of Object.entries(FILES)) {
    const file = path.join(root, name)
    writeFileSync(file, data)
    utimesSync(file, at(time), at(time))
  }
  for (const [name, time] of Object.entries(FOLDERS)) utimesSync(path.join(root, name), at(time), at(time))
}
