import { describe, expect, it } from 'vitest'
import { createLoadQueue } from './loadQueue.js'

// Loads that finish when the test says so; each records whether it was aborted.
function controlledLoads() {
  const started = []
  const load = (key, signal) =>
    new Promise((resolve, reject) => {
      const job = { key, signal, resolve, reject }
      started.push(job)
    })
  const find = (key) => started.filter((j) => j.key === key).at(-1)
  return { started, load, find, keys: () => started.map((j) => j.key) }
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0))

function makeQueue(limit = 2) {
  const loads = controlledLoads()
  const done = []
  const queue = createLoadQueue({ limit, load: loads.load, onDone: (key, outcome) => done.push([key, outcome]) })
  return { queue, loads, done }
}

describe('load queue', () => {
  it('runs at most limit loads, the others in the order asked, each key once', async () => {
    const { queue, loads, done } = makeQueue(2)
    for (const key of ['a', 'b', 'c', 'a', 'd', 'c']) queue.want(key)
    await settle()
    expect(loads.keys()).toEqual(['a', 'b'])
    expect([queue.running, queue.waiting]).toEqual([2, 2])

    loads.find('b').resolve('B')
    await settle()
    expect(loads.keys()).toEqual(['a', 'b', 'c'])
    loads.find('a').reject(new Error('broken'))
    await settle()
    expect(loads.keys()).toEqual(['a', 'b', 'c', 'd'])
    expect(done.map(([key, o]) => [key, o.value ?? o.error.message])).toEqual([
      ['b', 'B'],
      ['a', 'broken'],
    ])
  })

  it('starts the lowest rank first, in the order asked among equal ranks; asking again moves a waiting key', async () => {
    const { queue, loads } = makeQueue(1)
    queue.want('busy')
    // Tiles that came into view bottom row first, and a tile above them
    // asked again after scrolling back.
    for (const [key, rank] of [['r9', 9], ['r8', 8], ['x8', 8], ['r5', 5], ['up', 30], ['up', 2]]) queue.want(key, rank)
    await settle()
    for (let i = 0; i < 5; i++) {
      loads.started.at(-1).resolve('x')
      await settle()
    }
    expect(loads.keys()).toEqual(['busy', 'up', 'r5', 'r8', 'x8', 'r9'])
  })

  it('cancelling aborts a running load, frees its place at once and never reports it', async () => {
    const { queue, loads, done } = makeQueue(1)
    queue.want('a')
    queue.want('b')
    queue.want('c')
    await settle()
    queue.cancel('c') // waiting: never starts
    queue.cancel('a') // running: aborted, b takes its place
    await settle()
    expect(loads.find('a').signal.aborted).toBe(true)
    expect(loads.keys()).toEqual(['a', 'b'])
    loads.find('a').resolve('late') // an answer after the abort is dropped
    loads.find('b').resolve('B')
    await settle()
    expect(done.map(([key]) => key)).toEqual(['b'])
    expect([queue.running, queue.waiting]).toEqual([0, 0])
  })

  it('a key cancelled in the moment it was given a place is never loaded', async () => {
    const { queue, loads, done } = makeQueue(2)
    queue.want('gone')
    queue.cancel('gone')
    queue.want('kept')
    await settle()
    expect(loads.keys()).toEqual(['kept'])
    expect(done).toEqual([])
  })

  it('a key wanted again after cancelling loads afresh', async () => {
    const { queue, loads, done } = makeQueue(1)
    queue.want('a')
    await settle()
    queue.cancel('a')
    queue.want('a')
    await settle()
    expect(loads.keys()).toEqual(['a', 'a'])
    loads.started[0].resolve('old')
    loads.started[1].resolve('new')
    await settle()
    expect(done).toEqual([['a', { value: 'new' }]])
  })

  it('clear aborts everything and starts nothing that waited', async () => {
    const { queue, loads, done } = makeQueue(2)
    for (const key of ['a', 'b', 'c']) queue.want(key)
    await settle()
    queue.clear()
    for (const job of loads.started) job.resolve('x')
    await settle()
    expect(loads.started.map((j) => [j.key, j.signal.aborted])).toEqual([
      ['a', true],
      ['b', true],
    ])
    expect(done).toEqual([])
    expect([queue.running, queue.waiting]).toEqual([0, 0])
  })
})
