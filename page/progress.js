// Running tasks: the progress card, the toasts, conflicts asked while a task
// waits, and what happens when a task ends (success, cancel, failure, a
// password to ask for).
import { errText, invoke, isCancelled, isPasswordFailure, reportBug } from './bridge-client.js';
import { askConflict } from './dialogs.js';
import { num, t } from './texts.js';
import { $, baseName, count, el, formatSize, parentDir, shortenMiddle } from './util.js';

// ---- toast ----
let toastTimer = null;

// kind: 'info' (default), 'error' or 'neutral'. `reveal` (a path) adds the
// folder button: the core's reveal_path shows that item selected in its
// folder in the file manager (or, without one, opens that folder).
export function showToast(text, kind = 'info', reveal = null) {
  const toast = $('toast');
  if (kind === true) kind = 'error';
  toast.className = `toast visible${kind === 'error' ? ' error' : kind === 'neutral' ? ' neutral' : ''}`;
  toast.replaceChildren(el('span', 'toast-text', String(text)));
  if (typeof reveal === 'string' && reveal !== '') {
    const button = el('button', 'toast-action', t('toast.revealFolder'));
    button.type = 'button';
    button.addEventListener('click', () => {
      invoke('reveal_path', { path: reveal }).catch((e) =>
        showToast(t('toast.revealFailed', { folder: shortenMiddle(parentDir(reveal) || reveal), error: errText(e) }), 'error'),
      );
    });
    toast.append(button);
  }
  clearTimeout(toastTimer);
  toastTimer = setTimeout(
    () => {
      toast.classList.remove('visible');
      toastTimer = null;
    },
    kind === 'error' ? 6000 : 4000,
  );
}

// ---- tasks ----
// taskId -> what the page started it for: {kind: 'extract'|'compress',
// archivePath, dest, selection, password, onEnd}
const tasks = new Map();
// Task ids whose end or progress has already been seen. A fast task can
// report before the command that started it has answered; the card must
// not then fall back to its waiting state or stay up after the end.
const endedTasks = new Map(); // taskId -> payload of a "task-done" not yet handled
const reportedTasks = new Set();
let startsInFlight = 0;
let runningTask = null;

export function isTaskRunning() {
  return runningTask !== null;
}

// Call around a command that starts a task, so an end that arrives before
// the command's answer waits for it.
export function taskStarting() {
  startsInFlight += 1;
}

export function taskStartFailed() {
  startsInFlight = Math.max(0, startsInFlight - 1);
  flushOrphans();
}

function flushOrphans() {
  if (startsInFlight > 0) return;
  for (const [taskId, payload] of endedTasks) {
    if (payload) {
      endedTasks.set(taskId, null);
      handleDone(payload, null).catch(reportBug);
    }
  }
}

// A task was started: show the card waiting for its first report, or handle
// its end if that came first.
export function beginTask(taskId, info) {
  startsInFlight = Math.max(0, startsInFlight - 1);
  tasks.set(taskId, info);
  if (endedTasks.has(taskId)) {
    const payload = endedTasks.get(taskId);
    if (payload) {
      endedTasks.set(taskId, null);
      handleDone(payload, info).catch(reportBug);
    }
    flushOrphans();
    return;
  }
  if (!reportedTasks.has(taskId)) {
    showProgress({ taskId, processedBytes: 0, totalBytes: 0, currentFile: '', filesDone: 0, filesTotal: 0 }, true);
  }
  flushOrphans();
}

