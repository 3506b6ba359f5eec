import { describe, expect, it } from 'vitest'
import { mendAccessibility } from './accessibility.js'

const flush = () => new Promise((resolve) => setTimeout(resolve, 0))

describe('mendAccessibility', () => {
  it('hides decorative icons and gives card titles a level, also for parts added later', async () => {
    document.body.innerHTML = `
      <i class="n-icon" role="img" id="plain"></i>
      <i class="n-icon" role="img" aria-label="Named" id="named"></i>
      <div class="n-card-header" role="heading" id="header"><div class="n-card-header__main" role="heading" id="title">T</div></div>`
    const stop = mendAccessibility(document)
    expect(document.getElementById('plain').getAttribute('aria-hidden')).toBe('true')
    expect(document.getElementById('named').hasAttribute('aria-hidden')).toBe(false)
    expect(document.getElementById('header').getAttribute('role')).toBe('none')
    expect(document.getElementById('title').getAttribute('aria-level')).toBe('2')

    const later = document.createElement('div')
    later.innerHTML = '<i class="n-icon" role="img" id="later"></i>'
    document.body.appendChild(later)
    await flush()
    expect(document.getElementById('later').getAttribute('aria-hidden')).toBe('true')
    stop()
  })
})
