import { describe, expect, it } from 'vitest'
import { canShowSettings, canShowShare } from './navConditions.js'
import { breadcrumbItems } from './breadcrumbItems.js'

const LOCAL = { id: 'local', isLocal: true }
const REMOTE_VIEW = { id: 'local', isLocal: false }
const withFlags = (features) => ({ features })

describe('header buttons', () => {
  // [case, isDesktop, local features, current device, status features, share, settings]
  it.each([
    ['desktop host', true, {}, null, {}, true, true],
    ['local info allows settings', false, { update_config: true }, REMOTE_VIEW, {}, true, true],
    ['local info refuses settings', false, { update_config: false, upload: true }, LOCAL, { update_config: true }, false, false],
    ['no local info, local device, status allows', false, {}, LOCAL, { update_config: true }, true, true],
    ['no local info, local device, status refuses', false, {}, LOCAL, {}, true, false],
    ['no local info, remote view', false, {}, REMOTE_VIEW, { update_config: true }, false, false],
    ['nothing known', false, {}, null, { update_config: true }, false, false],
  ])('%s', (_, isDesktop, localFeatures, currentDevice, statusFeatures, share, settings) => {
    const state = { isDesktop, localServerInfo: withFlags(localFeatures), serverInfo: withFlags(statusFeatures), currentDevice }
    expect([canShowShare(state), canShowSettings(state)]).toEqual([share, settings])
  })
})

describe('breadcrumb', () => {
  const t = (key) => `<${key}>`
  it.each([
    ['the home page', { path: '/', name: 'Home', meta: { titleKey: 'app.home' } }, [['<app.home>', '/']]],
    ['a page with a title key', { path: '/device/x', name: 'DeviceFiles', meta: { titleKey: 'app.deviceFiles' } }, [['<app.home>', '/'], ['<app.deviceFiles>', '/device/x']]],
    ['a named page without one', { path: '/x', name: 'X', meta: {} }, [['<app.home>', '/'], ['X', '/x']]],
    ['an unknown address', { path: '/nowhere', name: undefined, meta: {} }, [['<app.home>', '/'], ['', '/nowhere']]],
  ])('for %s', (_, route, expected) => {
    expect(breadcrumbItems(route, t).map((i) => [i.label, i.path])).toEqual(expected)
  })
})
