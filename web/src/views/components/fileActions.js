import { h } from 'vue'
import { NIcon } from 'naive-ui'
import { IconTrash } from '@tabler/icons-vue'
import { joinPath } from '../../utils/fileList.js'
import { errorMessage } from '../../utils/fileErrors.js'

// What the file list does with its entries: archives, new folders, rename,
// move and delete, each telling the outcome in a notice. files: useFiles;
// selection: useSelection; t, message, dialog: the page's.
export function useFileActions({ files, selection, t, message, dialog }) {
  const here = () => files.currentPath.value
  const pathOf = (name) => joinPath(here(), name)

  function report(result, done, failed) {
    if (result.success) message.success(t(done))
    else message.error(errorMessage(t, result.error, failed))
    return result.success
  }

  async function zip(folder, names = []) {
    const result = await files.downloadArchive(folder, names)
    report(result, 'ops.zipStarted', 'download.failed')
  }
  const zipSelected = () => zip(here(), selection.names.value)
  const zipFolder = (entry) => zip(pathOf(entry.name))
  const zipCurrent = () => zip(here())

  async function createFolder(name) {
    const result = await files.makeFolder(pathOf(name))
    if (report(result, 'ops.created', 'ops.createFailed')) await files.refreshFiles()
  }

  async function rename(entry, name) {
    // A new name stays in this folder: a slash would make it a move.
    if (/[/\\]/.test(name)) {
      message.error(errorMessage(t, { errorCode: 'INVALID_FILENAME' }, 'ops.renameFailed'))
      return
    }
    const result = await files.move(pathOf(entry.name), pathOf(name))
    if (!report(result, 'ops.renamed', 'ops.renameFailed')) return
    selection.set(entry.name, false)
    await files.refreshFiles()
  }

  // Moves the selected entries one by one; the first refusal stops the rest
  // and is told.
  async function moveSelected(target) {
    for (const name of selection.names.value) {
      const result = await files.move(pathOf(name), joinPath(target, name))
      if (!result.success) {
        message.error(`${name}: ${errorMessage(t, result.error, 'ops.moveFailed')}`)
        await files.refreshFiles()
        return
      }
      selection.set(name, false)
    }
    message.success(t('ops.moved'))
    await files.refreshFiles()
  }

  // The question before deleting: a folder goes with everything in it, so
  // the entries inside are counted and named.
  async function deleteQuestion(entries) {
    const folders = entries.filter((e) => e.is_dir)
    let inside = 0
    for (const folder of folders) {
      const n = await files.countInside(pathOf(folder.name))
      inside = n === null || inside === null ? null : inside + n
    }
    if (entries.length === 1 && folders.length === 0)
      return t('delete.confirmContent', { name: entries[0].name })
    if (entries.length === 1) {
      const name = entries[0].name
      return inside === null ? t('ops.deleteFolderUncounted', { name }) : t('ops.deleteFolder', { name, count: inside })
    }
    if (folders.length === 0) return t('ops.deleteSelected', { count: entries.length })
    return inside === null
      ? t('ops.deleteManyUncounted', { count: entries.length })
      : t('ops.deleteMany', { count: entries.length, inside })
  }

  async function confirmDelete(entries) {
    const content = await deleteQuestion(entries)
    dialog.error({
      title: t('delete.confirm'),
      content,
      icon: () => h(NIcon, null, { default: () => h(IconTrash) }),
      positiveText: t('delete.delete'),
      positiveButtonProps: { type: 'error' },
      negativeText: t('delete.cancel'),
      onPositiveClick: async () => {
        let failed = false
        for (const entry of entries) {
          const result = await files.removeEntry(pathOf(entry.name), entry.is_dir)
          if (!result.success) {
            message.error(`${entry.name}: ${errorMessage(t, result.error, 'delete.failed')}`)
            failed = true
            break
          }
          selection.set(entry.name, false)
        }
        await files.refreshFiles()
        if (!failed) message.success(t('delete.success'))
      },
    })
  }

  return { zipSelected, zipFolder, zipCurrent, createFolder, rename, moveSelected, confirmDelete }
}
