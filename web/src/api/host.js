// The desktop host places its bindings on the page's global object under
// HOST_GLOBAL_NAME:
//
//   window.pelmorHost = {
//     services: {
//       serverService:      { GetServerInfo, OpenSharedDir, SelectDirectory, UpdateConfig },
//       fileService:        { SaveSharedFileAs },
//       feedbackService:    { SubmitFeedback },
//       UpdateServiceImpl:  { CheckForUpdate, OpenDownloadPage },
//     },
//     events: { on(eventName, handler) -> cancel function },
//   }
//
// Every service operation may return a value or a promise. A plain browser
// has no such object and the client talks HTTP only.
export const HOST_GLOBAL_NAME = 'pelmorHost'

export function detectDesktopHost(globalObject = globalThis) {
  const host = globalObject?.[HOST_GLOBAL_NAME]
  if (!host || typeof host !== 'object') return null
  if (!host.services || typeof host.services !== 'object') return null
  return host
}
