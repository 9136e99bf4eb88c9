// The compress view: the list of items to pack (folders as folders, with
// their total size counted in the background), the new archive's name and
// place, format, level and password, all up front, and the compressions
// started from it.
import { dialogOpen, errText, invoke, pathExists, writeFormats } from './bridge-client.js';
import { beginTask, showToast, taskStartFailed, taskStarting } from './progress.js';
import { resetToEmpty, showView, state } from './state.js';
import { num, t } from './texts.js';
import { $, baseName, count, el, formatSize, iconBox, joinPath, lastSepIndex, parentDir } from './util.js';

// Format value -> the file name's extension and what it can do. Filled from
// the core's format table (renderFormatButtons); these are the writers the
// page knew before it asked.
export const WRITE_FORMATS = {
  zip: { ext: 'zip', label: 'ZIP', password: true, encryptNames: false },
  '7z': { ext: '7z', label: '7Z', password: true, encryptNames: true },
  'tar.gz': { ext: 'tar.gz', label: 'TAR.GZ', password: false, encryptNames: false },
  'tar.xz': { ext: 'tar.xz', label: 'TAR.XZ', password: false, encryptNames: false },
  'tar.zst': { ext: 'tar.zst', label: 'TAR.ZST', password: false, encryptNames: false },
};

// The new archive's name (without extension) and folder as the user set
// them; null follows the items (the first item's folder, a name from the
// items).
const dest = { name: null, place: null };

// The format buttons, one per writable format of the core's table.
export function renderFormatButtons() {
  const list = writeFormats();
  if (list.length === 0) return;
  for (const key of Object.keys(WRITE_FORMATS)) delete WRITE_FORMATS[key];
  const fragment = document.createDocumentFragment();
  for (const w of list) {
    WRITE_FORMATS[w.format] = {
      ext: w.extension,
      label: w.extension.toUpperCase(),
      password: w.password,
      encryptNames: w.encryptNames,
    };
    const button = el('button', '', w.extension.toUpperCase());
    button.type = 'button';
    button.id = `fmt-${w.format.replace(/[^a-z0-9]/gi, '')}`;
    button.dataset.format = w.format;
    button.addEventListener('click', () => {
      state.format = w.format;
      markOptions();
    });
    fragment.append(button);
  }
  $('fmt-segment').replaceChildren(fragment);
  if (!WRITE_FORMATS[state.format]) state.format = list[0].format;
  markOptions();
}

export function addToCompress(paths) {
  if (state.compress.length === 0) {
    dest.name = null;
    dest.place = null;
  }
  const added = [];
  for (const path of paths) {
    if (typeof path !== 'string' || path === '') continue;
    if (state.compress.some((item) => item.path === path)) continue;
    const item = { path, name: baseName(path), isDir: false, size: null, known: false };
    state.compress.push(item);
    added.push(item);
  }
  state.archive = null;
  renderCompressList();
  showView('compress');
  for (const item of added) measure(item);
}

// Asks the core what an item is (a folder and its total size, or a file and
// its size), in the background. Without an answer the item stays a plain
// row without a size.
function measure(item) {
  invoke('path_info', { path: item.path })
    .then((info) => {
      if (!info || typeof info !== 'object') return;
      item.isDir = info.isDir === true || info.is_dir === true;
      item.size = typeof info.size === 'number' ? info.size : null;
      item.known = true;
      if (state.compress.includes(item)) renderCompressList();
    })
    .catch(() => {});
}

export function renderCompressList() {
  $('comp-count').textContent = t('compress.count', { n: num(state.compress.length), count: state.compress.length });
  renderDest();
  const total = state.compress.reduce((sum, item) => sum + count(item.size), 0);
  const counting = state.compress.some((item) => !item.known);
  $('comp-size').textContent = total > 0 ? t('compress.total', { size: formatSize(total), counting }) : '';
  const fragment = document.createDocumentFragment();
  for (const item of state.compress) {
    const row = el('div', 'entry-row');
    row.setAttribute('aria-label', item.isDir ? t('entry.folder', { name: item.name }) : item.name);
    const nameNode = el('span', 'entry-name', item.name);
    nameNode.title = item.path;
    const size = el('span', 'entry-size', item.size === null ? '' : formatSize(item.size));
    const remove = el('button', 'row-remove', '✕');
    remove.type = 'button';
    remove.title = t('compress.remove');
    remove.setAttribute('aria-label', t('compress.removeItem', { name: item.name }));
    remove.addEventListener('click', () => removeFromCompress(item.path));
    row.append(iconBox(item.name, item.isDir), nameNode, size, remove);
    fragment.append(row);
  }
  $('comp-list').replaceChildren(fragment);
}

