// Display forms of file sizes and modification times on the share page.

const UNITS = [
  { limit: 1024 ** 2, divisor: 1024, suffix: 'KB' },
  { limit: 1024 ** 3, divisor: 1024 ** 2, suffix: 'MB' },
]

// Bytes below 1024 are shown whole; larger sizes in KB, MB or GB with one
// decimal. GB is the largest unit, so terabytes read as thousands of GB.
export function formatSize(bytes) {
  const n = Number(bytes)
  if (!bytes || !Number.isFinite(n) || n <= 0) return '0 B'
  if (n < 1024) return `${n} B`
  for (const unit of UNITS) {
    if (n < unit.limit) return `${(n / unit.divisor).toFixed(1)} ${unit.suffix}`
  }
  return `${(n / 1024 ** 3).toFixed(1)} GB`
}

// Times are always written year/month/day hour:minute (24-hour clock) in the
// browser's time zone, whatever language the page is shown in.
const TIME_FORMAT = {
  year: 'numeric',
  month: '2-digit',
  day: '2-digit',
  hour: '2-digit',
  minute: '2-digit',
  hourCycle: 'h23',
}

export function formatTime(timestamp) {
  if (!timestamp) return '-'
  const date = new Date(timestamp)
  if (Number.isNaN(date.getTime())) return '-'
  return date.toLocaleString('zh-CN', TIME_FORMAT)
}

// Seconds left of a transfer as m:ss, or h:mm:ss from an hour on.
export function formatDuration(seconds) {
  if (seconds === null || seconds === undefined || !Number.isFinite(Number(seconds))) return '-'
  const total = Math.max(0, Math.ceil(Number(seconds)))
  const h = Math.floor(total / 3600)
  const m = Math.floor((total % 3600) / 60)
  const s = String(total % 60).padStart(2, '0')
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`
}
