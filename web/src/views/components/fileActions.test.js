import { describe, expect, it, vi } from 'vitest'
import { createAppI18n } from '../../i18n/index.js'
import { useSelection } from '../../stores/selection.js'
import { useFileActions } from './fileActions.js'

const { t } = createAppI18n({ getItem: () => 'en-US', setItem: () => {} }).global

// A files store in folder "top" whose operations the test scripts.
function setup({ inside = {}, refuse = {} } = {}) {
  const calls = []
  const answer = (op, ...args) => {
    calls.push([op, ...args])
    const code = refuse[`${op} ${args[0]}`]
    return code ? { success: false, error: { errorCode: code } } : { success: true }
  }
  const files = {
    currentPath: { value: 'top' },
    refreshFiles: vi.fn(async () => {}),
    move: vi.fn(async (from, to) => answer('move', from, to)),
    makeFolder: vi.fn(async (path) => answer('mkdir', path)),
    removeEntry: vi.fn(async (path, recursive) => answer('delete', path, recursive)),
    downloadArchive: vi.fn(async (folder, names) => answer('zip', folder, names)),
    countInside: vi.fn(async (path) => (path in inside ? inside[path] : 0)),
  }
  const message = { success: vi.fn(), error: vi.fn() }
  const dialog = { error: vi.fn() }
  const selection = useSelection()
  const actions = useFileActions({ files, selection, t, message, dialog })
  return { actions, calls, files, message, dialog, selection }
}

const file = (name) => ({ name, is_dir: false })
const dir = (name) => ({ name, is_dir: true })

describe('the delete question', () => {
  it.each([
    ['one file', [file('a.txt')], {}, 'Delete "a.txt"? This cannot be undone.'],
    ['a folder, counted', [dir('d')], { 'top/d': 7 }, 'Delete the folder "d" and the 7 entries in it? This cannot be undone.'],
    ['a folder too big to count', [dir('d')], { 'top/d': null }, 'Delete the folder "d" and everything in it? This cannot be undone.'],
    ['files only', [file('a'), file('b')], {}, 'Delete 2 item(s)? This cannot be undone.'],
    ['folders among them', [file('a'), dir('d'), dir('e')], { 'top/d': 2, 'top/e': 3 }, 'Delete 3 item(s), among them folders with 5 entries in them? This cannot be undone.'],
    ['one folder uncountable', [dir('d'), dir('e')], { 'top/d': null, 'top/e': 3 }, 'Delete 2 item(s), among them folders with everything in them? This cannot be undone.'],
  ])('for %s', async (_, entries, inside, question) => {
    const { actions, dialog } = setup({ inside })
    await actions.confirmDelete(entries)
    expect(dialog.error.mock.calls[0][0].content).toBe(question)
  })

  it('deletes folders recursively and files plainly, stopping at the first refusal', async () => {
    const { actions, calls, dialog, message, selection } = setup({ refuse: { 'delete top/b': 'PERMISSION_DENIED' } })
    selection.replace(['d', 'b', 'c'])
    await actions.confirmDelete([dir('d'), file('b'), file('c')])
    await dialog.error.mock.calls[0][0].onPositiveClick()
    expect(calls).toEqual([
      ['delete', 'top/d', true],
      ['delete', 'top/b', false],
    ])
    expect(selection.names.value).toEqual(['b', 'c'])
    expect(message.error).toHaveBeenCalledWith('b: Not allowed here')
    expect(message.success).not.toHaveBeenCalled()
  })
})

describe('rename and move', () => {
  it('renames inside the folder and refuses a name that would move it', async () => {
    const { actions, calls, message } = setup()
    await actions.rename(file('a.txt'), 'b.txt')
    await actions.rename(file('a.txt'), 'sub/b.txt')
    expect(calls).toEqual([['move', 'top/a.txt', 'top/b.txt']])
    expect(message.error).toHaveBeenCalledWith('That name is not allowed')
  })

  it('moves the ticked entries one by one and keeps the rest ticked after a refusal', async () => {
    const { actions, calls, message, selection } = setup({ refuse: { 'move top/y': 'FILE_EXISTS' } })
    selection.replace(['x', 'y', 'z'])
    await actions.moveSelected('dest')
    expect(calls).toEqual([
      ['move', 'top/x', 'dest/x'],
      ['move', 'top/y', 'dest/y'],
    ])
    expect(selection.names.value).toEqual(['y', 'z'])
    expect(message.error).toHaveBeenCalledWith('y: Something with that name already exists')
  })
})
