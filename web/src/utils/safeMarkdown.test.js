import { describe, expect, it } from 'vitest'
import { renderMarkdown } from './safeMarkdown.js'

// Parses the rendered HTML as the page would and lists everything in it
// that could run script or fetch something.
function hazards(html) {
  const doc = new DOMParser().parseFromString(`<body>${html}</body>`, 'text/html')
  const found = []
  for (const el of doc.body.querySelectorAll('*')) {
    const tag = el.tagName.toLowerCase()
    if (['script', 'iframe', 'object', 'embed', 'img', 'svg', 'style', 'link', 'form', 'video', 'audio'].includes(tag))
      found.push(tag)
    for (const { name, value } of el.attributes) {
      if (name.startsWith('on')) found.push(`${tag}[${name}]`)
      if (['href', 'src', 'action'].includes(name) && /^\s*(javascript|vbscript|data):/i.test(value))
        found.push(`${tag}[${name}=${value}]`)
    }
  }
  return found
}

describe('Markdown from the share', () => {
  it.each([
    ['a script element', '<script>alert(1)</script>'],
    ['an image with onerror', '<img src=x onerror="alert(1)">'],
    ['an svg with onload', '<svg onload=alert(1)></svg>'],
    ['an inline event handler', 'text <b onclick="alert(1)">bold</b>'],
    ['a javascript: link', '[click](javascript:alert(1))'],
    ['an encoded javascript: link', '[click](jav&#x61;script:alert(1))'],
    ['a data: link', '[x](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)'],
    ['a picture', '![cat](http://example.invalid/cat.png)'],
    ['a picture with a quote in its alt text', '![a" onerror="alert(1)](x.png)'],
    ['an autolink with script', '<javascript:alert(1)>'],
    ['an iframe inside a list', '- <iframe src="/api/config"></iframe>'],
  ])('%s runs and fetches nothing', (_, source) => {
    expect(hazards(renderMarkdown(source))).toEqual([])
  })

  it('still renders the document: headings, emphasis, code, lists and safe links', () => {
    const html = renderMarkdown('# Title\n\nSome *emphasis* and `code`.\n\n- one\n- two\n\n[site](https://example.org/)')
    const doc = new DOMParser().parseFromString(`<body>${html}</body>`, 'text/html')
    expect(doc.querySelector('h1').textContent).toBe('Title')
    expect(doc.querySelector('em').textContent).toBe('emphasis')
    expect(doc.querySelector('code').textContent).toBe('code')
    expect(doc.querySelectorAll('li').length).toBe(2)
    const link = doc.querySelector('a')
    expect([link.getAttribute('href'), link.getAttribute('target'), link.getAttribute('rel')]).toEqual([
      'https://example.org/',
      '_blank',
      'noopener noreferrer',
    ])
  })

  it('shows raw HTML as its text', () => {
    const doc = new DOMParser().parseFromString(`<body>${renderMarkdown('<b>hi</b>')}</body>`, 'text/html')
    expect(doc.body.textContent.trim()).toBe('<b>hi</b>')
  })

  it('turns a picture into a link to it, named by its alt text', () => {
    const doc = new DOMParser().parseFromString(`<body>${renderMarkdown('![a cat](cat.png)')}</body>`, 'text/html')
    const link = doc.querySelector('a')
    expect([link.getAttribute('href'), link.textContent]).toEqual(['cat.png', 'a cat'])
  })
})
