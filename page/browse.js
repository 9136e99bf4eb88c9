// The browse view: the open archive as folders (or one flat list), sorted
// columns, search, a keyboard-driven selection, opening one entry, and the
// extractions started from it. The list is virtual: only the rows in sight
// are in the document, so an archive of any size draws at once.
import { archiveExtensions, dialogOpen, errText, invoke, invokeRaw, isPasswordFailure } from './bridge-client.js';
import { askPassword, isModalOpen } from './dialogs.js';
import { beginTask, showToast, taskStartFailed, taskStarting } from './progress.js';
import { showView, state } from './state.js';
import { $, baseName, collator, el, formatDate, formatSize, iconBox, parentDir } from './util.js';

const ROW_HEIGHT = 32;
const OVERSCAN = 8;
// Above this many rows names are ordered by code point: the zh-CN collation
// costs about a microsecond a comparison, far too slow for a million.
const COLLATE_LIMIT = 50000;

const view = {
  root: null, // folder tree of the open archive
  entries: [], // every listed entry, in listing order (flat view)
  all: null, // every node including implied folders (search), built lazily
  dir: null, // folder shown in folder view
  flat: false,
  query: '',
  sort: { key: 'name', desc: false },
  rows: [], // nodes shown, in order
  selection: new Set(), // nodes
  anchor: -1,
  cursor: -1,
  encrypted: false,
};

// Archives with an extraction running or starting (by path): a second one
// into the same place is refused until it ends.
const busy = new Set();

export const extractQueue = { items: [], busy: false };

// ---- model ----
function newDir(key, name, parent) {
  return {
    key,
    name,
    entryName: `${key}/`,
    isDir: true,
    implied: true,
    parent,
    children: [],
    size: null,
    packed: null,
    modified: null,
    kind: 'dir',
    target: null,
    encrypted: false,
  };
}

function buildModel(entries) {
  const root = newDir('', '', null);
  const dirs = new Map([['', root]]);
  const listed = [];
  const dirFor = (key) => {
    let d = dirs.get(key);
    if (d) return d;
    const i = key.lastIndexOf('/');
    const parent = dirFor(i < 0 ? '' : key.slice(0, i));
    d = newDir(key, key.slice(i + 1), parent);
    dirs.set(key, d);
    parent.children.push(d);
    return d;
  };
  // Entries of one folder usually come together: the last parent is kept
  // to spare a lookup per entry.
  let lastParentKey = '';
  let lastParent = root;
  let encrypted = false;
  for (let k = 0; k < entries.length; k++) {
    const entry = entries[k];
    if (!entry || typeof entry !== 'object') continue;
    const name = typeof entry.name === 'string' ? entry.name : String(entry.name ?? '');
    const isDir = entry.is_dir === true || entry.kind === 'dir';
    let key = name;
    while (key.length > 0 && key.charCodeAt(key.length - 1) === 47) key = key.slice(0, -1);
    if (key === '') continue;
    const flags = entry.encrypted === true;
    if (flags) encrypted = true;
    if (isDir) {
      const d = dirFor(key);
      d.implied = false;
      d.entryName = name;
      d.modified = entry.modified ?? null;
      listed.push(d);
      continue;
    }
    const i = key.lastIndexOf('/');
    const parentKey = i < 0 ? '' : key.slice(0, i);
    if (parentKey !== lastParentKey) {
      lastParent = dirFor(parentKey);
      lastParentKey = parentKey;
    }
    const node = {
      key,
      name: i < 0 ? key : key.slice(i + 1),
      entryName: name,
      isDir: false,
      implied: false,
      parent: lastParent,
      children: null,
      size: typeof entry.size === 'number' ? entry.size : null,
      packed: typeof entry.compressed_size === 'number' ? entry.compressed_size : null,
      modified: entry.modified ?? null,
      kind: typeof entry.kind === 'string' ? entry.kind : 'file',
      target: typeof entry.target === 'string' && entry.target !== '' ? entry.target : null,
      encrypted: flags,
    };
    lastParent.children.push(node);
    listed.push(node);
  }
  return { root, listed, dirs, encrypted };
}

