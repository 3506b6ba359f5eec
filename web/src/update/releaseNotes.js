// Texts of the desktop host's update notice: release notes and download
// addresses come either as one string or as per-language strings.
export function pickLocalized(value, locale) {
  if (typeof value === 'string') return value
  if (!value || typeof value !== 'object') return ''
  const lang = String(locale ?? '').startsWith('zh') ? 'zh' : 'en'
  return value[lang] ?? value.en ?? ''
}

// Release notes are shown as text: the first "###" heading line goes, the
// ends are trimmed and "- " items become bullets followed by a blank line.
export function formatReleaseNotes(notes) {
  if (!notes) return ''
  return notes
    .replace(/^###[^\r\n]*[\r\n]*/m, '')
    .trim()
    .replace(/- ([^\r\n]*)/g, '• $1\n')
}
