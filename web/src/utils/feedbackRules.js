// Validation rules of the feedback form.

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/
const PHONE = /^[\d\s\-+()]{8,}$/

// The contact is optional: blank passes; anything else must look like an
// e-mail address or a phone number.
export function isValidContact(value) {
  const text = (value ?? '').trim()
  if (!text) return true
  return EMAIL.test(text) || PHONE.test(text)
}

// Content is required but is not trimmed for this check: a text of spaces
// passes and is sent trimmed.
export function hasContent(value) {
  return typeof value === 'string' && value.length > 0
}

export const FEEDBACK_CATEGORIES = ['bug', 'suggestion', 'other']

export function hasCategory(value) {
  return FEEDBACK_CATEGORIES.includes(value)
}
