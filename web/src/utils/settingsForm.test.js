import { describe, expect, test } from 'vitest'
import { changesFromForm, emptySettingsForm, formFromLocalInfo, portOutOfRange } from './settingsForm.js'

describe('formFromLocalInfo', () => {
  test('takes every field and never a password', () => {
    const form = formFromLocalInfo({
      port: 9000,
      shared_dir: '/srv/share',
      auto_shutdown: true,
      shutdown_minutes: 15,
      enable_delete: true,
      allow_remote_upload: true,
      password: 'leaked',
      features: { update_config: true },
    })
    expect(form).toEqual({
      port: 9000,
      sharedDir: '/srv/share',
      autoShutdown: true,
      shutdownMinutes: 15,
      enableDelete: true,
      allowRemoteUpload: true,
      password: '',
      removePassword: false,
    })
  })

  test.each([null, {}, { port: 0, shutdown_minutes: 0 }])('defaults for %j', (info) => {
    expect(formFromLocalInfo(info)).toEqual(emptySettingsForm())
  })
})

describe('changesFromForm', () => {
  test('sends every key in order; an untouched password field is null (unchanged)', () => {
    const changes = changesFromForm(emptySettingsForm())
    expect(JSON.stringify(changes)).toBe(
      '{"port":8080,"shared_dir":"","enable_delete":false,"allow_remote_upload":false,' +
        '"auto_shutdown":false,"shutdown_minutes":30,"password":null}',
    )
  })

  // Only a typed password or the explicit removal may touch the protection.
  test.each([
    { name: 'untouched', password: '', removePassword: false, sent: null },
    { name: 'missing', password: undefined, removePassword: false, sent: null },
    { name: 'typed', password: 'new secret', removePassword: false, sent: 'new secret' },
    { name: 'removed', password: '', removePassword: true, sent: '' },
    { name: 'removed after typing', password: 'typed', removePassword: true, sent: '' },
  ])('password $name is sent as $sent', ({ password, removePassword, sent }) => {
    const form = { ...emptySettingsForm(), password, removePassword }
    expect(changesFromForm(form).password).toBe(sent)
  })

  test('emptied number fields become null', () => {
    const form = { ...emptySettingsForm(), port: null, shutdownMinutes: undefined }
    const changes = changesFromForm(form)
    expect(changes.port).toBeNull()
    expect(changes.shutdown_minutes).toBeNull()
  })

  test('keeps the minutes when the automatic stop is off', () => {
    const form = { ...emptySettingsForm(), autoShutdown: false, shutdownMinutes: 45, password: 'pw' }
    expect(changesFromForm(form)).toMatchObject({ auto_shutdown: false, shutdown_minutes: 45, password: 'pw' })
  })
})

describe('portOutOfRange', () => {
  test.each([
    [null, false],
    [5000, false],
    [65535, false],
    [8080, false],
    [4999, true],
    [65536, true],
    [80, true],
    [8080.5, true],
  ])('%s: %s', (port, refused) => {
    expect(portOutOfRange(port)).toBe(refused)
  })
})
