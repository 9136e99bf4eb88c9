// Sorvik page: the entry module. Wires the views, dialogs and events
// together; each area lives in its own module (bridge, browse, compress,
// progress, dialogs, settings). Every text that comes from outside (entry
// names, paths, messages) is put into the document as text, never as markup.
import { extractQueue, onPickArchive, openArchive, pumpExtractQueue, setupBrowse, updateExtractButtons } from './browse.js';
import { invoke, isArchiveName, listen, loadFormats, reportBug } from './bridge-client.js';
import {
  addToCompress,
  defaultArchiveName,
  markOptions,
  onPickFiles,
  onPickFolders,
  renderFormatButtons,
  quickCompress,
  setupCompress,
  uniqueDestPath,
} from './compress.js';
import { askConfirm, closeOnMaskClick, setupConfirmDialog, setupConflictDialog, setupPasswordDialog } from './dialogs.js';
import { cancelRunningTask, onTaskConflict, onTaskDone, onTaskProgress, showToast } from './progress.js';
import { HOME_URL, openLink, showSettingsTexts, setupSettings } from './settings.js';
import { resetToEmpty, showView, state } from './state.js';
import { applyTexts, setLanguage, t } from './texts.js';
import { addToArchive, setupUpdate } from './update.js';
import { $, baseName, extOf, fileIconSvg, formatDate, formatSize, installIconGradients, parentDir, shortenMiddle } from './util.js';

const QUICK_BATCH_MS = 300;

function on(id, handler) {
  $(id).addEventListener('click', (ev) => {
    try {
      const result = handler(ev);
      if (result && typeof result.catch === 'function') result.catch(reportBug);
    } catch (e) {
      reportBug(e);
    }
  });
}

// ---- drops and launch requests ----
async function handleDroppedPaths(paths) {
  if (paths.length === 0) return;
  const archives = [];
  const plain = [];
  for (const path of paths) {
    // A document that is a ZIP inside (.docx, .epub, .jar) is a file to
    // pack, not an archive to browse.
    if (!isArchiveName(path)) {
      plain.push(path);
      continue;
    }
    let isArchive = false;
    try {
      isArchive = (await invoke('is_archive', { path })) === true;
    } catch (e) {
      isArchive = false;
    }
    (isArchive ? archives : plain).push(path);
  }
  if (archives.length > 0) {
    const opened = await openArchive(archives[0]);
    if (opened && plain.length > 0) {
      showToast(t('drop.plainLeft', { n: plain.length }));
    }
  } else if (plain.length > 0) {
    // Dropped on an open archive: added to the folder shown.
    if (state.view === 'browse' && state.archive) await addToArchive(plain);
    else addToCompress(plain);
  }
}

function textList(value) {
  return Array.isArray(value) ? value.filter((p) => typeof p === 'string' && p !== '') : [];
}

async function handleLaunch(request) {
  if (!request || typeof request !== 'object') return;
  const paths = textList(request.paths);
  if (paths.length === 0) return;
  switch (request.type) {
    case 'open':
      await openArchive(paths[0]);
      break;
    case 'extract':
    case 'extract-here':
      for (const path of paths) extractQueue.items.push({ path, here: request.type === 'extract-here' });
      await pumpExtractQueue();
      break;
    case 'compress':
      addToCompress(paths);
      break;
    case 'compress-zip':
    case 'compress-7z':
      queueQuickCompress(request.type, paths);
      break;
    default:
      break;
  }
}

let quickBatch = null;
let quickTimer = null;

function queueQuickCompress(type, paths) {
  if (quickBatch && quickBatch.type !== type) flushQuickCompress();
  if (!quickBatch) quickBatch = { type, paths: [] };
  for (const path of paths) {
    if (!quickBatch.paths.includes(path)) quickBatch.paths.push(path);
  }
  clearTimeout(quickTimer);
  quickTimer = setTimeout(flushQuickCompress, QUICK_BATCH_MS);
}

