// The test machines have no LAN address, so /api/info lists none and the
// status card shows no address. This gives the server's own answer one LAN
// address on its port, as a machine on a network would report, and returns
// the WebDAV address the card should tell for it.
export async function giveLanAddress(page, server, ip = '192.0.2.10') {
  const port = new URL(server.url).port
  await page.route('**/api/info', async (route) => {
    const response = await route.fetch()
    const info = await response.json()
    await route.fulfill({ response, json: { ...info, urls: [`http://${ip}:${port}`] } })
  })
  return `http://${ip}:${port}/dav/`
}
