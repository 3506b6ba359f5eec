import { describe, expect, it } from 'vitest'
import { memoryStorage } from '../testing/fakeBrowser.js'
import { useViewMode, VIEW_MODE_KEY } from './viewMode.js'

describe('view mode', () => {
  it.each([
    ['nothing stored', {}, 'table'],
    ['the grid stored', { [VIEW_MODE_KEY]: 'card' }, 'card'],
    ['the list stored', { [VIEW_MODE_KEY]: 'table' }, 'table'],
    ['something else stored', { [VIEW_MODE_KEY]: 'mosaic' }, 'table'],
  ])('starts from %s as %s', (_, stored, expected) => {
    expect(useViewMode(memoryStorage(stored)).value).toBe(expected)
  })

  it('remembers a choice for the next visit', () => {
    const storage = memoryStorage()
    useViewMode(storage).value = 'card'
    expect(useViewMode(storage).value).toBe('card')
  })

  it('still switches when storage refuses', () => {
    const refusing = {
      getItem: () => {
        throw new Error('denied')
      },
      setItem: () => {
        throw new Error('denied')
      },
    }
    const mode = useViewMode(refusing)
    mode.value = 'card'
    expect(mode.value).toBe('card')
  })
})
