import { apiClient } from './client.js'

export function usePlatform(api = apiClient) {
  return { isDesktop: api.isDesktop }
}
