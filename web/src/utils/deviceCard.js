// What a device card offers on the devices page.

export function isOnline(device) {
  return device?.status === 'online'
}

// The card itself opens only other servers that answer.
export function canOpenByCard(device) {
  return !!device && !device.isLocal && isOnline(device)
}

// The "Open Device" button is enabled for the own server and for online ones.
export function canOpenByButton(device) {
  return !!device && (!!device.isLocal || isOnline(device))
}

export function deviceAddress(device) {
  return `${device.ip}:${device.port}`
}

// The names the server gives devices it knows no better name for, shown in
// the chosen language: the own server and a peer known by its address.
const LOCAL_DEFAULT_NAME = 'Local Device'
const REMOTE_DEFAULT_NAME = /^(?:远程设备|Remote Device) \((.+)\)$/

export function deviceName(device, t) {
  const name = String(device?.name ?? '')
  if (!name) return device?.isLocal ? t('devices.localDevice') : '-'
  if (device?.isLocal && name === LOCAL_DEFAULT_NAME) return t('devices.localDevice')
  const remote = REMOTE_DEFAULT_NAME.exec(name)
  if (remote) return t('devices.remoteDevice', { address: remote[1] })
  return name
}
