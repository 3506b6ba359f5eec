// Base64 of a text's UTF-8 bytes, so that passwords beyond Latin-1 survive
// both the Basic credentials and the session-storage round trip.
export function encodeBase64Utf8(text) {
  const bytes = new TextEncoder().encode(text)
  let binary = ''
  for (const b of bytes) binary += String.fromCharCode(b)
  return btoa(binary)
}

// Throws when the value is not Base64 or its bytes are not valid UTF-8.
export function decodeBase64Utf8(value) {
  const binary = atob(value)
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0))
  return new TextDecoder('utf-8', { fatal: true }).decode(bytes)
}
