import { describe, expect, test } from 'vitest'
import { formatDuration, formatSize, formatTime } from './fileFormat.js'

describe('formatSize', () => {
  test.each([
    [undefined, '0 B'],
    [0, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 ** 2 - 1, '1024.0 KB'],
    [1024 ** 2, '1.0 MB'],
    [5.25 * 1024 ** 2, '5.3 MB'],
    [1024 ** 3, '1.0 GB'],
    [3 * 1024 ** 4, '3072.0 GB'],
  ])('%s bytes -> %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text)
  })
})

describe('formatTime', () => {
  test('uses year/month/day and a 24-hour clock in the local zone', () => {
    // A date-time without an offset is read as local time.
    expect(formatTime('2024-01-05T03:04:00')).toBe('2024/01/05 03:04')
    expect(formatTime('2023-11-28T21:30:59')).toBe('2023/11/28 21:30')
  })

  test('same instant whatever the offset written in the timestamp', () => {
    const fromOffset = formatTime('2024-06-01T12:00:00+02:00')
    const fromUtc = formatTime('2024-06-01T10:00:00Z')
    expect(fromOffset).toBe(fromUtc)
  })

  test.each([undefined, '', 'not a time'])('%j gives a dash', (value) => {
    expect(formatTime(value)).toBe('-')
  })
})

describe('formatDuration', () => {
  test.each([
    [null, '-'],
    [0, '0:00'],
    [0.2, '0:01'],
    [65, '1:05'],
    [3600, '1:00:00'],
    [3725, '1:02:05'],
  ])('%s seconds read %s', (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text)
  })
})
