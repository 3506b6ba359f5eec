import { createRouter, createWebHistory } from 'vue-router'
import { routes } from './routes.js'
import { createLocalhostGuard } from './guards.js'

export function createAppRouter({ history = createWebHistory(), guard = createLocalhostGuard() } = {}) {
  const router = createRouter({ history, routes })
  router.beforeEach(guard)
  return router
}