function showProgress(payload, waiting = false) {
  const card = $('progress-card');
  const fill = $('progress-fill');
  const text = $('progress-text');
  if (!payload) {
    card.classList.remove('visible');
    runningTask = null;
    return;
  }
  card.classList.add('visible');
  runningTask = payload.taskId;
  const processed = count(payload.processedBytes);
  const total = count(payload.totalBytes);
  const filesDone = count(payload.filesDone);
  const filesTotal = count(payload.filesTotal);
  if (waiting || total === 0) {
    // Totals not known (yet): a moving bar and what has been written so far.
    fill.classList.add('indeterminate');
    fill.style.width = '100%';
    const parts = [];
    if (processed > 0) parts.push(t('progress.written', { size: formatSize(processed) }));
    if (filesTotal !== 0) parts.push(t('progress.filesOf', { done: filesDone, total: filesTotal }));
    else if (filesDone !== 0) parts.push(t('progress.files', { done: filesDone }));
    text.textContent = parts.length > 0 ? parts.join(' · ') : t('progress.working');
  } else {
    fill.classList.remove('indeterminate');
    const percent = Math.min(100, (processed / total) * 100);
    fill.style.width = `${percent.toFixed(1)}%`;
    text.textContent = t('progress.bytes', { done: formatSize(processed), total: formatSize(total), percent: Math.round(percent) });
  }
  $('progress-file').textContent = typeof payload.currentFile === 'string' ? payload.currentFile : '';
}

export function onTaskProgress(envelope) {
  const payload = envelope && envelope.payload;
  if (!payload || typeof payload !== 'object') return;
  if (endedTasks.has(payload.taskId)) return;
  reportedTasks.add(payload.taskId);
  showProgress(payload, false);
}

// Conflicts are asked one at a time, in the order they came.
const conflicts = [];
let askingConflict = false;

export function onTaskConflict(envelope) {
  const payload = envelope && envelope.payload;
  if (!payload || typeof payload !== 'object' || payload.taskId === undefined) return;
  conflicts.push(payload);
  if (!askingConflict) askConflicts().catch(reportBug);
}

async function askConflicts() {
  askingConflict = true;
  try {
    while (conflicts.length > 0) {
      const conflict = conflicts.shift();
      if (endedTasks.has(conflict.taskId)) continue;
      const { choice, applyToAll } = await askConflict(conflict);
      if (endedTasks.has(conflict.taskId)) continue;
      if (choice === 'cancel') {
        // Stops the task (it waits for this answer and wakes on cancel);
        // its other questions are dropped.
        for (let i = conflicts.length - 1; i >= 0; i--) {
          if (conflicts[i].taskId === conflict.taskId) conflicts.splice(i, 1);
        }
        invoke('cancel_task', { taskId: conflict.taskId }).catch(() => {});
        showToast(t('task.cancelling'));
        continue;
      }
      try {
        await invoke('resolve_conflict', { taskId: conflict.taskId, choice, applyToAll });
      } catch (e) {
        // The task ended meanwhile (cancelled); its own end says so.
      }
    }
  } finally {
    askingConflict = false;
  }
}

export function cancelRunningTask() {
  if (runningTask === null) return;
  invoke('cancel_task', { taskId: runningTask }).catch(() => {});
  showToast(t('task.cancelling'));
}

// A failed extraction that still wrote entries says how many next to the
// reason (a failure's stats are optional). A compression's count is of the
// files it read, not of anything left on disk, so it is not shown.
const failedToast = (error, stats, info) => {
  const extracting = !(info && info.kind === 'compress');
  const done = extracting && stats ? count(stats.files) : 0;
  return t('task.failed', { error, done });
};

// The folder a cancelled extraction wrote into: the core's stats when it
// sent them, else the destination the page asked for.
function cancelledFolder(info, stats) {
  if (info && info.kind === 'compress') return '';
  return (stats && typeof stats.outputDir === 'string' && stats.outputDir) || (info && info.dest) || '';
}

// What a cancelled task left on disk, in words.
function cancelledText(info, stats) {
  if (info && info.kind === 'compress') {
    return t('task.cancelledCompress', { name: baseName(info.dest), folder: shortenMiddle(parentDir(info.dest)) });
  }
  const where = cancelledFolder(info, stats);
  const files = stats ? count(stats.files) : 0;
  const subject = archiveLabel(info);
  if (!stats) return t('task.cancelled', { subject });
  // A file cut short is removed, so only whole files are left to mention.
  if (files === 0) return t('task.cancelledNothingLeft', { subject });
  if (where === '') return t('task.cancelledExtracted', { subject, files: num(files), count: files });
  return t('task.cancelledLeftIn', { subject, files: num(files), count: files, where: shortenMiddle(where) });
}

