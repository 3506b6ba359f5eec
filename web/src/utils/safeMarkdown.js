import MarkdownIt from 'markdown-it'

// Markdown from the share is someone else's text: raw HTML in it stays text
// (html: false), links that would run script (javascript:, vbscript:, data:)
// are refused by the parser, and pictures become links, so a document
// cannot make the page fetch anything. Links open in a new tab without a
// way back to this page.
const markdown = new MarkdownIt({ html: false, linkify: true })

markdown.renderer.rules.image = (tokens, idx, options, env, self) => {
  const token = tokens[idx]
  const src = token.attrGet('src') ?? ''
  const alt = self.renderInlineAsText(token.children ?? [], options, env) || src
  const { escapeHtml } = markdown.utils
  return `<a href="${escapeHtml(src)}" target="_blank" rel="noopener noreferrer">${escapeHtml(alt)}</a>`
}

const renderLink = markdown.renderer.rules.link_open ?? ((tokens, idx, options, env, self) => self.renderToken(tokens, idx, options))
markdown.renderer.rules.link_open = (tokens, idx, options, env, self) => {
  tokens[idx].attrSet('target', '_blank')
  tokens[idx].attrSet('rel', 'noopener noreferrer')
  return renderLink(tokens, idx, options, env, self)
}

export function renderMarkdown(text) {
  return markdown.render(String(text ?? ''))
}
