import { describe, expect, it, vi } from 'vitest'
import { createMemoryHistory } from 'vue-router'
import { createAppRouter } from './index.js'
import { createLocalhostGuard } from './guards.js'
import { routes } from './routes.js'

function openGate() {
  return { whenOpen: () => Promise.resolve() }
}

function routerWith(getLocalServerInfo, gate = openGate()) {
  const api = { getLocalServerInfo: vi.fn(getLocalServerInfo) }
  const router = createAppRouter({ history: createMemoryHistory(), guard: createLocalhostGuard({ api, gate }) })
  return { api, router }
}

describe('route table', () => {
  it('names every page with its title key', () => {
    const table = routes.map((r) => [r.path, r.name, r.meta.titleKey])
    expect(table).toEqual([
      ['/', 'Home', 'app.home'],
      ['/device/:deviceId', 'DeviceFiles', 'app.deviceFiles'],
      ['/devices', 'Devices', 'devices.title'],
      ['/settings', 'Settings', 'app.settings'],
      ['/features', 'Features', 'features.title'],
      ['/docs', 'Docs', 'docs.title'],
      ['/about', 'About', 'about.title'],
      ['/feedback', 'Feedback', 'feedback.title'],
    ])
    expect(routes.filter((r) => r.meta.requiresLocalhost).map((r) => r.name)).toEqual(['Settings'])
  })

  it('loads the side pages lazily, docs and about from one loader', () => {
    const byName = Object.fromEntries(routes.map((r) => [r.name, r]))
    const lazy = routes.filter((r) => typeof r.component === 'function').map((r) => r.name)
    expect(lazy).toEqual(['Features', 'Docs', 'About', 'Feedback'])
    expect(byName.Docs.component).toBe(byName.About.component)
    expect([byName.Docs.props, byName.About.props]).toEqual([{ pageKey: 'docs' }, { pageKey: 'about' }])
  })

  it('passes the device id from the path', async () => {
    const { router } = routerWith(async () => ({}))
    await router.push('/device/laptop-1')
    const record = router.currentRoute.value.matched[0]
    expect(router.currentRoute.value.name).toBe('DeviceFiles')
    expect(record.props.default).toBe(true)
    expect(router.currentRoute.value.params).toEqual({ deviceId: 'laptop-1' })
  })
})

describe('settings guard', () => {
  it.each([
    ['update_config true', async () => ({ features: { update_config: true } }), '/settings'],
    ['update_config false', async () => ({ features: { update_config: false } }), '/'],
    ['no flags', async () => ({}), '/'],
    ['a failed request', async () => Promise.reject(new Error('Failed to fetch local server info: Unauthorized')), '/'],
  ])('with %s ends on %s', async (_, answer, path) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const { router } = routerWith(answer)
    await router.push('/settings')
    expect(router.currentRoute.value.path).toBe(path)
  })

  it('lets other routes through without asking the server', async () => {
    const { router, api } = routerWith(async () => ({}))
    await router.push('/devices')
    await router.push('/docs')
    expect(router.currentRoute.value.path).toBe('/docs')
    expect(api.getLocalServerInfo).not.toHaveBeenCalled()
  })

  it('asks only after the password gate has opened', async () => {
    let open
    const gate = { whenOpen: () => new Promise((resolve) => (open = resolve)) }
    const { router, api } = routerWith(async () => ({ features: { update_config: true } }), gate)
    const navigation = router.push('/settings')
    await new Promise((r) => setTimeout(r, 0))
    expect(api.getLocalServerInfo).not.toHaveBeenCalled()
    open()
    await navigation
    expect(router.currentRoute.value.path).toBe('/settings')
  })
})