// "a.zip · ": which archive a toast is about (two tasks can end close together).
function archivePrefix(info) {
  const name = archiveLabel(info).trim();
  return name === '' ? '' : `${name} · `;
}

// " a.zip": the same after a verb.
function archiveLabel(info) {
  const path = info && (info.kind === 'compress' ? info.dest : info.archivePath);
  return typeof path === 'string' && path !== '' ? ` ${baseName(path)}` : '';
}

// " · 3 skipped": entries not written (existing files kept, links refused).
function skippedText(stats) {
  const n = stats && Array.isArray(stats.skipped) ? stats.skipped.length : 0;
  return n > 0 ? t('task.skipped', { n: num(n) }) : '';
}

// The size of a new archive, asked of the core when the task's stats do
// not carry it; 0 when it cannot tell.
async function archiveSize(path) {
  try {
    const info = await invoke('path_info', { path });
    return info && typeof info.size === 'number' && info.isDir !== true ? info.size : 0;
  } catch (e) {
    return 0;
  }
}

async function handleDone(payload, info) {
  if (runningTask === payload.taskId || runningTask === null) showProgress(null);
  tasks.delete(payload.taskId);
  const stats = payload.stats && typeof payload.stats === 'object' ? payload.stats : null;
  let retried = false;
  try {
    // Opening an entry: the page's opener says how it went.
    if (info && info.kind === 'open') return;
    if (payload.ok === true && stats) {
      if (info && typeof info.doneText === 'function') {
        showToast(info.doneText(stats), 'info');
        return;
      }
      const folder = typeof stats.outputDir === 'string' ? stats.outputDir : null;
      if (info && info.kind === 'compress') {
        // A compression reports the archive itself as its output; the
        // button shows the new archive in the folder that holds it.
        const archive = folder || info.dest;
        const size = count(stats.archiveBytes ?? stats.archiveSize) || (await archiveSize(archive));
        const sizeText = size > 0 ? ` · ${formatSize(size)}` : '';
        showToast(t('task.compressed', { name: baseName(archive), size: sizeText, files: count(stats.files) }), 'info', archive);
      } else {
        const files = count(stats.files);
        const text = t('task.extracted', {
          prefix: archivePrefix(info),
          files: num(files),
          count: files,
          size: formatSize(stats.bytes),
          skipped: skippedText(stats),
          folder: folder ? shortenMiddle(folder) : '',
        });
        showToast(text, 'info', folder);
      }
      return;
    }
    const failure = { error: payload.error, kind: payload.kind };
    const error = typeof payload.error === 'string' ? payload.error : t('common.unknownError');
    if (isCancelled({ message: error, kind: payload.kind })) {
      const left = stats && count(stats.files) > 0 ? cancelledFolder(info, stats) : '';
      showToast(cancelledText(info, stats), 'neutral', left || null);
      return;
    }
    if (info && info.onPasswordNeeded && isPasswordFailure({ message: errText(failure), kind: payload.kind })) {
      retried = await info.onPasswordNeeded(info);
      if (retried) return;
      showToast(t('task.noPassword'), 'neutral');
      return;
    }
    const subject = archiveLabel(info).trim();
    showToast(subject === '' ? failedToast(error, stats, info) : `${subject} ${failedToast(error, stats, info)}`, 'error');
  } finally {
    if (info && info.onEnd) info.onEnd(payload, retried);
    for (const handler of endListeners) handler(payload, info, retried);
  }
}

const endListeners = [];
export function onAnyTaskEnd(handler) {
  endListeners.push(handler);
}

export async function onTaskDone(envelope) {
  const payload = envelope && envelope.payload && typeof envelope.payload === 'object' ? envelope.payload : {};
  if (endedTasks.has(payload.taskId)) return;
  const info = tasks.get(payload.taskId);
  if (!info && startsInFlight > 0) {
    // The command that started it has not answered yet: wait for it.
    endedTasks.set(payload.taskId, payload);
    if (runningTask === payload.taskId) showProgress(null);
    return;
  }
  endedTasks.set(payload.taskId, null);
  await handleDone(payload, info || null);
}

export function runningTasks() {
  return Array.from(tasks.values());
}
