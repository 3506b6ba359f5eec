import FileBrowser from '../views/FileBrowser.vue'
import Devices from '../views/Devices.vue'
import ServiceManager from '../views/ServiceManager.vue'

// Docs and About share one chunk: the same loader gives the same chunk.
const MarkdownPage = () => import('../views/MarkdownPage.vue')

export const routes = [
  { path: '/', name: 'Home', component: FileBrowser, meta: { titleKey: 'app.home' } },
  {
    path: '/device/:deviceId',
    name: 'DeviceFiles',
    component: FileBrowser,
    props: true,
    meta: { titleKey: 'app.deviceFiles' },
  },
  { path: '/devices', name: 'Devices', component: Devices, meta: { titleKey: 'devices.title' } },
  {
    path: '/settings',
    name: 'Settings',
    component: ServiceManager,
    meta: { titleKey: 'app.settings', requiresLocalhost: true },
  },
  {
    path: '/features',
    name: 'Features',
    component: () => import('../views/Features.vue'),
    meta: { titleKey: 'features.title' },
  },
  { path: '/docs', name: 'Docs', component: MarkdownPage, props: { pageKey: 'docs' }, meta: { titleKey: 'docs.title' } },
  {
    path: '/about',
    name: 'About',
    component: MarkdownPage,
    props: { pageKey: 'about' },
    meta: { titleKey: 'about.title' },
  },
  {
    path: '/feedback',
    name: 'Feedback',
    component: () => import('../views/Feedback.vue'),
    meta: { titleKey: 'feedback.title' },
  },
]
