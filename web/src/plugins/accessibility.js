// Two gaps of the component library, closed where its markup is made:
// its icons carry role="img" without a name (they only decorate the text or
// the labelled button beside them), and card titles are headings without a
// level. Runs on whatever the page adds, so every component gets it.
const CARD_HEADING_LEVEL = '2'

function mend(root) {
  if (!(root instanceof Element)) return
  for (const icon of root.querySelectorAll('i.n-icon[role="img"]:not([aria-hidden]):not([aria-label])'))
    icon.setAttribute('aria-hidden', 'true')
  for (const heading of root.querySelectorAll('.n-card-header[role="heading"]:not([aria-level])')) {
    // The inner title is the heading; the header around it is only a box.
    heading.setAttribute('role', 'none')
  }
  for (const title of root.querySelectorAll('[role="heading"]:not([aria-level])'))
    title.setAttribute('aria-level', CARD_HEADING_LEVEL)
}

export function mendAccessibility(doc = globalThis.document) {
  if (!doc?.body || typeof MutationObserver !== 'function') return () => {}
  mend(doc.body)
  const observer = new MutationObserver((records) => {
    for (const record of records) for (const node of record.addedNodes) mend(node.parentElement ?? node)
  })
  observer.observe(doc.body, { childList: true, subtree: true })
  return () => observer.disconnect()
}
