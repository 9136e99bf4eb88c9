// Sorvik page script. Reaches the core only through the bridge object
// `window.sorvik` that the host injects (invoke, listen, dialog, platform).
// Every text that comes from outside (entry names, paths, messages) is put
// into the document as text, never as markup.
'use strict';

(() => {
  // ---- product settings ----
  const HOME_URL = 'https://sorvik.app/';
  const PROJECT_URL = 'https://sorvik.app/source';

  const ROW_LIMIT = 800;
  const QUICK_BATCH_MS = 300;
  const ARCHIVE_EXTS = ['zip', '7z', 'rar', 'tar', 'gz', 'tgz', 'bz2', 'xz', 'tbz2', 'txz'];
  const ARCHIVE_EXT_SET = new Set(ARCHIVE_EXTS);

  // ---- bridge ----
  const unreachable = () => Promise.reject('无法连接核心');
  const bridge = window.sorvik || {
    invoke: unreachable,
    listen() {},
    dialog: { open: () => Promise.resolve(null), save: () => Promise.resolve(null) },
  };
  const IS_WINDOWS =
    bridge.platform === 'windows' ||
    (bridge.platform === undefined && /win/i.test(navigator.platform || ''));
  const SEP = IS_WINDOWS ? '\\' : '/';

  function errText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function invoke(cmd, args = {}) {
    try {
      return Promise.resolve(bridge.invoke(cmd, args)).catch((e) => Promise.reject(errText(e)));
    } catch (e) {
      return Promise.reject(errText(e));
    }
  }

  function listen(event, handler) {
    try {
      bridge.listen(event, (envelope) => {
        try {
          const result = handler(envelope);
          if (result && typeof result.catch === 'function') result.catch(reportBug);
        } catch (e) {
          reportBug(e);
        }
      });
    } catch (e) {
      reportBug(e);
    }
  }

  function reportBug(e) {
    console.error('sorvik page:', e);
  }

  async function dialogOpen(options) {
    try {
      return await bridge.dialog.open(options);
    } catch (e) {
      return null;
    }
  }

  async function dialogSave(options) {
    try {
      return await bridge.dialog.save(options);
    } catch (e) {
      return null;
    }
  }

  // ---- shared helpers ----
  function formatSize(n) {
    if (typeof n !== 'number' || !Number.isFinite(n)) return '-';
    if (n < 1024) return `${n} B`;
    if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
    if (n < 1073741824) return `${(n / 1048576).toFixed(1)} MB`;
    return `${(n / 1073741824).toFixed(2)} GB`;
  }

  function lastSepIndex(p) {
    return Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
  }

  function baseName(path) {
    const p = String(path).replace(/[/\\]+$/, '');
    return p.slice(lastSepIndex(p) + 1);
  }

  function parentDir(path) {
    const p = String(path);
    const i = lastSepIndex(p);
    if (i > 0) return p.slice(0, i);
    // An item directly under the Linux root lives in "/", not in the
    // process's working folder.
    if (i === 0 && !IS_WINDOWS && p[0] === '/') return '/';
    return '.';
  }

  function joinPath(dir, name) {
    return /[/\\]$/.test(dir) ? dir + name : dir + SEP + name;
  }

  function extOf(path) {
    const b = baseName(path);
    const i = b.lastIndexOf('.');
    return i > 0 ? b.slice(i + 1).toLowerCase() : '';
  }

  async function pathExists(path) {
    try {
      return (await invoke('path_exists', { path })) === true;
    } catch (e) {
      return false;
    }
  }

  const $ = (id) => document.getElementById(id);

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  const collator = new Intl.Collator('zh-CN');

  // ---- page state ----
  const state = {
    archive: null,
    compress: [],
    format: 'zip',
    level: 'normal',
    runningTask: null,
    selection: new Set(),
    lastExtract: null,
    toastTimer: null,
    quickBatch: null,
    quickTimer: null,
    queue: [],
    queueBusy: false,
  };
  // Task ids whose end or progress has already been seen. A fast task can
  // report before the command that started it has answered; the card must
  // not then fall back to its waiting state or stay up after the end.
  const endedTasks = new Set();
  const reportedTasks = new Set();

  // ---- elements ----
  const views = {
    empty: $('empty-view'),
    browse: $('browse-view'),
    compress: $('compress-view'),
  };
  const dropHint = $('drop-hint');
  const entryList = $('entry-list');
  const compList = $('comp-list');
  const actionBrowse = $('action-browse');
  const actionCompress = $('action-compress');
  const smartBtn = $('smart-extract-btn');
  const extractToBtn = $('extract-to-btn');
  const clearSelBtn = $('clear-selection-btn');
  const card = $('progress-card');
  const cardText = $('progress-text');
  const cardFill = $('progress-fill');
  const cardFile = $('progress-file');
  const toast = $('toast');
  const assocToggle = $('assoc-toggle');
  const ctxToggle = $('ctx-toggle');

  // ---- views ----
  function showView(name) {
    for (const [key, view] of Object.entries(views)) view.hidden = key !== name;
    actionBrowse.hidden = name !== 'browse';
    actionCompress.hidden = name !== 'compress';
  }

  function resetToEmpty() {
    state.archive = null;
    state.compress = [];
    showView('empty');
  }

  // ---- file-type icons ----
  const SVG_NS = 'http://www.w3.org/2000/svg';
  const GRADIENT_PREFIX = 'sorvik-grad-';
  const ICON_COLORS = {
    dir: ['#4a7de8', '#2f5bcd'],
    dirFront: ['#8ab5f8', '#4a7de8'],
    video: ['#a78bfa', '#6d28d9'],
    audio: ['#fb7185', '#e11d48'],
    image: ['#34d399', '#047857'],
    pdf: ['#f87171', '#dc2626'],
    word: ['#60a5fa', '#2563eb'],
    excel: ['#4ade80', '#166534'],
    ppt: ['#fb923c', '#c2410c'],
    text: ['#94a3b8', '#526175'],
    code: ['#38bdf8', '#0369a1'],
    archive: ['#fbbf24', '#b45309'],
    apk: ['#84cc16', '#3f6212'],
    exe: ['#7b8ca8', '#2c3a52'],
    font: ['#e879f9', '#a21caf'],
    plain: ['#a3b1c6', '#66788f'],
  };
  const EXT_TABLE = [
    ['video', 'mp4 mkv avi mov webm flv wmv m4v mpg mpeg ts rmvb rm 3gp m2ts'],
    ['audio', 'mp3 flac wav aac ogg m4a wma opus aiff mid midi'],
    ['image', 'png jpg jpeg gif webp bmp svg ico tif tiff heic avif psd ai raw'],
    ['pdf', 'pdf'],
    ['word', 'doc docx rtf odt pages'],
    ['excel', 'xls xlsx xlsb csv ods numbers'],
    ['ppt', 'ppt pptx odp key'],
    ['text', 'txt md log nfo ini cfg conf list'],
    [
      'code',
      'js jsx ts tsx html htm css scss less json xml yml yaml toml py rs go java c h cpp hpp cs ' +
        'php rb kt swift vue svelte dart lua sql sh bash zsh ps1 gradle properties',
    ],
    ['archive', 'zip 7z rar tar gz tgz bz2 tbz2 xz txz zst lz4 cab iso dmg arj lzh'],
    ['apk', 'apk aab xapk'],
    ['exe', 'exe msi app appx deb rpm bat cmd com dll so dylib bin'],
    ['font', 'ttf otf woff woff2 eot'],
  ];
  // Later entries replace earlier ones ("ts" ends up as code).
  const EXT_CATEGORY = new Map();
  for (const [category, list] of EXT_TABLE) {
    for (const ext of list.split(' ')) EXT_CATEGORY.set(ext, category);
  }
  const LABEL_FONT_SIZE = { 1: 12, 2: 12, 3: 12, 4: 10, 5: 8.5, 6: 7.5 };
  const LABEL_LENGTH = { 3: 24, 4: 25, 5: 26, 6: 27 };

  function svgEl(tag, attrs) {
    const node = document.createElementNS(SVG_NS, tag);
    for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
    return node;
  }

  function installIconGradients() {
    const svg = svgEl('svg', {
      width: 0,
      height: 0,
      'aria-hidden': 'true',
      focusable: 'false',
      style: 'position:absolute;width:0;height:0;overflow:hidden',
    });
    svg.id = 'icon-gradients';
    const defs = svgEl('defs', {});
    for (const [key, [top, bottom]] of Object.entries(ICON_COLORS)) {
      const grad = svgEl('linearGradient', { id: GRADIENT_PREFIX + key, x1: 0, y1: 0, x2: 0, y2: 1 });
      grad.append(
        svgEl('stop', { offset: 0, 'stop-color': top }),
        svgEl('stop', { offset: 1, 'stop-color': bottom }),
      );
      defs.append(grad);
    }
    svg.append(defs);
    document.body.append(svg);
  }

  const gradientFill = (key) => `url(#${GRADIENT_PREFIX}${key})`;

  function iconCategory(name) {
    return EXT_CATEGORY.get(extOf(name)) || 'plain';
  }

  function fileIconSvg(name, isDir) {
    const svg = svgEl('svg', {
      viewBox: '0 0 44 48',
      width: 44,
      height: 48,
      'aria-hidden': 'true',
      focusable: 'false',
    });
    if (isDir) {
      svg.dataset.icon = 'dir';
      svg.append(
        svgEl('path', {
          d: 'M4 14a4 4 0 0 1 4-4h9l4.5 4.5H36a4 4 0 0 1 4 4V36a4 4 0 0 1-4 4H8a4 4 0 0 1-4-4V14Z',
          fill: gradientFill('dir'),
        }),
        svgEl('rect', { x: 4, y: 20, width: 36, height: 20, rx: 4, fill: gradientFill('dirFront') }),
      );
      return svg;
    }
    const ext = extOf(name);
    const category = iconCategory(name);
    const label = ext ? Array.from(ext.toUpperCase()).slice(0, 6).join('') : 'FILE';
    const len = Array.from(label).length;
    svg.dataset.icon = category;
    const text = svgEl('text', {
      x: 22,
      y: 28,
      'text-anchor': 'middle',
      'dominant-baseline': 'central',
      fill: '#ffffff',
      'font-weight': 700,
      'font-size': LABEL_FONT_SIZE[len] || 7.5,
    });
    if (LABEL_LENGTH[len]) {
      text.setAttribute('textLength', String(LABEL_LENGTH[len]));
      text.setAttribute('lengthAdjust', 'spacingAndGlyphs');
    }
    text.textContent = label;
    svg.append(
      svgEl('path', {
        d: 'M10 4h17l11 11v29a4 4 0 0 1-4 4H10a4 4 0 0 1-4-4V8a4 4 0 0 1 4-4Z',
        fill: gradientFill(category),
      }),
      svgEl('path', { d: 'M27 4l11 11h-9a2 2 0 0 1-2-2V4Z', fill: '#ffffff', 'fill-opacity': 0.4 }),
      text,
    );
    return svg;
  }

  function iconBox(name, isDir) {
    const box = el('span', 'entry-ico');
    box.append(fileIconSvg(name, isDir));
    return box;
  }

  // ---- toast ----
  function showToast(text, isError = false, folder = null) {
    toast.className = isError ? 'toast visible error' : 'toast visible';
    toast.replaceChildren(el('span', 'toast-text', String(text)));
    if (typeof folder === 'string' && folder !== '') {
      const button = el('button', 'toast-action', '打开文件夹');
      button.type = 'button';
      button.addEventListener('click', () => {
        invoke('reveal_path', { path: folder }).catch(() => {});
      });
      toast.append(button);
    }
    clearTimeout(state.toastTimer);
    state.toastTimer = setTimeout(
      () => {
        toast.classList.remove('visible');
        state.toastTimer = null;
      },
      isError ? 6000 : 4000,
    );
  }

  // ---- progress card ----
  const count = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

  function showProgress(payload, waiting = false) {
    if (!payload) {
      card.classList.remove('visible');
      state.runningTask = null;
      return;
    }
    card.classList.add('visible');
    state.runningTask = payload.taskId;
    const processed = count(payload.processedBytes);
    const total = count(payload.totalBytes);
    const filesDone = count(payload.filesDone);
    const filesTotal = count(payload.filesTotal);
    if (waiting || total === 0) {
      cardFill.classList.add('indeterminate');
      cardFill.style.width = '100%';
      cardText.textContent = filesTotal !== 0 ? `${filesDone}/${filesTotal} 个文件` : '处理中…';
    } else {
      cardFill.classList.remove('indeterminate');
      const percent = Math.min(100, (processed / total) * 100);
      cardFill.style.width = `${percent.toFixed(1)}%`;
      cardText.textContent = `${formatSize(processed)} / ${formatSize(total)}(${Math.round(percent)}%)`;
    }
    cardFile.textContent = typeof payload.currentFile === 'string' ? payload.currentFile : '';
  }

  // A task was started: show the card waiting for its first report.
  function beginTask(taskId) {
    if (endedTasks.has(taskId) || reportedTasks.has(taskId)) return;
    showProgress(
      { taskId, processedBytes: 0, totalBytes: 0, currentFile: '', filesDone: 0, filesTotal: 0 },
      true,
    );
  }

  function onTaskProgress(envelope) {
    const payload = envelope && envelope.payload;
    if (!payload || typeof payload !== 'object') return;
    reportedTasks.add(payload.taskId);
    showProgress(payload, false);
  }

  // The end of a task. Answers whether an extraction was retried with a
  // password (the retried task then carries on the extraction queue).
  async function finishTask(payload) {
    showProgress(null);
    if (payload.ok === true && payload.stats && typeof payload.stats === 'object') {
      const stats = payload.stats;
      const folder = typeof stats.outputDir === 'string' ? stats.outputDir : null;
      const wasCompression = state.compress.length > 0 && !state.archive;
      if (wasCompression) {
        // A compression reports the archive itself as its output; the
        // button opens the folder that holds it, not the new archive.
        showToast(`压缩完成:${count(stats.files)} 个文件`, false, folder && parentDir(folder));
      } else {
        showToast(`解压完成:${count(stats.files)} 个文件 · ${formatSize(stats.bytes)}`, false, folder);
      }
      return false;
    }
    const error = typeof payload.error === 'string' ? payload.error : '未知错误';
    if (error.includes('密码') || error.toLowerCase().includes('password')) {
      const answer = window.prompt('该压缩包已加密,请输入密码:', '');
      if (answer && state.archive) {
        const last = state.lastExtract;
        const dest = last ? last.dest : state.archive.suggestedDir;
        // When the retry cannot start, its own toast is shown and the
        // queue must not wait for a task that never comes.
        return startExtract(dest, answer, last ? last.selection : null);
      }
    }
    showToast(`失败:${error}`, true);
    return false;
  }

  async function onTaskDone(envelope) {
    const payload = envelope && envelope.payload && typeof envelope.payload === 'object' ? envelope.payload : {};
    endedTasks.add(payload.taskId);
    state.queueBusy = false;
    const queueHeldArchives = state.queue.length > 0;
    const retried = await finishTask(payload);
    if (queueHeldArchives && !retried) await pumpExtractQueue();
  }

  function cancelRunningTask() {
    if (state.runningTask === null || state.runningTask === undefined) return;
    invoke('cancel_task', { taskId: state.runningTask }).catch(() => {});
    showToast('正在取消…');
  }

  // ---- browse view ----
  // Entry name of each drawn row, for the click handler.
  const rowEntryName = new WeakMap();

  async function openArchive(path) {
    dropHint.classList.add('busy');
    try {
      const info = await invoke('open_archive', { path });
      if (!info || typeof info !== 'object') throw '无效的应答';
      state.archive = info;
      state.compress = [];
      state.selection.clear();
      updateExtractButtons();
      renderArchive();
      showView('browse');
      return true;
    } catch (e) {
      showToast(`打开失败:${errText(e)}`, true);
      return false;
    } finally {
      dropHint.classList.remove('busy');
    }
  }

  function sortedEntries(entries) {
    const dirs = [];
    const files = [];
    for (const entry of entries) {
      if (!entry || typeof entry !== 'object') continue;
      (entry.is_dir === true ? dirs : files).push(entry);
    }
    const byName = (a, b) => collator.compare(String(a.name), String(b.name));
    dirs.sort(byName);
    files.sort(byName);
    return dirs.concat(files);
  }

  function entryRow(entry) {
    const name = String(entry.name);
    const isDir = entry.is_dir === true;
    const shown = isDir ? name.replace(/[/\\]$/, '') : name;
    const row = el('div', 'entry-row');
    if (state.selection.has(name)) row.classList.add('selected');
    const nameNode = el('span', 'entry-name', shown);
    nameNode.title = shown;
    row.append(
      el('span', 'entry-check'),
      iconBox(name, isDir),
      nameNode,
      el('span', 'entry-size', isDir ? '' : formatSize(entry.size)),
    );
    rowEntryName.set(row, name);
    return row;
  }

  function renderArchive() {
    const a = state.archive;
    if (!a) return;
    $('fmt-badge').textContent = String(a.format ?? '');
    const title = $('arc-title');
    title.textContent = baseName(String(a.path));
    title.title = String(a.path);
    const note = a.singleTopDir === true ? '单顶层目录 → 智能解压不套娃' : '智能解压将创建同名文件夹';
    $('arc-meta').textContent = `${a.fileCount} 个文件 · 解压后 ${formatSize(a.totalUnpacked)} · ${note}`;

    const entries = sortedEntries(Array.isArray(a.entries) ? a.entries : []);
    const fragment = document.createDocumentFragment();
    const drawn = Math.min(entries.length, ROW_LIMIT);
    for (let i = 0; i < drawn; i++) fragment.append(entryRow(entries[i]));
    if (entries.length > ROW_LIMIT) {
      fragment.append(el('div', 'entry-more', `… 其余 ${entries.length - ROW_LIMIT} 个条目未展示(不影响解压)`));
    }
    entryList.replaceChildren(fragment);
    entryList.scrollTop = 0;
  }

  function updateExtractButtons() {
    const n = state.selection.size;
    if (n > 0) {
      smartBtn.textContent = `⚡ 解压所选 · ${n} 项`;
      extractToBtn.textContent = '所选解压到…';
      clearSelBtn.hidden = false;
    } else {
      smartBtn.textContent = '⚡ 智能解压';
      extractToBtn.textContent = '解压到…';
      clearSelBtn.hidden = true;
    }
  }

  function onEntryClick(ev) {
    const row = ev.target instanceof Element ? ev.target.closest('.entry-row') : null;
    if (!row || !rowEntryName.has(row)) return;
    // The user has just selected part of a name: leave the row alone.
    const textSelection = window.getSelection();
    if (textSelection && textSelection.toString() !== '') return;
    const name = rowEntryName.get(row);
    if (state.selection.has(name)) state.selection.delete(name);
    else state.selection.add(name);
    row.classList.toggle('selected', state.selection.has(name));
    updateExtractButtons();
  }

  function clearSelection() {
    state.selection.clear();
    for (const row of entryList.querySelectorAll('.entry-row.selected')) row.classList.remove('selected');
    updateExtractButtons();
  }

  const selectionList = () => (state.selection.size > 0 ? Array.from(state.selection) : null);

  async function startExtract(dest, password = null, selection = null) {
    if (!state.archive) return false;
    state.lastExtract = { dest, selection };
    try {
      const taskId = await invoke('extract_archive', {
        path: state.archive.path,
        dest,
        password: password || null,
        selection: selection || null,
      });
      beginTask(taskId);
      return true;
    } catch (e) {
      showToast(`无法开始解压:${errText(e)}`, true);
      return false;
    }
  }

  async function onPickArchive() {
    let picked = await dialogOpen({
      title: '打开压缩包',
      multiple: false,
      filters: [{ name: '压缩包', extensions: ARCHIVE_EXTS.slice() }],
    });
    if (Array.isArray(picked)) picked = picked[0];
    if (typeof picked === 'string' && picked !== '') await openArchive(picked);
  }

  async function onSmartExtract() {
    if (!state.archive) return;
    await startExtract(state.archive.suggestedDir, null, selectionList());
  }

  async function onExtractTo() {
    if (!state.archive) return;
    let picked = await dialogOpen({ title: '选择解压位置', directory: true, multiple: false });
    if (Array.isArray(picked)) picked = picked[0];
    if (typeof picked !== 'string' || picked === '') return;
    await startExtract(picked, null, selectionList());
  }

  // ---- compress view ----
  function addToCompress(paths) {
    for (const path of paths) {
      if (typeof path !== 'string' || path === '') continue;
      if (state.compress.some((item) => item.path === path)) continue;
      state.compress.push({ path, name: baseName(path), size: 0 });
    }
    state.archive = null;
    renderCompressList();
    showView('compress');
  }

  function renderCompressList() {
    $('comp-count').textContent = `${state.compress.length} 个项目`;
    const total = state.compress.reduce((sum, item) => sum + count(item.size), 0);
    $('comp-size').textContent = total > 0 ? formatSize(total) : '';
    const fragment = document.createDocumentFragment();
    for (const item of state.compress) {
      const row = el('div', 'entry-row');
      const nameNode = el('span', 'entry-name', item.name);
      nameNode.title = item.path;
      const remove = el('button', 'row-remove', '✕');
      remove.type = 'button';
      remove.title = '移除';
      remove.addEventListener('click', () => removeFromCompress(item.path));
      row.append(iconBox(item.name, false), nameNode, remove);
      fragment.append(row);
    }
    compList.replaceChildren(fragment);
  }

  function removeFromCompress(path) {
    state.compress = state.compress.filter((item) => item.path !== path);
    if (state.compress.length === 0) resetToEmpty();
    else renderCompressList();
  }

  function defaultArchiveName(paths) {
    if (paths.length === 1) {
      const base = baseName(paths[0]);
      const dot = base.lastIndexOf('.');
      const stem = dot >= 0 && dot < base.length - 1 ? base.slice(0, dot) : base;
      return stem || base || '新建压缩包';
    }
    const folder = baseName(parentDir(paths[0]));
    if (folder === '' || folder === '.' || /^[A-Za-z]:$/.test(folder)) return '新建压缩包';
    return folder;
  }

  async function uniqueDestPath(path) {
    if (!(await pathExists(path))) return path;
    const dot = path.lastIndexOf('.');
    const hasExt = dot > lastSepIndex(path);
    const stem = hasExt ? path.slice(0, dot) : path;
    const ext = hasExt ? path.slice(dot) : '';
    for (let d = 2; d <= 999; d++) {
      const candidate = `${stem} (${d})${ext}`;
      if (!(await pathExists(candidate))) return candidate;
    }
    return `${stem} (${Date.now()})${ext}`;
  }

  function proposedArchivePath(paths, ext) {
    return joinPath(parentDir(paths[0]), `${defaultArchiveName(paths)}.${ext}`);
  }

  function markOptions() {
    $('fmt-zip').classList.toggle('active', state.format === 'zip');
    $('fmt-7z').classList.toggle('active', state.format === '7z');
    $('lvl-fast').classList.toggle('active', state.level === 'fast');
    $('lvl-normal').classList.toggle('active', state.level === 'normal');
    $('lvl-max').classList.toggle('active', state.level === 'max');
  }

  async function startCompress(sources, dest, format, level) {
    try {
      const taskId = await invoke('compress_files', {
        args: { sources, dest, format, level },
        password: null,
      });
      beginTask(taskId);
      return true;
    } catch (e) {
      showToast(`无法开始压缩:${errText(e)}`, true);
      return false;
    }
  }

  async function onCompress() {
    if (state.compress.length === 0) return;
    const ext = state.format === 'zip' ? 'zip' : '7z';
    const paths = state.compress.map((item) => item.path);
    const proposal = await uniqueDestPath(proposedArchivePath(paths, ext));
    const dest = await dialogSave({
      title: '保存压缩包',
      defaultPath: proposal,
      filters: [{ name: ext === 'zip' ? 'ZIP 压缩包' : '7Z 压缩包', extensions: [ext] }],
    });
    if (typeof dest !== 'string' || dest === '') return;
    await startCompress(paths, dest, state.format, state.level);
  }

  async function onPickFiles() {
    let picked = await dialogOpen({ title: '选择要压缩的文件', multiple: true });
    if (typeof picked === 'string') picked = [picked];
    if (!Array.isArray(picked)) return;
    const paths = picked.filter((p) => typeof p === 'string' && p !== '');
    if (paths.length > 0) addToCompress(paths);
  }

  // ---- drops and launch requests ----
  async function handleDroppedPaths(paths) {
    if (paths.length === 0) return;
    const archives = [];
    const plain = [];
    for (const path of paths) {
      if (!ARCHIVE_EXT_SET.has(extOf(path))) {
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
        showToast(`已打开压缩包;${plain.length} 个普通文件待压缩列表未加入`);
      }
    } else if (plain.length > 0) {
      addToCompress(plain);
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
        for (const path of paths) state.queue.push({ path, here: request.type === 'extract-here' });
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

  async function pumpExtractQueue() {
    while (!state.queueBusy) {
      const item = state.queue.shift();
      if (!item) return;
      state.queueBusy = true;
      if (!(await openArchive(item.path))) {
        state.queueBusy = false;
        continue;
      }
      const dest = item.here ? parentDir(item.path) : state.archive.suggestedDir;
      if (!(await startExtract(dest, null, null))) {
        state.queueBusy = false;
        continue;
      }
      return;
    }
  }

  function queueQuickCompress(type, paths) {
    if (state.quickBatch && state.quickBatch.type !== type) flushQuickCompress();
    if (!state.quickBatch) state.quickBatch = { type, paths: [] };
    for (const path of paths) {
      if (!state.quickBatch.paths.includes(path)) state.quickBatch.paths.push(path);
    }
    clearTimeout(state.quickTimer);
    state.quickTimer = setTimeout(flushQuickCompress, QUICK_BATCH_MS);
  }

  function flushQuickCompress() {
    clearTimeout(state.quickTimer);
    state.quickTimer = null;
    const batch = state.quickBatch;
    state.quickBatch = null;
    if (batch) quickCompress(batch.paths, batch.type === 'compress-zip' ? 'zip' : '7z').catch(reportBug);
  }

  async function quickCompress(paths, format) {
    state.compress = [];
    addToCompress(paths);
    state.format = format;
    markOptions();
    const dest = await uniqueDestPath(proposedArchivePath(paths, format));
    await startCompress(paths, dest, format, 'normal');
  }

  // ---- settings and about ----
  function showSwitch(button, on) {
    button.classList.toggle('on', on);
    button.setAttribute('aria-checked', on ? 'true' : 'false');
  }

  // The settings texts describe what the switches do on the platform the core
  // runs on: the Windows registry and Explorer, or the freedesktop files.
  const LINUX_SETTINGS_TEXTS = {
    lead: '仅写入当前用户的配置(~/.local/share、~/.config),无需管理员;关闭开关即还原',
    assocDesc:
      '设为 ZIP / 7Z / RAR / TAR / GZ / BZ2 / XZ 等的默认打开方式;压缩包右键:智能解压、解压到当前文件夹',
    ctxName: '文件管理器右键菜单',
    ctxDesc: '文件 / 文件夹右键:用 sorvik 压缩、压缩为 ZIP、压缩为 7Z',
    note:
      'GNOME 文件(Nautilus)中菜单项位于右键「脚本」内,Dolphin 与 Nemo 直接显示在右键菜单中;若某格式仍由其他程序打开,请在文件属性的「打开方式」里选择 Sorvik 并设为默认。',
  };
  let windowsSettingsTexts = null;

  function showPlatformTexts(platform) {
    const modal = $('settings-modal');
    const nodes = {
      lead: modal.querySelector('.settings-lead'),
      assocDesc: assocToggle.parentElement.querySelector('.switch-desc'),
      ctxName: ctxToggle.parentElement.querySelector('.switch-name'),
      ctxDesc: ctxToggle.parentElement.querySelector('.switch-desc'),
      note: modal.querySelector('.settings-note'),
    };
    if (!windowsSettingsTexts) {
      windowsSettingsTexts = {};
      for (const key of Object.keys(nodes)) windowsSettingsTexts[key] = nodes[key].textContent;
    }
    const texts = platform === 'windows' ? windowsSettingsTexts : LINUX_SETTINGS_TEXTS;
    for (const key of Object.keys(nodes)) nodes[key].textContent = texts[key];
    ctxToggle.setAttribute('aria-label', texts.ctxName);
  }

  async function refreshShellSwitches() {
    let switches = { association: false, contextMenu: false };
    try {
      const answer = await invoke('shell_integration_get', {});
      if (answer && typeof answer === 'object') switches = answer;
    } catch (e) {
      // An unreachable core shows both switches off.
    }
    const platform =
      typeof switches.platform === 'string' ? switches.platform : IS_WINDOWS ? 'windows' : 'linux';
    showPlatformTexts(platform);
    showSwitch(assocToggle, switches.association === true);
    showSwitch(ctxToggle, switches.contextMenu === true);
    return switches;
  }

  async function applyShellSwitches(switches, button) {
    button.disabled = true;
    try {
      await invoke('shell_integration_set', switches);
      showToast('已更新系统关联');
    } catch (e) {
      showToast(`更新失败:${errText(e)}`, true);
    }
    await refreshShellSwitches();
    button.disabled = false;
  }

  async function onSwitchClick(button, field) {
    if (button.disabled) return;
    // Held off from the first moment, so a second click cannot start a
    // second change while this one reads the current state.
    button.disabled = true;
    let switches;
    try {
      switches = await refreshShellSwitches();
    } finally {
      button.disabled = false;
    }
    await applyShellSwitches({ ...switches, [field]: !(switches[field] === true) }, button);
  }

  async function onAbout() {
    try {
      $('about-version').textContent = `v${await invoke('app_version', {})}`;
    } catch (e) {
      $('about-version').textContent = '';
    }
    $('about-modal').classList.add('visible');
  }

  function openLink(url) {
    invoke('open_url', { url }).catch((e) => showToast(`打开链接失败:${errText(e)}`, true));
  }

  function onHome() {
    openLink(HOME_URL);
    resetToEmpty();
  }

  function hideOnMaskClick(mask) {
    mask.addEventListener('click', (ev) => {
      if (ev.target === mask) mask.classList.remove('visible');
    });
  }

  // ---- start ----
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

  installIconGradients();
  $('home-btn').title = `打开官网主页 ${HOME_URL}`;

  on('pick-archive-btn', onPickArchive);
  on('pick-files-btn', onPickFiles);
  on('smart-extract-btn', onSmartExtract);
  on('extract-to-btn', onExtractTo);
  on('clear-selection-btn', clearSelection);
  entryList.addEventListener('click', onEntryClick);
  on('compress-btn', onCompress);
  for (const [id, format] of [
    ['fmt-zip', 'zip'],
    ['fmt-7z', '7z'],
  ]) {
    on(id, () => {
      state.format = format;
      markOptions();
    });
  }
  for (const [id, level] of [
    ['lvl-fast', 'fast'],
    ['lvl-normal', 'normal'],
    ['lvl-max', 'max'],
  ]) {
    on(id, () => {
      state.level = level;
      markOptions();
    });
  }
  on('progress-cancel', cancelRunningTask);
  on('menu-settings', () => {
    refreshShellSwitches().catch(reportBug);
    $('settings-modal').classList.add('visible');
  });
  on('menu-about', onAbout);
  on('home-btn', onHome);
  on('assoc-toggle', () => onSwitchClick(assocToggle, 'association'));
  on('ctx-toggle', () => onSwitchClick(ctxToggle, 'contextMenu'));
  on('settings-close', () => $('settings-modal').classList.remove('visible'));
  on('about-close', () => $('about-modal').classList.remove('visible'));
  on('about-project', () => openLink(PROJECT_URL));
  hideOnMaskClick($('settings-modal'));
  hideOnMaskClick($('about-modal'));

  listen('task-progress', onTaskProgress);
  listen('task-done', onTaskDone);
  listen('launch-action', (envelope) => handleLaunch(envelope && envelope.payload));
  listen('drag-enter', () => document.body.classList.add('dragging'));
  listen('drag-leave', () => document.body.classList.remove('dragging'));
  listen('drag-drop', (envelope) => {
    document.body.classList.remove('dragging');
    const payload = envelope && envelope.payload;
    return handleDroppedPaths(textList(payload && payload.paths));
  });

  markOptions();
  updateExtractButtons();
  showView('empty');

  invoke('get_pending_launch', {})
    .then((request) => (request ? handleLaunch(request) : undefined))
    .catch(() => {});

  // Pure helpers, exposed for tests and diagnostics.
  window.sorvikPage = Object.freeze({
    formatSize,
    baseName,
    parentDir,
    extOf,
    defaultArchiveName,
    uniqueDestPath,
    fileIconSvg,
  });
})();
