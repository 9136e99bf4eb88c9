// The browse view: the open archive as folders (or one flat list), sorted
// columns, search, a keyboard-driven selection, opening one entry, and the
// extractions started from it. The list is virtual: only the rows in sight
// are in the document, so an archive of any size draws at once.
import {
  archiveExtensions,
  dialogOpen,
  errText,
  invoke,
  invokeRaw,
  isCancelled,
  isPasswordFailure,
  listen,
} from './bridge-client.js';
import { askPassword, isModalOpen } from './dialogs.js';
import { beginTask, showToast, taskStartFailed, taskStarting } from './progress.js';
import { showView, state } from './state.js';
import { num, t } from './texts.js';
import { $, baseName, collator, count, el, formatDate, formatSize, iconBox, parentDir } from './util.js';

const ROW_HEIGHT = 32;
const OVERSCAN = 8;
// Above this many rows names are ordered by code point: the zh-CN collation
// costs about a microsecond a comparison, far too slow for a million.
const COLLATE_LIMIT = 50000;
// Time for reading the listing before the first screen, and per later slice.
const FIRST_SLICE_MS = 250;
const SLICE_MS = 40;
const REDRAW_MS = 400;

const view = {
  root: null, // folder tree of the open archive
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
  model: null, // the listing being read (model.done once all of it is)
  generation: 0, // bumped by every archive opened
};

// Archives with an extraction running or starting (by path): a second one
// into the same place is refused until it ends.
const busy = new Set();

export const extractQueue = { items: [], busy: false };

// ---- model ----
// A listing of a million entries must not cost a million more objects: a
// file's node is the entry object of the listing itself, untouched. Folders
// get nodes of their own (there are few), including those that exist only
// as parents of entries.
class Dir {
  constructor(key, name, parent) {
    this.key = key; // path without the trailing slash ('' for the root)
    this.name = name;
    this.entryName = `${key}/`;
    this.parent = parent;
    this.children = [];
    this.implied = true;
    this.modified = null;
    this.encrypted = false;
  }
}

// The full path shown in the flat view and in search results.
const keyOf = (n) => (n instanceof Dir ? n.key : n.name);
// The last part of the path.
const nameOf = (n) => (n instanceof Dir ? n.name : n.name.slice(n.name.lastIndexOf('/') + 1));
// The name extraction takes.
const entryNameOf = (n) => (n instanceof Dir ? n.entryName : n.name);
const sizeOf = (n) => (n instanceof Dir || typeof n.size !== 'number' ? null : n.size);
const packedOf = (n) => (n instanceof Dir || typeof n.compressed_size !== 'number' ? null : n.compressed_size);
const targetOf = (n) => (n instanceof Dir || typeof n.target !== 'string' || n.target === '' ? null : n.target);

// Reads a listing into a folder tree, a slice at a time: `add(deadline)`
// takes entries until the time is up and answers whether any are left.
// A listing still arriving grows `listed` (append) and is `complete` once
// its last entry is there; `total` is null while its size is not known.
function modelBuilder(entries, complete = true) {
  const root = new Dir('', '', null);
  const dirs = new Map([['', root]]);
  // `listed` is the listing's own array: a folder's entry is replaced by
  // its node, an entry that cannot be read by null (`holes` counts them).
  const model = {
    root,
    listed: entries,
    holes: 0,
    encrypted: false,
    done: false,
    read: 0,
    total: complete ? entries.length : null,
    complete,
  };
  const dirFor = (key) => {
    let d = dirs.get(key);
    if (d) return d;
    const i = key.lastIndexOf('/');
    const parent = dirFor(i < 0 ? '' : key.slice(0, i));
    d = new Dir(key, key.slice(i + 1), parent);
    dirs.set(key, d);
    parent.children.push(d);
    return d;
  };
  // Entries of one folder usually come together: the last folder is kept
  // to spare a lookup (and the text of its path) per entry.
  let lastParentKey = '';
  let lastParent = root;
  const hole = (k) => {
    entries[k] = null;
    model.holes += 1;
  };
  const take = (entry, k) => {
    if (!entry || typeof entry !== 'object' || typeof entry.name !== 'string' || entry.name === '') {
      hole(k);
      return;
    }
    const name = entry.name;
    const last = name.length - 1;
    if (entry.encrypted === true) model.encrypted = true;
    if (entry.is_dir === true || entry.kind === 'dir' || name.charCodeAt(last) === 47) {
      let key = name;
      while (key.length > 0 && key.charCodeAt(key.length - 1) === 47) key = key.slice(0, -1);
      if (key === '') {
        hole(k);
        return;
      }
      const d = dirFor(key);
      d.implied = false;
      d.entryName = name;
      d.modified = entry.modified ?? null;
      d.encrypted = entry.encrypted === true;
      entries[k] = d;
      return;
    }
    const i = name.lastIndexOf('/');
    let parent;
    if (i < 0) {
      parent = root;
    } else if (i === lastParentKey.length && name.startsWith(lastParentKey)) {
      parent = lastParent;
    } else {
      lastParentKey = name.slice(0, i);
      lastParent = dirFor(lastParentKey);
      parent = lastParent;
    }
    parent.children.push(entry);
  };
  model.add = (deadline) => {
    const n = entries.length;
    while (model.read < n) {
      const end = Math.min(n, model.read + 2048);
      for (let k = model.read; k < end; k++) take(entries[k], k);
      model.read = end;
      if (performance.now() > deadline) break;
    }
    model.done = model.complete && model.read >= entries.length;
    return !model.done;
  };
  return model;
}