function removeFromCompress(path) {
  state.compress = state.compress.filter((item) => item.path !== path);
  if (state.compress.length === 0) resetToEmpty();
  else renderCompressList();
}

export function defaultArchiveName(paths) {
  if (paths.length === 1) {
    const base = baseName(paths[0]);
    const dot = base.lastIndexOf('.');
    const stem = dot >= 0 && dot < base.length - 1 ? base.slice(0, dot) : base;
    return stem || base || t('compress.defaultName');
  }
  const folder = baseName(parentDir(paths[0]));
  if (folder === '' || folder === '.' || /^[A-Za-z]:$/.test(folder)) return t('compress.defaultName');
  return folder;
}

// The extension a numbered variant keeps whole: ".tar.gz", not ".gz".
function splitExtension(path) {
  const base = path.slice(lastSepIndex(path) + 1);
  const m = /(\.tar\.[a-z0-9]+|\.[^.]+)$/i.exec(base);
  if (!m || m.index === 0) return [path, ''];
  return [path.slice(0, path.length - m[0].length), m[0]];
}

export async function uniqueDestPath(path) {
  if (!(await pathExists(path))) return path;
  const [stem, ext] = splitExtension(path);
  for (let d = 2; d <= 999; d++) {
    const candidate = `${stem} (${d})${ext}`;
    if (!(await pathExists(candidate))) return candidate;
  }
  return `${stem} (${Date.now()})${ext}`;
}

export function proposedArchivePath(paths, ext) {
  return joinPath(parentDir(paths[0]), `${defaultArchiveName(paths)}.${ext}`);
}

// The name and place fields, from the user's choice or the items.
function renderDest() {
  const paths = state.compress.map((item) => item.path);
  const input = $('comp-name');
  if (dest.name === null && document.activeElement !== input) input.value = paths.length > 0 ? defaultArchiveName(paths) : '';
  const place = destPlace();
  $('comp-place-text').textContent = baseName(place) || place;
  $('comp-place').title = place === '' ? t('compress.pickPlace') : t('compress.placeTitle', { place });
  const fmt = WRITE_FORMATS[state.format] || WRITE_FORMATS.zip;
  $('comp-ext').textContent = fmt ? `.${fmt.ext}` : '';
}

function destPlace() {
  if (dest.place !== null) return dest.place;
  return state.compress.length > 0 ? parentDir(state.compress[0].path) : '';
}

// The name typed, without an archive extension the user may have added
// ("报告.zip" for ZIP is "报告"): the extension always follows the format.
function typedName() {
  let name = $('comp-name').value.trim();
  const lower = name.toLowerCase();
  const exts = Object.values(WRITE_FORMATS)
    .map((f) => `.${f.ext}`)
    .concat(['.tgz', '.tbz2', '.txz', '.tzst', '.gz', '.xz', '.zst', '.bz2'])
    .sort((a, b) => b.length - a.length);
  for (const ext of exts) {
    if (lower.endsWith(ext) && name.length > ext.length) {
      name = name.slice(0, name.length - ext.length);
      break;
    }
  }
  return name;
}

export function markOptions() {
  for (const button of document.querySelectorAll('#fmt-segment [data-format]')) {
    button.classList.toggle('active', button.dataset.format === state.format);
    button.setAttribute('aria-pressed', button.dataset.format === state.format ? 'true' : 'false');
  }
  for (const level of ['fast', 'normal', 'max']) {
    $(`lvl-${level}`).classList.toggle('active', state.level === level);
    $(`lvl-${level}`).setAttribute('aria-pressed', state.level === level ? 'true' : 'false');
  }
  const fmt = WRITE_FORMATS[state.format] || WRITE_FORMATS.zip;
  const canEncrypt = fmt.password;
  for (const id of ['comp-password', 'comp-password2', 'comp-password-show']) $(id).disabled = !canEncrypt;
  $('comp-names-row').hidden = !(fmt && fmt.encryptNames);
  if ($('comp-ext')) $('comp-ext').textContent = `.${fmt.ext}`;
  $('comp-password-note').textContent = canEncrypt
    ? t('compress.encrypted', { label: fmt.label, zip: state.format === 'zip' })
    : t('compress.noEncryption', { label: fmt.label });
}

