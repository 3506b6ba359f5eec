import { describe, expect, it } from 'vitest'
import { createAppI18n } from '../i18n/index.js'
import { mountHints, webdavAddress } from './webdavAddress.js'

describe('WebDAV address', () => {
  it.each([
    ['a LAN address', 'http://192.168.1.20:8080', 'http://192.168.1.20:8080/dav/'],
    ['a path and query of the server address are dropped', 'http://192.168.1.20:8080/files/a?x=1#y', 'http://192.168.1.20:8080/dav/'],
    ['an IPv6 address keeps its brackets', 'http://[fe80::1]:8080', 'http://[fe80::1]:8080/dav/'],
    ['the default port is left out', 'http://studio.local:80/', 'http://studio.local/dav/'],
    ['https stays https', 'https://studio.local:8443', 'https://studio.local:8443/dav/'],
    ['not an address', 'studio:8080', ''],
    ['another scheme', 'ftp://192.168.1.20:8080', ''],
    ['nothing', undefined, ''],
  ])('%s', (_, url, expected) => {
    expect(webdavAddress(url)).toBe(expected)
  })
})

describe('mount hints', () => {
  const memory = { getItem: () => null, setItem: () => {} }

  it.each([
    ['http://192.168.1.20:8080/dav/', 'dav://192.168.1.20:8080/dav/'],
    ['https://studio.local:8443/dav/', 'davs://studio.local:8443/dav/'],
  ])('for %s name every system with the address it takes', (address, linux) => {
    const { t } = createAppI18n(memory).global
    const lines = mountHints(address).map((h) => t(h.key, h.params))
    expect(lines).toHaveLength(3)
    expect(lines[0]).toMatch(/^GNOME Files \/ KDE Dolphin: /)
    expect(lines[0].endsWith(linux)).toBe(true)
    expect(lines[1]).toMatch(/^macOS Finder: /)
    expect(lines[2]).toMatch(/^Windows: /)
    for (const line of lines.slice(1)) expect(line.endsWith(address)).toBe(true)
  })
})
