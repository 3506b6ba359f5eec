// Copies a text, also on pages served over plain HTTP from a LAN address,
// where browsers withhold the asynchronous clipboard interface.
export async function copyText(text, doc = globalThis.document, nav = globalThis.navigator) {
  if (nav?.clipboard?.writeText) {
    await nav.clipboard.writeText(text)
    return
  }
  const input = doc.createElement('input')
  input.value = text
  input.setAttribute('readonly', '')
  input.style.position = 'fixed'
  input.style.opacity = '0'
  doc.body.appendChild(input)
  try {
    input.select()
    if (!doc.execCommand('copy')) throw new Error('copy command refused')
  } finally {
    doc.body.removeChild(input)
  }
}
