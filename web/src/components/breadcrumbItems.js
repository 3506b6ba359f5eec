// The shell's breadcrumb: "Home", then the current page when it is not "/".
export function breadcrumbItems(route, t) {
  const items = [{ label: t('app.home'), path: '/' }]
  if (route.path !== '/') {
    const titleKey = route.meta?.titleKey
    items.push({ label: titleKey ? t(titleKey) : String(route.name ?? ''), path: route.path })
  }
  return items
}