// ---- the compact listing ----
// open_archive's column blocks (names joined by "\n", or a list when a
// name holds one; kinds one letter each, upper case when encrypted) turned
// into the entry objects of the full form.
const KINDS = { 102: 'file', 100: 'dir', 108: 'symlink', 104: 'hardlink', 111: 'other' };

function entriesOfBlock(c) {
  const n = c && Number.isInteger(c.count) ? c.count : 0;
  if (n === 0) return [];
  const names = Array.isArray(c.nameList) ? c.nameList : String(c.names ?? '').split('\n');
  const kinds = String(c.kinds ?? '');
  const size = Array.isArray(c.size) ? c.size : [];
  const packed = Array.isArray(c.packed) ? c.packed : [];
  const modified = Array.isArray(c.modified) ? c.modified : [];
  const mode = Array.isArray(c.mode) ? c.mode : [];
  const targets = c.targets && typeof c.targets === 'object' ? c.targets : {};
  const out = new Array(n);
  for (let i = 0; i < n; i++) {
    const code = kinds.charCodeAt(i) || 111;
    // Upper-case letters (encrypted entries) differ from lower case by 32.
    const lower = code | 32;
    const kind = KINDS[lower] || 'other';
    const link = kind === 'symlink' || kind === 'hardlink';
    out[i] = {
      name: names[i],
      is_dir: kind === 'dir',
      size: size[i] ?? null,
      compressed_size: packed[i] ?? null,
      modified: modified[i] ?? null,
      kind,
      target: link ? (targets[i] ?? null) : null,
      mode: mode[i] ?? null,
      encrypted: code !== lower,
    };
  }
  return out;
}

function allNodes() {
  if (!view.all) {
    const out = [];
    const walk = (d) => {
      for (const c of d.children) {
        out.push(c);
        if (c instanceof Dir) walk(c);
      }
    };
    walk(view.root);
    view.all = out;
  }
  return view.all;
}

const showsPaths = () => view.flat || view.query !== '';
const label = (node) => (showsPaths() ? keyOf(node) : nameOf(node));

function timeValue(m) {
  if (typeof m === 'number') return m;
  if (typeof m === 'string') {
    const t = Date.parse(m);
    return Number.isFinite(t) ? t : -Infinity;
  }
  return -Infinity;
}

// Folders first, then files, each part in the column's order. Names are
// ordered first; a column of numbers then sorts stably on values kept in a
// typed array, so ties keep the name order and a million rows cost no
// property lookups in the comparisons.
function sortPart(rows, dirs) {
  const { key, desc } = view.sort;
  const byCodePoint = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
  const cmpText = rows.length > COLLATE_LIMIT ? byCodePoint : collator.compare;
  // Paths order as their names do within one folder (they share the
  // folder's part), so the path serves in every view.
  if (dirs) rows.sort(desc ? (a, b) => cmpText(b.key, a.key) : (a, b) => cmpText(a.key, b.key));
  else rows.sort(desc ? (a, b) => cmpText(b.name, a.name) : (a, b) => cmpText(a.name, b.name));
  if (key === 'name' || rows.length < 2) return rows;
  const value =
    key === 'size'
      ? (n) => sizeOf(n) ?? -1
      : key === 'packed'
        ? (n) => packedOf(n) ?? -1
        : (n) => timeValue(n.modified);
  const values = new Float64Array(rows.length);
  const order = new Uint32Array(rows.length);
  for (let i = 0; i < rows.length; i++) {
    values[i] = value(rows[i]);
    order[i] = i;
  }
  // Equal values (and two unknown times, whose difference is not a number)
  // keep the name order.
  order.sort(desc ? (i, j) => values[j] - values[i] || i - j : (i, j) => values[i] - values[j] || i - j);
  return Array.from(order, (i) => rows[i]);
}