function allNodes() {
  if (!view.all) {
    const out = [];
    const walk = (d) => {
      for (const c of d.children) {
        out.push(c);
        if (c.isDir) walk(c);
      }
    };
    walk(view.root);
    view.all = out;
  }
  return view.all;
}

const showsPaths = () => view.flat || view.query !== '';
const label = (node) => (showsPaths() ? node.key : node.name);

function timeValue(m) {
  if (typeof m === 'number') return m;
  if (typeof m === 'string') {
    const t = Date.parse(m);
    return Number.isFinite(t) ? t : -Infinity;
  }
  return -Infinity;
}

function sortRows(rows) {
  const { key, desc } = view.sort;
  const byCodePoint = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
  const cmpText = rows.length > COLLATE_LIMIT ? byCodePoint : collator.compare;
  const paths = showsPaths();
  const byName = (a, b) => cmpText(paths ? a.key : a.name, paths ? b.key : b.name);
  let cmp = byName;
  if (key === 'size' || key === 'packed') {
    cmp = (a, b) => (a[key] ?? -1) - (b[key] ?? -1) || byName(a, b);
  } else if (key === 'modified') {
    cmp = (a, b) => {
      const d = timeValue(a.modified) - timeValue(b.modified);
      return (Number.isNaN(d) ? 0 : d) || byName(a, b);
    };
  }
  const sign = desc ? -1 : 1;
  // Folders stay first whichever way the column sorts.
  rows.sort((a, b) => (a.isDir !== b.isDir ? (a.isDir ? -1 : 1) : sign * cmp(a, b)));
  return rows;
}

function computeRows() {
  let rows;
  if (view.query !== '') {
    const q = view.query.toLowerCase();
    // The flat view shows paths and matches them; the folder view matches
    // names anywhere in the archive.
    rows = view.flat
      ? view.entries.filter((n) => n.key.toLowerCase().includes(q))
      : allNodes().filter((n) => n.name.toLowerCase().includes(q));
  } else if (view.flat) {
    rows = view.entries.slice();
  } else {
    rows = view.dir.children.slice();
  }
  view.rows = sortRows(rows);
}

// ---- drawing ----
function rowFor(node, index) {
  const row = el('div', 'entry-row');
  row.setAttribute('role', 'option');
  row.style.transform = `translateY(${index * ROW_HEIGHT}px)`;
  row.dataset.index = String(index);
  const selected = view.selection.has(node);
  if (selected) row.classList.add('selected');
  if (index === view.cursor) row.classList.add('cursor');
  row.setAttribute('aria-selected', selected ? 'true' : 'false');
  const text = label(node);
  const nameNode = el('span', 'entry-name', text);
  nameNode.title = text;
  const nameCell = el('span', 'entry-namecell');
  nameCell.append(nameNode);
  if (node.target) {
    const target = el('span', 'entry-target', `→ ${node.target}`);
    target.title = node.target;
    nameCell.append(target);
  }
  if (node.encrypted) {
    const lock = el('span', 'entry-lock', '🔒');
    lock.title = '已加密';
    lock.setAttribute('aria-label', '已加密');
    nameCell.append(lock);
  }
  row.setAttribute('aria-label', node.isDir ? `文件夹 ${text}` : text);
  row.append(
    el('span', 'entry-check'),
    iconBox(node.name, node.isDir),
    nameCell,
    el('span', 'entry-size', node.isDir ? '' : formatSize(node.size)),
    el('span', 'entry-packed', node.isDir || node.packed === null ? '' : formatSize(node.packed)),
    el('span', 'entry-date', formatDate(node.modified)),
  );
  return row;
}

let drawPending = false;
function scheduleDraw() {
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(() => {
    drawPending = false;
    draw();
  });
}

// Rows already in the document, by index; kept while they stay in sight so
// a scroll only builds the rows that come in.
let drawn = new Map();

function forgetRows() {
  drawn = new Map();
  $('entry-rows').replaceChildren();
}

