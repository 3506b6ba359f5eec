// Defaults of the records the client reads from the server. A field that is
// missing or null takes its default, field by field.

export function defaultServerInfo() {
  return { running: false, shared_dir: '', urls: [], features: {}, shutdown_remaining: -1, max_file_size: 0 }
}

export function defaultLocalServerInfo() {
  return {
    features: {},
    shared_dir: '',
    port: 8080,
    auto_shutdown: false,
    shutdown_minutes: 30,
    enable_delete: false,
    allow_remote_upload: false,
    max_file_size: 0,
  }
}

function withDefaults(defaults, answer) {
  const out = { ...defaults }
  if (!answer || typeof answer !== 'object') return out
  for (const key of Object.keys(defaults)) {
    if (answer[key] !== undefined && answer[key] !== null) out[key] = answer[key]
  }
  return out
}

export function toServerInfo(answer) {
  return withDefaults(defaultServerInfo(), answer)
}

export function toLocalServerInfo(answer) {
  return withDefaults(defaultLocalServerInfo(), answer)
}
