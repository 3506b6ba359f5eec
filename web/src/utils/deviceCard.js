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
