// Where desktops mount the share as a drive over WebDAV: the same host and
// port as one of the server's addresses, under /dav/.

export function webdavAddress(serverUrl) {
  let url
  try {
    url = new URL(serverUrl)
  } catch {
    return ''
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return ''
  return `${url.protocol}//${url.host}/dav/`
}

// GNOME Files and KDE Dolphin want their own scheme for the same address.
export function davSchemeAddress(address) {
  return address.replace(/^http(s?):/, 'dav$1:')
}

// One hint per system: the message key and what fills it.
export function mountHints(address) {
  return [
    { key: 'webdav.hintLinux', params: { url: davSchemeAddress(address) } },
    { key: 'webdav.hintMac', params: { url: address } },
    { key: 'webdav.hintWindows', params: { url: address } },
  ]
}
