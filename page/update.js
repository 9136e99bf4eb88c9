// Changing the open archive: files dropped on the list or picked with
// "Add files" are added to the folder shown (an existing name asks first, with
// the conflict dialog), "Delete" and the Delete key remove the selection after a
// confirmation, F2 renames one entry in place. Each change is one
// update_archive task; the list is read again from the new archive when it
// ends, back in the same folder.
import { dialogOpen, errText, invoke } from './bridge-client.js';
import { browseContext, openArchive } from './browse.js';
import { askConfirm, askConflict, askPassword, isModalOpen } from './dialogs.js';
import { beginTask, showToast, taskStartFailed, taskStarting } from './progress.js';
import { state } from './state.js';
import { t } from './texts.js';
import { $, baseName } from './util.js';

let changing = false;

const joinEntry = (folder, name) => (folder === '' ? name : `${folder}/${name}`);

// A name the folder does not have yet: "a (2).txt", "a (3).txt", ...
export function freeName(name, taken) {
  const dot = name.lastIndexOf('.');
  const [stem, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ''];
  for (let i = 2; ; i++) {
    const candidate = `${stem} (${i})${ext}`;
    if (!taken.has(candidate)) return candidate;
  }
}

// Runs one change of the open archive as a task. The archive's password
// goes along when the page has it; a task that fails for want of one asks
// and starts again.
async function runChange(args, doneText) {
  const a = state.archive;
  if (!a) return;
  if (changing) {
    showToast(t('update.busy'), 'neutral');
    return;
  }
  const folder = browseContext().folder;
  changing = true;
  const start = async (password) => {
    const request = { path: a.path, ...args };
    if (typeof password === 'string') request.password = password;
    taskStarting();
    let taskId;
    try {
      taskId = await invoke('update_archive', request);
    } catch (e) {
      taskStartFailed();
      changing = false;
      showToast(t('update.failed', { error: errText(e) }), 'error');
      return;
    }
    beginTask(taskId, {
      kind: 'update',
      path: a.path,
      doneText: () => doneText,
      onPasswordNeeded: async () => {
        const answer = await askPassword({ file: baseName(a.path), wrong: typeof password === 'string' });
        if (answer === null) return false;
        a.password = answer;
        await start(answer);
        return true;
      },
      onEnd: async (payload, retried) => {
        if (retried) return;
        changing = false;
        if (payload.ok !== true || state.archive !== a) return;
        // The list as the new archive has it, in the folder it showed.
        const password = a.password;
        if (await openArchive(a.path)) {
          if (state.archive && password && !state.archive.password) state.archive.password = password;
          browseContext().enterFolder(folder);
        }
      },
    });
  };
  await start(a.password ?? null);
}

async function incomingFacts(path) {
  try {
    const info = await invoke('path_info', { path });
    return { size: info && info.isDir !== true ? info.size : null, modified: null, isDir: info && info.isDir === true };
  } catch (e) {
    return { size: null, modified: null, isDir: false };
  }
}

// Adds files and folders from disk to the folder shown. A name the folder
// already has is asked about first: replace, skip, or keep both (the new one
// as "name (2)"). A folder dropped on a folder of the same name merges.
export async function addToArchive(paths) {
  const a = state.archive;
  if (!a || paths.length === 0) return;
  const ctx = browseContext();
  const add = [];
  let always = null;
  for (const path of paths) {
    let name = baseName(path);
    if (name === '') continue;
    const existing = ctx.here.get(name);
    if (existing) {
      const incoming = await incomingFacts(path);
      if (!(existing.isDir && incoming.isDir)) {
        let choice = always;
        if (!choice) {
          const answer = await askConflict({
            entryName: joinEntry(ctx.folder, name),
            path: `${baseName(a.path)} › ${joinEntry(ctx.folder, name)}`,
            existing,
            incoming,
          });
          choice = answer.choice;
          if (answer.applyToAll) always = choice;
        }
        if (choice === 'skip') continue;
        if (choice === 'rename') name = freeName(name, ctx.here);
      }
    }
    ctx.here.set(name, { isDir: false });
    add.push({ source: path, as: joinEntry(ctx.folder, name) });
  }
  if (add.length === 0) return;
  await runChange({ add }, t('update.added', { n: add.length, name: baseName(a.path) }));
}

