// The one place that turns a refusal from the server into words: by its
// error_code when this client knows it, else the server's message.
export const KNOWN_ERROR_CODES = [
  'AUTH_REQUIRED',
  'INVALID_FILENAME',
  'INVALID_REQUEST',
  'FILE_NOT_FOUND',
  'FILE_EXISTS',
  'NOT_A_FOLDER',
  'DIR_NOT_EMPTY',
  'MOVE_INTO_ITSELF',
  'PERMISSION_DENIED',
  'REMOTE_UPLOAD_DISABLED',
  'FILE_TOO_LARGE',
]

// t: the translate function; fallback: the message key when nothing better
// is known.
export function errorMessage(t, err, fallback) {
  // An answer 401 is an error whose message is the code itself.
  const code = err?.errorCode ?? err?.code ?? err?.message
  if (KNOWN_ERROR_CODES.includes(code)) return t(`fileError.${code}`)
  return err?.message || t(fallback)
}
