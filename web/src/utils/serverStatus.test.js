import { describe, expect, test } from 'vitest'
import { countdownStep, stopText } from './serverStatus.js'

describe('stopText', () => {
  test.each([
    [3600, { key: 'server.autoStopIn', params: { minutes: 60 } }],
    [90, { key: 'server.autoStopIn', params: { minutes: 2 } }],
    [61, { key: 'server.autoStopIn', params: { minutes: 2 } }],
    [60, { key: 'server.autoStopIn', params: { minutes: 1 } }],
    [1, { key: 'server.autoStopIn', params: { minutes: 1 } }],
    [0, { key: 'server.stoppingSoon', params: {} }],
    [-1, null],
  ])('%i seconds', (remaining, expected) => {
    expect(stopText(remaining)).toEqual(expected)
  })
})

test('the countdown goes 90 -> 30 -> 0 and stays at 0', () => {
  const seen = [90]
  for (let i = 0; i < 3; i++) seen.push(countdownStep(seen.at(-1)))
  expect(seen).toEqual([90, 30, 0, 0])
  expect(seen.map((s) => stopText(s)?.key)).toEqual([
    'server.autoStopIn',
    'server.autoStopIn',
    'server.stoppingSoon',
    'server.stoppingSoon',
  ])
  expect(countdownStep(61)).toBe(1)
  expect(countdownStep(60)).toBe(0)
})