function flushQuickCompress() {
  clearTimeout(quickTimer);
  quickTimer = null;
  const batch = quickBatch;
  quickBatch = null;
  if (batch) quickCompress(batch.paths, batch.type === 'compress-zip' ? 'zip' : '7z').catch(reportBug);
}

// The home button: back to the empty view, asking first when that would
// throw away a compress list.
async function onHome() {
  if (state.view === 'compress' && state.compress.length > 0) {
    const yes = await askConfirm({
      title: t('home.confirmTitle'),
      text: t('home.confirmText', { n: state.compress.length }),
      ok: t('home.confirmOk'),
      cancel: t('home.confirmCancel'),
    });
    if (!yes) return;
  }
  openLink(HOME_URL);
  resetToEmpty();
}

// ---- start ----
// The page speaks the core's language. Until the core has said which, the
// page stays hidden (a moment), and host events wait.
const LANGUAGE_WAIT_MS = 2000;
document.documentElement.classList.add('texts-pending');

// A core without the command, or one that does not answer in time, leaves
// the page in Chinese; an answer after that changes nothing, so the screen
// never mixes the two.
function askLanguage() {
  let settled = false;
  const answer = invoke('ui_language', {}).then(
    (reply) => {
      if (!settled) setLanguage(reply && typeof reply === 'object' ? reply.language : null);
    },
    () => {},
  );
  const late = new Promise((resolve) => setTimeout(resolve, LANGUAGE_WAIT_MS));
  return Promise.race([answer, late]).then(() => {
    settled = true;
  });
}

function showTexts() {
  applyTexts();
  $('home-btn').title = t('menu.homeTitle', { url: HOME_URL });
  showSettingsTexts();
  markOptions();
  updateExtractButtons();
}

let isReady = false;
const ready = askLanguage()
  .then(showTexts)
  .catch(reportBug)
  .finally(() => {
    isReady = true;
    document.documentElement.classList.remove('texts-pending');
  });

installIconGradients();

setupPasswordDialog();
setupConflictDialog();
setupConfirmDialog();
setupBrowse(on);
setupCompress(on);
setupUpdate(on);
setupSettings(on);
on('pick-archive-btn', onPickArchive);
on('pick-files-btn', onPickFiles);
on('pick-folders-btn', onPickFolders);
on('progress-cancel', cancelRunningTask);
on('home-btn', onHome);
closeOnMaskClick($('settings-modal'));
closeOnMaskClick($('about-modal'));

// Events are handled once the page has its words; from then on at once, in
// the order they come.
const whenReady =
  (handler) =>
  (...args) =>
    isReady ? handler(...args) : ready.then(() => handler(...args));
listen('task-progress', whenReady(onTaskProgress));
listen('task-done', whenReady(onTaskDone));
listen('task-conflict', whenReady(onTaskConflict));
listen('launch-action', whenReady((envelope) => handleLaunch(envelope && envelope.payload)));
listen('drag-enter', () => document.body.classList.add('dragging'));
listen('drag-leave', () => document.body.classList.remove('dragging'));
listen(
  'drag-drop',
  whenReady((envelope) => {
    document.body.classList.remove('dragging');
    const payload = envelope && envelope.payload;
    return handleDroppedPaths(textList(payload && payload.paths));
  }),
);

showView('empty');

ready
  .then(() => loadFormats())
  .catch(() => {})
  .then(() => renderFormatButtons())
  .then(() => invoke('get_pending_launch', {}))
  .then((request) => (request ? handleLaunch(request) : undefined))
  .catch(() => {});

// Pure helpers, exposed for tests and diagnostics.
window.sorvikPage = Object.freeze({
  formatSize,
  formatDate,
  shortenMiddle,
  baseName,
  parentDir,
  extOf,
  defaultArchiveName,
  uniqueDestPath,
  fileIconSvg,
});
