import { describe, expect, it } from 'vitest'
import { hasThumbnail, opensOnClick, previewKind, thumbnailSide } from './previewKinds.js'

const file = (name) => ({ name, is_dir: false })

describe('what a file shows as', () => {
  it.each([
    // name, viewer, thumbnail, a click shows it
    ['Beach.JPG', 'image', true, true],
    ['scan.webp', 'image', true, true],
    ['clip.mp4', 'video', true, true],
    ['song.Mp3', 'audio', false, true],
    ['manual.pdf', 'pdf', true, false],
    ['README.md', 'markdown', false, false],
    ['main.cpp', 'text', false, false],
    ['notes.txt', 'text', false, false],
    ['raw.tiff', null, true, false],
    ['page.html', null, false, false],
    ['drawing.svg', null, false, false],
    ['archive.tar.gz', null, false, false],
    ['.bashrc', null, false, false],
    ['noextension', null, false, false],
  ])('%s: viewer %s, thumbnail %s, click shows %s', (name, kind, thumb, click) => {
    expect([previewKind(file(name)), hasThumbnail(file(name)), opensOnClick(file(name))]).toEqual([kind, thumb, click])
  })

  it('a folder is never shown, whatever its name', () => {
    const folder = { name: 'holiday.jpg', is_dir: true }
    expect([previewKind(folder), hasThumbnail(folder), opensOnClick(folder)]).toEqual([null, false, false])
  })
})

describe('thumbnail size for a picture box', () => {
  it.each([
    // width, height, pixel ratio, size
    [28, 28, 1, 128], // a list row's icon
    [28, 28, 3, 128], // on a phone too
    [132, 104, 1, 256], // a grid card: 128 would be stretched
    [128, 96, 1, 128], // an exact fit
    [102.4, 80, 1.25, 128], // a fractional ratio that fits exactly
    [132, 104, 2, 512],
    [300, 200, 3, 512], // nothing larger is made
    [0, 0, 1, 128], // not laid out
  ])('%s × %s at ratio %s: %s', (width, height, ratio, side) => {
    expect(thumbnailSide(width, height, ratio)).toBe(side)
  })
})