// Sorts in place when the rows are all files (or all folders): a million
// rows are not copied again.
function sortRows(rows) {
  let dirCount = 0;
  for (let i = 0; i < rows.length; i++) if (rows[i] instanceof Dir) dirCount += 1;
  if (dirCount === 0 || dirCount === rows.length) return sortPart(rows, dirCount > 0);
  const dirs = new Array(dirCount);
  const files = new Array(rows.length - dirCount);
  let d = 0;
  let f = 0;
  for (const n of rows) {
    if (n instanceof Dir) dirs[d++] = n;
    else files[f++] = n;
  }
  return sortPart(dirs, true).concat(sortPart(files, false));
}

// The listed entries read so far that `keep` accepts (all of them without
// it), in listing order: the flat view's rows.
function listedNodes(keep) {
  const m = view.model;
  if (!keep) {
    const part = m.read < m.listed.length ? m.listed.slice(0, m.read) : m.listed.slice();
    return m.holes > 0 ? part.filter((n) => n !== null) : part;
  }
  const out = [];
  for (let i = 0; i < m.read; i++) {
    const n = m.listed[i];
    if (n !== null && keep(n)) out.push(n);
  }
  return out;
}

function computeRows() {
  let rows;
  if (view.query !== '') {
    const q = view.query.toLowerCase();
    // The flat view shows paths and matches them; the folder view matches
    // names anywhere in the archive.
    rows = view.flat
      ? listedNodes((n) => keyOf(n).toLowerCase().includes(q))
      : allNodes().filter((n) => {
          // A match in the last part of the path: the last match starts
          // after the last slash.
          const lower = keyOf(n).toLowerCase();
          return lower.lastIndexOf(q) > lower.lastIndexOf('/');
        });
  } else if (view.flat) {
    rows = listedNodes();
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
  const linkTarget = targetOf(node);
  if (linkTarget) {
    const target = el('span', 'entry-target', `→ ${linkTarget}`);
    target.title = linkTarget;
    nameCell.append(target);
  }
  if (node.encrypted === true) {
    const lock = el('span', 'entry-lock', '🔒');
    lock.title = t('entry.encrypted');
    lock.setAttribute('aria-label', t('entry.encrypted'));
    nameCell.append(lock);
  }
  const dir = node instanceof Dir;
  const packed = packedOf(node);
  row.setAttribute('aria-label', dir ? t('entry.folder', { name: text }) : text);
  row.append(
    el('span', 'entry-check'),
    iconBox(nameOf(node), dir),
    nameCell,
    el('span', 'entry-size', dir ? '' : formatSize(sizeOf(node))),
    el('span', 'entry-packed', dir || packed === null ? '' : formatSize(packed)),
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
  // Nothing to show yet while the listing is still arriving is no empty folder.
  const reading = view.model !== null && !view.model.done;
  $('entry-empty').hidden = view.rows.length > 0;
  $('entry-empty').textContent = t(reading ? 'list.reading' : view.query !== '' ? 'list.noMatch' : 'list.emptyFolder');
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
  // A search looks through the whole archive, not the folder shown.
  if (view.query !== '') nav.replaceChildren(el('span', 'crumb-search', t('crumbs.searchAll')));
  else nav.replaceChildren(fragment);
  nav.hidden = view.flat;
  $('flat-toggle').setAttribute('aria-pressed', view.flat ? 'true' : 'false');
  $('flat-toggle').classList.toggle('active', view.flat);
  // The button names what a click does.
  $('flat-toggle').textContent = t(view.flat ? 'flat.showFolders' : 'flat.showFlat');
  $('flat-toggle').title = t(view.flat ? 'flat.showFoldersTitle' : 'flat.showFlatTitle');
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

// Recomputes the rows shown. `keep` keeps the scroll position, the
// selection and the cursor (more of the listing has been read).
function refresh({ keepScroll = false, keep = false } = {}) {
  const cursorNode = keep ? view.rows[view.cursor] : undefined;
  computeRows();
  forgetRows();
  if (keep) {
    view.cursor = cursorNode ? view.rows.indexOf(cursorNode) : view.rows.length > 0 ? 0 : -1;
    view.anchor = -1;
  } else {
    view.selection.clear();
    view.anchor = -1;
    view.cursor = view.rows.length > 0 ? 0 : -1;
    if (!keepScroll) $('entry-list').scrollTop = 0;
  }
  drawCrumbs();
  drawHead();
  draw();
  updateExtractButtons();
}

function enterDir(dir) {
  if (!(dir instanceof Dir)) return;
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
  if (i >= 0) moveCursor(i);
}

// ---- opening the archive ----
// The header: name, format, and the totals once the listing is whole.
function drawArchiveHeader() {
  const a = state.archive;
  $('fmt-badge').textContent = String(a.format ?? '');
  const title = $('arc-title');
  title.textContent = baseName(String(a.path));
  title.title = String(a.path);
  if (a.complete === false) {
    $('arc-meta').textContent = t('list.reading');
    return;
  }
  const meta = (note) =>
    t('meta.summary', {
      files: num(count(a.fileCount)),
      count: count(a.fileCount),
      size: formatSize(a.totalUnpacked),
      note: t(note.key, note),
    });
  if (a.singleTopDir === true) {
    $('arc-meta').textContent = meta({ key: 'meta.singleTop' });
    return;
  }
  $('arc-meta').textContent = meta({ key: 'meta.newFolder' });
  // A folder of that name already there is merged into: say so.
  const dir = typeof a.suggestedDir === 'string' ? a.suggestedDir : '';
  if (dir === '') return;
  invoke('path_info', { path: dir })
    .then((info) => {
      if (state.archive !== a || !info || info.isDir !== true) return;
      $('arc-meta').textContent = meta({ key: 'meta.mergeFolder', name: baseName(dir) });
    })
    .catch(() => {});
}

// Shows the archive from the entries it has: a first slice draws the first
// screen; the rest (and whatever arrives later) is read in the background,
// a slice per task, so the page stays responsive and the rows fill in as
// they are read. The folder shown, the scroll position and the selection
// stay while they do.
function renderArchive(model) {
  drawArchiveHeader();
  const generation = ++view.generation;
  model.add(performance.now() + FIRST_SLICE_MS);
  view.root = model.root;
  view.all = null;
  view.dir = model.root;
  view.encrypted = model.encrypted;
  view.model = model;
  view.query = '';
  $('search-input').value = '';
  let shown = performance.now();
  let running = false;
  let later = null;
  const show = () => {
    clearTimeout(later);
    later = null;
    refresh({ keep: true });
    shown = performance.now();
  };
  const more = () => {
    running = false;
    if (view.generation !== generation) return;
    model.add(performance.now() + SLICE_MS);
    view.encrypted = model.encrypted;
    view.all = null;
    // The rows are recomputed a few times a second while reading, and once
    // at the end; a short view (the first screen) at once.
    const caughtUp = model.read >= model.listed.length;
    if (model.done || performance.now() - shown > REDRAW_MS || view.rows.length < 64) {
      show();
    } else {
      updateExtractButtons();
      if (caughtUp && later === null) later = setTimeout(() => view.generation === generation && show(), REDRAW_MS);
    }
    if (!caughtUp) model.kick();
  };
  model.kick = () => {
    if (running || view.generation !== generation) return;
    running = true;
    setTimeout(more, 0);
  };
  if (!model.done) model.kick();
  refresh();
}

// open_archive answered with its entries (the full form, or the compact
// form without progress).
function listingOf(info) {
  if (Array.isArray(info.entries)) return info.entries;
  if (Array.isArray(info.columns)) return [].concat(...info.columns.map(entriesOfBlock));
  return null;
}

// Listings on their way, by the name the page gave them: the blocks of
// "archive-entries" go to them.
const incoming = new Map();
let listingSerial = 0;
let listeningForEntries = false;

function listenForEntries() {
  if (listeningForEntries) return;
  listeningForEntries = true;
  listen('archive-entries', (envelope) => {
    const p = envelope && envelope.payload;
    const receiver = p && incoming.get(p.listingId);
    if (receiver) receiver.block(p);
  });
}

// One progressive open: the first block puts the archive on screen, later
// blocks grow its listing, the answer brings the totals and completes it.
// A newer open makes this one stale: its blocks are dropped.
let openSerial = 0;

function progressiveListing(path, password, listingId) {
  const serial = openSerial;
  const entries = [];
  let archive = null;
  let model = null;
  let total = null;
  const stale = () => serial !== openSerial || (archive !== null && state.archive !== archive);
  const finish = () => {
    if (total === null || entries.length < total) return;
    incoming.delete(listingId);
    if (!model) return;
    archive.complete = true;
    model.complete = true;
    model.total = total;
    if (!stale()) drawArchiveHeader();
    model.kick();
  };
  const begin = (format) => {
    archive = { path, format, password, complete: false };
    state.archive = archive;
    state.compress = [];
    model = modelBuilder(entries, false);
    renderArchive(model);
    showView('browse');
  };
  const receiver = {
    block(p) {
      if (stale()) {
        incoming.delete(listingId);
        return;
      }
      const more = entriesOfBlock(p.columns);
      for (let i = 0; i < more.length; i++) entries.push(more[i]);
      if (!model) begin(p.format ?? '');
      else model.kick();
      finish();
    },
    // The answer: the listing object without entries.
    answered(info) {
      if (stale()) return false;
      if (!model) begin(info.format ?? '');
      const { path: _p, format, ...totals } = info;
      Object.assign(archive, totals, { format: format ?? archive.format });
      total = Number.isInteger(info.entryCount) ? info.entryCount : entries.length;
      drawArchiveHeader();
      finish();
      return true;
    },
    abandon() {
      incoming.delete(listingId);
    },
  };
  incoming.set(listingId, receiver);
  return receiver;
}

// Opens an archive, asking for a password when its names are encrypted.
// The entries arrive in blocks while the core reads them; the first screen
// is drawn from the first block. A failure leaves the view as it was (the
// previous archive stays valid) and names the file.
export async function openArchive(path) {
  const hint = $('drop-hint');
  hint.classList.add('busy');
  listenForEntries();
  const serial = ++openSerial;
  try {
    let password = null;
    for (;;) {
      let info;
      const listingId = `listing-${++listingSerial}`;
      const receiver = progressiveListing(path, password, listingId);
      const args = password === null ? { path, listingId } : { path, password, listingId };
      try {
        info = await invokeRaw('open_archive', args);
        if (!info || typeof info !== 'object') throw t('core.badAnswer');
      } catch (e) {
        receiver.abandon();
        if (serial !== openSerial) return false;
        if (isPasswordFailure(e)) {
          const answer = await askPassword({ file: baseName(path), wrong: password !== null });
          if (answer === null) {
            showToast(t('archive.needsPassword', { name: baseName(path) }), 'neutral');
            return false;
          }
          password = answer;
          continue;
        }
        showToast(t('archive.openFailed', { name: baseName(path), error: errText(e) }), 'error');
        return false;
      }
      const whole = listingOf(info);
      if (whole) {
        // A core that answers with the entries themselves.
        receiver.abandon();
        if (serial !== openSerial) return false;
        const { entries: _e, columns: _c, ...rest } = info;
        state.archive = { ...rest, password };
        state.compress = [];
        renderArchive(modelBuilder(whole));
        showView('browse');
        return true;
      }
      return receiver.answered(info);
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
    smart.textContent = t('extract.selected', { n });
    to.textContent = t('extract.selectedTo');
    $('clear-selection-btn').hidden = false;
  } else {
    smart.textContent = t('extract.smart');
    to.textContent = t('extract.to');
    $('clear-selection-btn').hidden = true;
  }
  const running = state.archive !== null && busy.has(state.archive.path);
  // Smart extract decides by the whole listing (one top folder or not):
  // it waits for the last entry.
  const partial = state.archive !== null && state.archive.complete === false;
  smart.disabled = running || partial;
  to.disabled = running;
  smart.title = running ? t('extract.busyTitle') : partial ? t('extract.partialTitle') : '';
  const shown = view.rows.length;
  const m = view.model;
  const reading = m && !m.done ? t('status.reading', { read: m.read, total: m.total }) : '';
  $('list-status').textContent = (n > 0 ? t('status.selected', { n, shown }) : t('status.total', { shown })) + reading;
  $('entry-list').setAttribute('aria-busy', reading === '' ? 'false' : 'true');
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
  const from = view.cursor;
  view.cursor = to;
  if (extend) {
    if (view.anchor < 0) view.anchor = from >= 0 ? from : to;
    selectRange(view.anchor, to, false);
  } else if (!select) {
    // A plain move: a later Shift+move extends from here.
    view.anchor = to;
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
  return view.rows.filter((n) => view.selection.has(n)).map(entryNameOf);
}

function rowIndexOf(target) {
  const row = target instanceof Element ? target.closest('.entry-row') : null;
  return row ? Number(row.dataset.index) : -1;
}

function onRowClick(ev) {
  // The release that ends a drag out is not a click on the row.
  if (dragOut.started) {
    dragOut.started = false;
    return;
  }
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
  if (node instanceof Dir) {
    enterDir(node);
    return Promise.resolve();
  }
  return openEntry(node);
}

function onListKey(ev) {
  const ctrl = ev.ctrlKey || ev.metaKey;
  const page = Math.max(1, Math.floor($('entry-list').clientHeight / ROW_HEIGHT) - 1);
  // Moving through the list moves the cursor only; Shift with a move
  // extends the selection from its anchor. What is extracted changes by a
  // click, Space, Ctrl/Shift, Ctrl+A and Esc, never by navigation.
  const move = (to) => {
    ev.preventDefault();
    if (ev.shiftKey) moveCursor(to, { extend: true });
    else moveCursor(to);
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
// Entries this big are opened as a task: the progress card shows how far
// the extraction is and can cancel it.
const BIG_ENTRY = 16 * 1024 * 1024;

function openEntryTask(a, node, password) {
  return new Promise((resolve, reject) => {
    taskStarting();
    invokeRaw('open_entry', { path: a.path, entry: entryNameOf(node), password, task: true }).then(
      (taskId) =>
        beginTask(taskId, {
          kind: 'open',
          archivePath: a.path,
          onEnd: (payload) => (payload.ok === true ? resolve() : reject({ message: payload.error, kind: payload.kind })),
        }),
      (e) => {
        taskStartFailed();
        reject(e);
      },
    );
  });
}

async function openEntry(node) {
  const a = state.archive;
  if (!a) return;
  let password = a.password || null;
  let wrong = false;
  const name = nameOf(node);
  if (password === null && (node.encrypted === true || view.encrypted)) {
    password = await askPassword({ file: name });
    if (password === null) return;
  }
  for (;;) {
    try {
      showToast(t('open.opening', { name }));
      if (typeof node.size === 'number' && node.size >= BIG_ENTRY) await openEntryTask(a, node, password);
      else await invokeRaw('open_entry', { path: a.path, entry: entryNameOf(node), password });
      if (password !== null && state.archive === a) a.password = password;
      showToast(t('open.opened', { name }));
      return;
    } catch (e) {
      if (isCancelled(e)) {
        showToast(t('open.cancelled', { name }), 'neutral');
        return;
      }
      if (!isPasswordFailure(e)) {
        showToast(t('open.failed', { name, error: errText(e) }), 'error');
        return;
      }
      wrong = password !== null;
      password = await askPassword({ file: name, wrong });
      if (password === null) return;
    }
  }
}

// ---- dragging entries out ----
// Only the desktop window can start a native drag (the host's start_drag);
// in a plain browser the rows are not draggable. A press on a selected row
// followed by a move of a few pixels, the button still held, drags the
// selection; a press anywhere else selects as usual.
const DRAG_DISTANCE = 5;
const dragOut = { press: null, running: false, started: false };

function canDragOut() {
  const handlers = window.webkit && window.webkit.messageHandlers;
  return Boolean(handlers && handlers.sorvik);
}

function onRowMouseDown(ev) {
  // A shift-click or a double click never selects page text.
  if (ev.shiftKey || ev.detail > 1) ev.preventDefault();
  dragOut.press = null;
  dragOut.started = false;
  if (ev.button !== 0 || ev.shiftKey || ev.ctrlKey || ev.metaKey || ev.altKey) return;
  const i = rowIndexOf(ev.target);
  if (i < 0 || !view.selection.has(view.rows[i]) || !canDragOut()) return;
  dragOut.press = { x: ev.clientX, y: ev.clientY };
}

function onRowMouseMove(ev) {
  const press = dragOut.press;
  if (!press) return;
  if ((ev.buttons & 1) === 0) {
    dragOut.press = null;
    return;
  }
  if (Math.abs(ev.clientX - press.x) + Math.abs(ev.clientY - press.y) < DRAG_DISTANCE) return;
  dragOut.press = null;
  dragOut.started = true;
  startDragOut().catch((e) => showToast(t('drag.failed', { error: errText(e) }), 'error'));
}

function onMouseUp() {
  dragOut.press = null;
}

// Asks the password of an encrypted archive; the drag itself is given up
// (the button was let go to type it) and the user drags again.
async function passwordForDrag(a, wrong) {
  const answer = await askPassword({ file: baseName(String(a.path)), wrong });
  if (answer === null || state.archive !== a) return;
  a.password = answer;
  showToast(t('drag.passwordNoted'), 'neutral');
}

async function startDragOut() {
  const a = state.archive;
  if (!a || dragOut.running || view.selection.size === 0) return;
  if (!a.password && view.encrypted) {
    await passwordForDrag(a, false);
    return;
  }
  // In the order shown; a folder brings what it holds.
  const entries = view.rows.filter((n) => view.selection.has(n)).map(entryNameOf);
  const args = { path: a.path, entries };
  if (a.password) args.password = a.password;
  dragOut.running = true;
  try {
    await invokeRaw('start_drag', args);
  } catch (e) {
    if (isPasswordFailure(e)) {
      await passwordForDrag(a, Boolean(a.password));
    } else {
      showToast(t('drag.failed', { error: errText(e) }), 'error');
    }
  } finally {
    dragOut.running = false;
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
    showToast(t('extract.cannotStart', { error: errText(e) }), 'error');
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
  if (!a || busy.has(a.path) || a.complete === false) return;
  await startExtract(a.path, a.suggestedDir, selectionNames(), a.password);
}

async function onExtractTo() {
  const a = state.archive;
  if (!a || busy.has(a.path)) return;
  let picked = await dialogOpen({ title: t('extract.pickDest'), directory: true, multiple: false });
  if (Array.isArray(picked)) picked = picked[0];
  if (typeof picked !== 'string' || picked === '') return;
  if (state.archive !== a) return;
  await startExtract(a.path, picked, selectionNames(), a.password);
}

export async function onPickArchive() {
  let picked = await dialogOpen({
    title: t('archive.pickTitle'),
    multiple: false,
    filters: [{ name: t('archive.filterName'), extensions: archiveExtensions().slice() }],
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
  list.addEventListener('mousedown', onRowMouseDown);
  list.addEventListener('mousemove', onRowMouseMove);
  document.addEventListener('mouseup', onMouseUp, true);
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

// For the archive changes (update.js): the folder shown ('' at the top or
// when paths are shown), the selected entries' names, the entries of the
// folder shown, the row to rename in place, and a way back to a folder.
export function browseContext() {
  const folder = !showsPaths() && view.dir ? view.dir.key : '';
  const selected = view.rows.filter((n) => view.selection.has(n));
  const at = view.selection.size === 1 ? view.rows.indexOf(selected[0]) : view.cursor;
  const node = view.rows[at];
  const row = node ? Array.from($('entry-rows').children).find((r) => Number(r.dataset.index) === at) : null;
  const here = new Map();
  if (!showsPaths() && view.dir) {
    for (const n of view.dir.children) here.set(nameOf(n), { size: sizeOf(n), modified: n.modified ?? null, isDir: n instanceof Dir });
  }
  return {
    folder,
    selected: selected.map(keyOf),
    here,
    renaming: node ? { key: keyOf(node), name: nameOf(node), row } : null,
    enterFolder(key) {
      let dir = view.root;
      for (const part of key === '' ? [] : key.split('/')) {
        dir = dir && dir.children.find((n) => n instanceof Dir && n.name === part);
      }
      if (dir instanceof Dir) enterDir(dir);
    },
  };
}

// For tests and the benchmark: how many rows there are, and how many are drawn.
export function browseStats() {
  return { rows: view.rows.length, drawn: $('entry-rows').children.length, dir: view.dir ? view.dir.key : null };
}