function draw() {
  const list = $('entry-list');
  $('entry-spacer').style.height = `${view.rows.length * ROW_HEIGHT}px`;
  const height = list.clientHeight || 600;
  const first = Math.max(0, Math.floor(list.scrollTop / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(view.rows.length, Math.ceil((list.scrollTop + height) / ROW_HEIGHT) + OVERSCAN);
  const layer = $('entry-rows');
  for (const [i, rowNode] of drawn) {
    if (i < first || i >= last) {
      rowNode.remove();
      drawn.delete(i);
    }
  }
  const fragment = document.createDocumentFragment();
  for (let i = first; i < last; i++) {
    if (drawn.has(i)) continue;
    const rowNode = rowFor(view.rows[i], i);
    drawn.set(i, rowNode);
    fragment.append(rowNode);
  }
  layer.append(fragment);
  $('entry-empty').hidden = view.rows.length > 0;
  $('entry-empty').textContent = view.query !== '' ? '没有匹配的条目' : '此文件夹为空';
}

function drawCrumbs() {
  const nav = $('crumbs');
  const parts = [];
  for (let d = view.dir; d; d = d.parent) parts.unshift(d);
  const fragment = document.createDocumentFragment();
  parts.forEach((d, i) => {
    if (i > 0) fragment.append(el('span', 'crumb-sep', '›'));
    const text = d === view.root ? baseName(String(state.archive.path)) : d.name;
    const button = el('button', 'crumb', text);
    button.type = 'button';
    button.title = text;
    if (d === view.dir) button.setAttribute('aria-current', 'location');
    button.addEventListener('click', () => enterDir(d));
    fragment.append(button);
  });
  nav.replaceChildren(fragment);
  nav.hidden = view.flat;
  $('flat-toggle').setAttribute('aria-pressed', view.flat ? 'true' : 'false');
  $('flat-toggle').classList.toggle('active', view.flat);
  $('flat-toggle').textContent = view.flat ? '☰ 平铺' : '🗂 文件夹';
  $('flat-toggle').title = view.flat ? '切换到文件夹视图' : '切换到平铺视图(全部条目与完整路径)';
}

function drawHead() {
  for (const button of document.querySelectorAll('#list-head [data-sort]')) {
    const key = button.dataset.sort;
    const on = view.sort.key === key;
    button.classList.toggle('sorted', on);
    button.dataset.dir = on ? (view.sort.desc ? 'desc' : 'asc') : '';
    button.parentElement.setAttribute('aria-sort', on ? (view.sort.desc ? 'descending' : 'ascending') : 'none');
  }
}

function refresh({ keepScroll = false } = {}) {
  computeRows();
  forgetRows();
  view.selection.clear();
  view.anchor = -1;
  view.cursor = view.rows.length > 0 ? 0 : -1;
  if (!keepScroll) $('entry-list').scrollTop = 0;
  drawCrumbs();
  drawHead();
  draw();
  updateExtractButtons();
}

function enterDir(dir) {
  if (!dir || !dir.isDir) return;
  view.dir = dir;
  view.flat = false;
  if (view.query !== '') {
    view.query = '';
    $('search-input').value = '';
  }
  refresh();
  $('entry-list').focus();
}

function goUp() {
  if (showsPaths() || !view.dir || !view.dir.parent) return;
  const from = view.dir;
  enterDir(view.dir.parent);
  const i = view.rows.indexOf(from);
  if (i >= 0) moveCursor(i, { select: true });
}

// ---- opening the archive ----
function renderArchive() {
  const a = state.archive;
  $('fmt-badge').textContent = String(a.format ?? '');
  const title = $('arc-title');
  title.textContent = baseName(String(a.path));
  title.title = String(a.path);
  const note = a.singleTopDir === true ? '单顶层目录 → 智能解压不套娃' : '智能解压将创建同名文件夹';
  $('arc-meta').textContent = `${a.fileCount} 个文件 · 解压后 ${formatSize(a.totalUnpacked)} · ${note}`;
  const model = buildModel(Array.isArray(a.entries) ? a.entries : []);
  view.root = model.root;
  view.entries = model.listed;
  view.all = null;
  view.dir = model.root;
  view.encrypted = model.encrypted;
  view.query = '';
  $('search-input').value = '';
  refresh();
}

// Opens an archive, asking for a password when its names are encrypted.
// A failure leaves the view as it was (the previous archive stays valid)
// and names the file.
export async function openArchive(path) {
  const hint = $('drop-hint');
  hint.classList.add('busy');
  try {
    let password = null;
    for (;;) {
      let info;
      try {
        info = await invokeRaw('open_archive', password === null ? { path } : { path, password });
        if (!info || typeof info !== 'object') throw '无效的应答';
      } catch (e) {
        if (isPasswordFailure(e)) {
          const answer = await askPassword({ file: baseName(path), wrong: password !== null });
          if (answer === null) {
            showToast(`未打开 ${baseName(path)}:需要密码`, 'neutral');
            return false;
          }
          password = answer;
          continue;
        }
        showToast(`打开失败:${baseName(path)}:${errText(e)}`, 'error');
        return false;
      }
      state.archive = { ...info, password };
      state.compress = [];
      renderArchive();
      showView('browse');
      return true;
    }
  } finally {
    hint.classList.remove('busy');
  }
}

// ---- selection ----
export function updateExtractButtons() {
  const n = view.selection.size;
  const smart = $('smart-extract-btn');
  const to = $('extract-to-btn');
  if (n > 0) {
    smart.textContent = `⚡ 解压所选 · ${n} 项`;
    to.textContent = '所选解压到…';
    $('clear-selection-btn').hidden = false;
  } else {
    smart.textContent = '⚡ 智能解压';
    to.textContent = '解压到…';
    $('clear-selection-btn').hidden = true;
  }
  const running = state.archive !== null && busy.has(state.archive.path);
  smart.disabled = running;
  to.disabled = running;
  smart.title = running ? '正在解压此压缩包' : '';
  const shown = view.rows.length;
  $('list-status').textContent = n > 0 ? `已选 ${n} 项 / 共 ${shown} 项` : `共 ${shown} 项`;
}

function redrawSelection() {
  for (const row of $('entry-rows').children) {
    const i = Number(row.dataset.index);
    const selected = view.selection.has(view.rows[i]);
    row.classList.toggle('selected', selected);
    row.classList.toggle('cursor', i === view.cursor);
    row.setAttribute('aria-selected', selected ? 'true' : 'false');
  }
  updateExtractButtons();
}

export function clearSelection() {
  view.selection.clear();
  view.anchor = -1;
  redrawSelection();
}

function selectRange(from, to, add) {
  if (!add) view.selection.clear();
  const [a, b] = from <= to ? [from, to] : [to, from];
  for (let i = Math.max(0, a); i <= b && i < view.rows.length; i++) view.selection.add(view.rows[i]);
}

function toggle(i) {
  const node = view.rows[i];
  if (!node) return;
  if (view.selection.has(node)) view.selection.delete(node);
  else view.selection.add(node);
  view.anchor = i;
}

function scrollIntoView(i) {
  const list = $('entry-list');
  const top = i * ROW_HEIGHT;
  if (top < list.scrollTop) list.scrollTop = top;
  else if (top + ROW_HEIGHT > list.scrollTop + list.clientHeight) list.scrollTop = top + ROW_HEIGHT - list.clientHeight;
}

function moveCursor(i, { select = false, extend = false } = {}) {
  if (view.rows.length === 0) return;
  const to = Math.max(0, Math.min(view.rows.length - 1, i));
  view.cursor = to;
  if (extend) {
    if (view.anchor < 0) view.anchor = to;
    selectRange(view.anchor, to, false);
  } else if (select) {
    view.selection.clear();
    view.selection.add(view.rows[to]);
    view.anchor = to;
  }
  scrollIntoView(to);
  draw();
  redrawSelection();
}

function selectAll() {
  for (const node of view.rows) view.selection.add(node);
  redrawSelection();
}

// The names the extraction takes: null for everything; a folder stands for
// itself and all it holds.
function selectionNames() {
  if (view.selection.size === 0) return null;
  if (!showsPaths() && view.dir === view.root && view.selection.size === view.rows.length) return null;
  if (view.flat && view.query === '' && view.selection.size === view.rows.length) return null;
  // In the order shown.
  return view.rows.filter((n) => view.selection.has(n)).map((n) => n.entryName);
}

function rowIndexOf(target) {
  const row = target instanceof Element ? target.closest('.entry-row') : null;
  return row ? Number(row.dataset.index) : -1;
}

function onRowClick(ev) {
  const i = rowIndexOf(ev.target);
  if (i < 0) return;
  if (ev.shiftKey) {
    if (view.anchor < 0) view.anchor = i;
    selectRange(view.anchor, i, ev.ctrlKey || ev.metaKey);
  } else if (ev.ctrlKey || ev.metaKey) {
    toggle(i);
  } else {
    view.selection.clear();
    view.selection.add(view.rows[i]);
    view.anchor = i;
  }
  view.cursor = i;
  redrawSelection();
}

function onRowDblClick(ev) {
  const i = rowIndexOf(ev.target);
  if (i >= 0) activate(view.rows[i]).catch((e) => showToast(errText(e), 'error'));
}

function activate(node) {
  if (!node) return Promise.resolve();
  if (node.isDir) {
    enterDir(node);
    return Promise.resolve();
  }
  return openEntry(node);
}

function onListKey(ev) {
  const ctrl = ev.ctrlKey || ev.metaKey;
  const page = Math.max(1, Math.floor($('entry-list').clientHeight / ROW_HEIGHT) - 1);
  const move = (to) => {
    ev.preventDefault();
    if (ev.shiftKey) moveCursor(to, { extend: true });
    else moveCursor(to, { select: !ctrl });
  };
  switch (ev.key) {
    case 'ArrowDown':
      move(view.cursor + 1);
      break;
    case 'ArrowUp':
      if (ev.altKey) {
        ev.preventDefault();
        goUp();
      } else {
        move(view.cursor - 1);
      }
      break;
    case 'PageDown':
      move(view.cursor + page);
      break;
    case 'PageUp':
      move(view.cursor - page);
      break;
    case 'Home':
      move(0);
      break;
    case 'End':
      move(view.rows.length - 1);
      break;
    case ' ':
      ev.preventDefault();
      if (view.cursor >= 0) toggle(view.cursor);
      redrawSelection();
      break;
    case 'Enter':
      ev.preventDefault();
      activate(view.rows[view.cursor]).catch((e) => showToast(errText(e), 'error'));
      break;
    case 'Backspace':
      ev.preventDefault();
      goUp();
      break;
    case 'a':
    case 'A':
      if (ctrl) {
        ev.preventDefault();
        selectAll();
      }
      break;
    case 'Escape':
      if (view.selection.size > 0) {
        ev.preventDefault();
        clearSelection();
      }
      break;
    default:
      break;
  }
}

// ---- opening one entry ----
async function openEntry(node) {
  const a = state.archive;
  if (!a) return;
  let password = a.password || null;
  let wrong = false;
  if (password === null && (node.encrypted || view.encrypted)) {
    password = await askPassword({ file: node.name });
    if (password === null) return;
  }
  for (;;) {
    try {
      showToast(`正在打开 ${node.name}…`);
      await invokeRaw('open_entry', { path: a.path, entry: node.entryName, password });
      if (password !== null && state.archive === a) a.password = password;
      showToast(`已打开 ${node.name}`);
      return;
    } catch (e) {
      if (!isPasswordFailure(e)) {
        showToast(`打开 ${node.name} 失败:${errText(e)}`, 'error');
        return;
      }
      wrong = password !== null;
      password = await askPassword({ file: node.name, wrong });
      if (password === null) return;
    }
  }
}

// ---- extraction ----
// Starts extracting `archivePath` into `dest`. Refused while an extraction of
// the same archive runs or starts.
export async function startExtract(archivePath, dest, selection, password = null, fromQueue = false) {
  if (busy.has(archivePath)) return false;
  busy.add(archivePath);
  updateExtractButtons();
  taskStarting();
  let taskId;
  try {
    taskId = await invoke('extract_archive', {
      path: archivePath,
      dest,
      password: password || null,
      selection: selection || null,
      onConflict: 'ask',
    });
  } catch (e) {
    taskStartFailed();
    busy.delete(archivePath);
    updateExtractButtons();
    showToast(`无法开始解压:${errText(e)}`, 'error');
    return false;
  }
  beginTask(taskId, {
    kind: 'extract',
    archivePath,
    dest,
    selection,
    password: password || null,
    fromQueue,
    onPasswordNeeded: retryWithPassword,
    onEnd: (payload, retried) => {
      if (retried) return;
      busy.delete(archivePath);
      updateExtractButtons();
      extractQueue.busy = false;
      if (extractQueue.items.length > 0) pumpExtractQueue().catch(() => {});
    },
  });
  return true;
}

async function retryWithPassword(info) {
  const answer = await askPassword({ file: baseName(info.archivePath), wrong: info.password !== null });
  if (answer === null) return false;
  if (state.archive && state.archive.path === info.archivePath) state.archive.password = answer;
  busy.delete(info.archivePath);
  return startExtract(info.archivePath, info.dest, info.selection, answer, info.fromQueue);
}

export async function pumpExtractQueue() {
  while (!extractQueue.busy) {
    const item = extractQueue.items.shift();
    if (!item) return;
    extractQueue.busy = true;
    if (!(await openArchive(item.path))) {
      extractQueue.busy = false;
      continue;
    }
    const a = state.archive;
    const dest = item.here ? parentDir(item.path) : a.suggestedDir;
    if (!(await startExtract(a.path, dest, null, a.password, true))) {
      extractQueue.busy = false;
      continue;
    }
    return;
  }
}

async function onSmartExtract() {
  const a = state.archive;
  if (!a || busy.has(a.path)) return;
  await startExtract(a.path, a.suggestedDir, selectionNames(), a.password);
}

async function onExtractTo() {
  const a = state.archive;
  if (!a || busy.has(a.path)) return;
  let picked = await dialogOpen({ title: '选择解压位置', directory: true, multiple: false });
  if (Array.isArray(picked)) picked = picked[0];
  if (typeof picked !== 'string' || picked === '') return;
  if (state.archive !== a) return;
  await startExtract(a.path, picked, selectionNames(), a.password);
}

export async function onPickArchive() {
  let picked = await dialogOpen({
    title: '打开压缩包',
    multiple: false,
    filters: [{ name: '压缩包', extensions: archiveExtensions().slice() }],
  });
  if (Array.isArray(picked)) picked = picked[0];
  if (typeof picked === 'string' && picked !== '') await openArchive(picked);
}

// ---- wiring ----
let searchTimer = null;

export function setupBrowse(on) {
  const list = $('entry-list');
  list.addEventListener('scroll', scheduleDraw, { passive: true });
  list.addEventListener('click', onRowClick);
  list.addEventListener('dblclick', onRowDblClick);
  list.addEventListener('keydown', onListKey);
  // A drag or shift-click on the rows never selects page text.
  list.addEventListener('mousedown', (ev) => {
    if (ev.shiftKey || ev.detail > 1) ev.preventDefault();
  });
  new ResizeObserver(scheduleDraw).observe(list);
  on('smart-extract-btn', onSmartExtract);
  on('extract-to-btn', onExtractTo);
  on('clear-selection-btn', clearSelection);
  on('flat-toggle', () => {
    view.flat = !view.flat;
    refresh();
  });
  for (const button of document.querySelectorAll('#list-head [data-sort]')) {
    button.addEventListener('click', () => {
      const key = button.dataset.sort;
      view.sort = { key, desc: view.sort.key === key ? !view.sort.desc : false };
      refresh();
    });
  }
  const search = $('search-input');
  search.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      view.query = search.value.trim();
      if (view.root) refresh();
    }, 60);
  });
  search.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape') {
      ev.preventDefault();
      if (search.value !== '') {
        search.value = '';
        clearTimeout(searchTimer);
        view.query = '';
        refresh();
      } else {
        list.focus();
      }
    } else if (ev.key === 'ArrowDown' || ev.key === 'Enter') {
      ev.preventDefault();
      list.focus();
      if (view.rows.length > 0) moveCursor(0, { select: true });
    }
  });
  document.addEventListener('keydown', (ev) => {
    if (state.view !== 'browse' || isModalOpen()) return;
    if ((ev.ctrlKey || ev.metaKey) && (ev.key === 'f' || ev.key === 'F')) {
      ev.preventDefault();
      search.focus();
      search.select();
    } else if (ev.key === 'Escape' && document.activeElement !== search && view.selection.size > 0) {
      clearSelection();
    }
  });
}

// For tests and the benchmark: how many rows there are, and how many are drawn.
export function browseStats() {
  return { rows: view.rows.length, drawn: $('entry-rows').children.length, dir: view.dir ? view.dir.key : null };
}
