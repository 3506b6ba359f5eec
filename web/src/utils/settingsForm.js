// The settings form: filled from the local information, sent as a changes record.

export const DEFAULT_PORT = 8080
export const DEFAULT_SHUTDOWN_MINUTES = 30

export function emptySettingsForm() {
  return {
    port: DEFAULT_PORT,
    sharedDir: '',
    autoShutdown: false,
    shutdownMinutes: DEFAULT_SHUTDOWN_MINUTES,
    enableDelete: false,
    allowRemoteUpload: false,
    password: '',
    removePassword: false,
  }
}

// The server never sends the password, so the field always starts empty.
export function formFromLocalInfo(info) {
  const src = info || {}
  return {
    port: src.port || DEFAULT_PORT,
    sharedDir: src.shared_dir || '',
    autoShutdown: !!src.auto_shutdown,
    shutdownMinutes: src.shutdown_minutes || DEFAULT_SHUTDOWN_MINUTES,
    enableDelete: !!src.enable_delete,
    allowRemoteUpload: !!src.allow_remote_upload,
    password: '',
    removePassword: false,
  }
}

export const PORT_MIN = 5000
export const PORT_MAX = 65535

// A port the server would refuse, so the page reports it instead of sending
// it (an empty field means "unchanged").
export function portOutOfRange(port) {
  if (port === null || port === undefined || port === '') return false
  return !Number.isInteger(port) || port < PORT_MIN || port > PORT_MAX
}

const numberOrNull = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null)

function passwordChange(form) {
  if (form.removePassword) return ''
  return typeof form.password === 'string' && form.password !== '' ? form.password : null
}

// Every key is always sent, in this order. An emptied number field is sent as
// null, which the server ignores. The password is null ("unchanged") unless a
// new one was typed; only an explicit removal sends "", which removes it.
export function changesFromForm(form) {
  return {
    port: numberOrNull(form.port),
    shared_dir: form.sharedDir ?? '',
    enable_delete: !!form.enableDelete,
    allow_remote_upload: !!form.allowRemoteUpload,
    auto_shutdown: !!form.autoShutdown,
    shutdown_minutes: numberOrNull(form.shutdownMinutes),
    password: passwordChange(form),
  }
}
