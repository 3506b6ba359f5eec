import { afterEach, describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'
import { useVisibility } from './visibility.js'

// An IntersectionObserver the test drives: show(el, bool) reports a change.
class FakeObserver {
  static last = null
  constructor(callback, options) {
    this.callback = callback
    this.options = options
    this.watched = new Set()
    FakeObserver.last = this
  }
  observe(el) {
    this.watched.add(el)
  }
  unobserve(el) {
    this.watched.delete(el)
  }
  disconnect() {
    this.watched.clear()
  }
  show(el, isIntersecting, boundingClientRect = null) {
    this.callback([{ target: el, isIntersecting, boundingClientRect }])
  }
}

afterEach(() => {
  FakeObserver.last = null
})

function watchTiles() {
  vi.stubGlobal('IntersectionObserver', FakeObserver)
  const heard = []
  const scope = effectScope()
  const visibility = scope.run(() =>
    useVisibility(null, {
      onEnter: (key, box) => heard.push(box ? ['enter', key, box] : ['enter', key]),
      onLeave: (key) => heard.push(['leave', key]),
    }),
  )
  return { ...visibility, heard, scope }
}

describe('visibility of tiles', () => {
  it('reports each entering and leaving once, by key', () => {
    const { observe, heard } = watchTiles()
    const [a, b] = [{}, {}]
    observe(a, 'a')
    observe(b, 'b')
    const io = FakeObserver.last
    expect(io.options.root).toBeNull()
    const box = { width: 132, height: 104 }
    io.show(a, true, box)
    io.show(a, true) // a repeated report changes nothing
    io.show(b, false) // never was in view: no leave
    io.show(a, false)
    io.show(a, false)
    expect(heard).toEqual([
      ['enter', 'a', box], // the box it has on screen goes along
      ['leave', 'a'],
    ])
  })

  it('a tile that stops being watched while in view counts as leaving; one out of view does not', () => {
    const { observe, heard } = watchTiles()
    const [a, b] = [{}, {}]
    const stopA = observe(a, 'a')
    const stopB = observe(b, 'b')
    FakeObserver.last.show(a, true)
    stopA()
    stopB()
    expect(heard).toEqual([
      ['enter', 'a'],
      ['leave', 'a'],
    ])
    expect(FakeObserver.last.watched.size).toBe(0)
    // A late report about a tile no longer watched is ignored.
    FakeObserver.last.show(a, true)
    expect(heard).toHaveLength(2)
  })

  it('the end of its scope disconnects the observer', () => {
    const { observe, scope } = watchTiles()
    observe({}, 'a')
    const io = FakeObserver.last
    scope.stop()
    expect(io.watched.size).toBe(0)
  })
})