async function onAddFiles() {
  if (!state.archive) return;
  let picked = await dialogOpen({ title: t('update.pickFiles'), multiple: true });
  if (typeof picked === 'string') picked = [picked];
  if (!Array.isArray(picked)) return;
  await addToArchive(picked.filter((p) => typeof p === 'string' && p !== ''));
}

export async function deleteSelection() {
  const a = state.archive;
  if (!a) return;
  const names = browseContext().selected;
  if (names.length === 0) {
    showToast(t('update.selectFirst'), 'neutral');
    return;
  }
  const yes = await askConfirm({
    title: t('update.deleteTitle', { n: names.length }),
    text: t('update.deleteText', { n: names.length, name: baseName(a.path) }),
    ok: t('update.deleteOk', { n: names.length }),
    cancel: t('common.cancel'),
  });
  if (!yes || state.archive !== a) return;
  await runChange({ remove: names }, t('update.deleted', { n: names.length, name: baseName(a.path) }));
}

// F2: an input over the entry's name; Enter renames, Esc or leaving it
// keeps the name.
export function renameInPlace() {
  const ctx = browseContext();
  const target = ctx.renaming;
  if (!state.archive || !target || !target.row) return;
  const nameNode = target.row.querySelector('.entry-name');
  if (!nameNode || target.row.querySelector('input.entry-rename')) return;
  const input = document.createElement('input');
  input.className = 'entry-rename field';
  input.value = target.name;
  input.setAttribute('aria-label', t('update.newName'));
  nameNode.hidden = true;
  nameNode.after(input);
  input.focus();
  const dot = target.name.lastIndexOf('.');
  input.setSelectionRange(0, dot > 0 ? dot : target.name.length);
  let over = false;
  const close = () => {
    if (over) return;
    over = true;
    input.remove();
    nameNode.hidden = false;
    $('entry-list').focus();
  };
  const commit = () => {
    const name = input.value.trim();
    close();
    if (name === '' || name === target.name) return;
    if (name.includes('/') || name === '.' || name === '..') {
      showToast(t('update.badName'), 'error');
      return;
    }
    if (ctx.here.has(name)) {
      showToast(t('update.nameTaken', { name }), 'error');
      return;
    }
    const slash = target.key.lastIndexOf('/');
    const to = slash < 0 ? name : `${target.key.slice(0, slash)}/${name}`;
    runChange({ rename: { [target.key]: to } }, t('update.renamed', { name }));
  };
  input.addEventListener('keydown', (ev) => {
    // Keys typed here are the name's, not the list's.
    ev.stopPropagation();
    if (ev.key === 'Enter') {
      ev.preventDefault();
      commit();
    } else if (ev.key === 'Escape') {
      ev.preventDefault();
      close();
    }
  });
  input.addEventListener('click', (ev) => ev.stopPropagation());
  input.addEventListener('dblclick', (ev) => ev.stopPropagation());
  input.addEventListener('mousedown', (ev) => ev.stopPropagation());
  input.addEventListener('blur', close);
}

export function setupUpdate(on) {
  on('add-files-btn', onAddFiles);
  on('delete-btn', deleteSelection);
  $('entry-list').addEventListener('keydown', (ev) => {
    if (state.view !== 'browse' || !state.archive || isModalOpen()) return;
    if (ev.target instanceof HTMLInputElement) return;
    if (ev.key === 'Delete') {
      ev.preventDefault();
      deleteSelection().catch((e) => showToast(errText(e), 'error'));
    } else if (ev.key === 'F2') {
      ev.preventDefault();
      renameInPlace();
    }
  });
}
