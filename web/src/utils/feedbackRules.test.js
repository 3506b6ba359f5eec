import { describe, expect, test } from 'vitest'
import { hasCategory, hasContent, isValidContact } from './feedbackRules.js'

describe('isValidContact', () => {
  test.each([
    ['', true],
    ['   ', true],
    [undefined, true],
    ['me@example.com', true],
    ['  me@example.com  ', true],
    ['a@b.c', true],
    ['+86 138 0013 8000', true],
    ['(010) 1234-5678', true],
    ['12345678', true],
    ['1234567', false],
    ['my name@example.com', false],
    ['me@example', false],
    ['me@@example.com', false],
    ['@example.com', false],
    ['call me 12345678', false],
  ])('%j -> %s', (contact, valid) => {
    expect(isValidContact(contact)).toBe(valid)
  })
})

describe('required fields', () => {
  test.each([
    ['text', true],
    ['   ', true],
    ['', false],
    [undefined, false],
  ])('content %j -> %s', (content, ok) => {
    expect(hasContent(content)).toBe(ok)
  })

  test.each([
    ['bug', true],
    ['suggestion', true],
    ['other', true],
    ['', false],
    [null, false],
    ['praise', false],
  ])('category %j -> %s', (category, ok) => {
    expect(hasCategory(category)).toBe(ok)
  })
})
