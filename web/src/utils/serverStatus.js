// Status line of the share page: the automatic-stop text and its countdown.

// The message (key and parameters) for the remaining seconds before the
// server stops by itself, or null when no stop is planned.
export function stopText(remaining) {
  if (remaining > 0) {
    return { key: 'server.autoStopIn', params: { minutes: Math.ceil(remaining / 60) } }
  }
  if (remaining === 0) return { key: 'server.stoppingSoon', params: {} }
  return null
}

// One tick of the minute timer: the page counts down locally and never goes
// below zero.
export function countdownStep(remaining) {
  return remaining > 60 ? remaining - 60 : 0
}
