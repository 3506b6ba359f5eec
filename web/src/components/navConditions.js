// When the header offers the Share and Settings buttons. The own server's
// local information decides once it reports any flag; before that, the
// device being looked at does.
const hasFeatures = (info) => Object.keys(info?.features ?? {}).length > 0

export function canShowShare({ isDesktop, localServerInfo, currentDevice }) {
  if (isDesktop) return true
  if (hasFeatures(localServerInfo)) return localServerInfo.features.update_config === true
  if (currentDevice) return currentDevice.isLocal === true
  return false
}

export function canShowSettings({ isDesktop, localServerInfo, serverInfo, currentDevice }) {
  if (isDesktop) return true
  if (hasFeatures(localServerInfo)) return localServerInfo.features.update_config === true
  if (currentDevice?.isLocal === true) return serverInfo?.features?.update_config === true
  return false
}