function showPassword(shown) {
  $('comp-password').type = shown ? 'text' : 'password';
  $('comp-password2').type = shown ? 'text' : 'password';
  const toggle = $('comp-password-show');
  toggle.textContent = t(shown ? 'password.hide' : 'password.show');
  toggle.setAttribute('aria-pressed', shown ? 'true' : 'false');
  toggle.setAttribute('aria-label', t(shown ? 'password.hideLabel' : 'password.showLabel'));
}

function clearPassword() {
  $('comp-password').value = '';
  $('comp-password2').value = '';
  $('comp-encrypt-names').checked = false;
  showPassword(false);
}

export async function startCompress(sources, dest, format, level, password = null, encryptNames = false) {
  const args = { sources, dest, format, level };
  if (password && format === '7z') args.encryptNames = encryptNames === true;
  taskStarting();
  let taskId;
  try {
    taskId = await invoke('compress_files', { args, password: password || null });
  } catch (e) {
    taskStartFailed();
    showToast(t('compress.cannotStart', { error: errText(e) }), 'error');
    return false;
  }
  beginTask(taskId, { kind: 'compress', dest });
  return true;
}

async function onCompress() {
  if (state.compress.length === 0) return;
  const fmt = WRITE_FORMATS[state.format] || WRITE_FORMATS.zip;
  let password = null;
  if (fmt.password) {
    const first = $('comp-password').value;
    const second = $('comp-password2').value;
    if (first !== '' || second !== '') {
      if (first !== second) {
        showToast(t('compress.mismatch'), 'error');
        $('comp-password2').focus();
        return;
      }
      password = first;
    }
  }
  const format = state.format;
  const paths = state.compress.map((item) => item.path);
  const name = typedName() || defaultArchiveName(paths);
  if (/[/\\]/.test(name) || name === '.' || name === '..') {
    showToast(t('compress.badName', { name }), 'error');
    $('comp-name').focus();
    return;
  }
  const place = destPlace();
  // A name already taken keeps the user's file: the new archive gets the
  // next free "name (2)" and the toast names it.
  const target = await uniqueDestPath(joinPath(place, `${name}.${fmt.ext}`));
  const encryptNames = $('comp-encrypt-names').checked;
  if (await startCompress(paths, target, format, state.level, password, encryptNames)) clearPassword();
}

async function pickPlace() {
  const picked = await dialogOpen({ title: t('compress.pickPlace'), directory: true, defaultPath: destPlace() || undefined });
  const place = Array.isArray(picked) ? picked[0] : picked;
  if (typeof place !== 'string' || place === '') return;
  dest.place = place;
  renderDest();
}

// The file chooser picks either files or folders: one button each.
export async function onPickFiles() {
  await pickSources({ title: t('compress.pickFiles'), multiple: true });
}

export async function onPickFolders() {
  await pickSources({ title: t('compress.pickFolders'), multiple: true, directory: true });
}

async function pickSources(options) {
  let picked = await dialogOpen(options);
  if (typeof picked === 'string') picked = [picked];
  if (!Array.isArray(picked)) return;
  const paths = picked.filter((p) => typeof p === 'string' && p !== '');
  if (paths.length > 0) addToCompress(paths);
}

export async function quickCompress(paths, format) {
  state.compress = [];
  addToCompress(paths);
  state.format = format;
  markOptions();
  const fmt = WRITE_FORMATS[format];
  const target = await uniqueDestPath(proposedArchivePath(paths, fmt ? fmt.ext : format));
  await startCompress(paths, target, format, 'normal');
}

export function setupCompress(on) {
  on('compress-btn', onCompress);
  on('comp-place', pickPlace);
  on('comp-add-files', onPickFiles);
  on('comp-add-folders', onPickFolders);
  $('comp-name').addEventListener('input', () => {
    dest.name = $('comp-name').value;
  });
  $('comp-name').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      onCompress();
    }
  });
  for (const button of document.querySelectorAll('#fmt-segment [data-format]')) {
    button.addEventListener('click', () => {
      state.format = button.dataset.format;
      markOptions();
    });
  }
  for (const level of ['fast', 'normal', 'max']) {
    on(`lvl-${level}`, () => {
      state.level = level;
      markOptions();
    });
  }
  on('comp-password-show', () => showPassword($('comp-password').type === 'password'));
}
