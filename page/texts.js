// Every word the page writes itself, in Chinese (the product's language)
// and English, in one table keyed by names. The core says which language it
// speaks (ui_language); the page follows it so that a screen never mixes the
// two. The failures and task results the core sends are already in its
// language and are put in as they come. No code compares these words: it
// branches on kinds and keys.

// An entry is [Chinese, English]; each is a text or a function of the
// parameters `t` was given.
const TEXTS = {
  // ---- the document (index.html) ----
  'app.title': ['Sorvik 索维克', 'Sorvik'],
  'menu.settings': ['⚙ 设置', '⚙ Settings'],
  'menu.about': ['关于', 'About'],
  'menu.home': ['⟲ 主页', '⟲ Home'],
  'menu.homeTitle': [(p) => `打开官网主页 ${p.url}`, (p) => `Open the website ${p.url}`],
  'empty.dropTitle': ['拖入压缩包解压,或拖入文件压缩', 'Drop an archive to extract it, or files to compress them'],
  'empty.openArchive': ['打开压缩包', 'Open archive'],
  'empty.compressFiles': ['选择文件压缩', 'Compress files…'],
  'empty.compressFolders': ['选择文件夹压缩', 'Compress folders…'],
  'browse.crumbsLabel': ['所在文件夹', 'Current folder'],
  'browse.searchPlaceholder': ['搜索名称 (Ctrl+F)', 'Search names (Ctrl+F)'],
  'browse.searchLabel': ['搜索名称', 'Search names'],
  'browse.listLabel': ['压缩包内容', 'Archive contents'],
  'column.name': ['名称', 'Name'],
  'column.size': ['大小', 'Size'],
  'column.packed': ['压缩后', 'Packed'],
  'column.modified': ['修改时间', 'Modified'],
  'compress.badge': ['压缩', 'New'],
  'compress.pending': [' 待压缩', ' to compress'],
  'compress.addFiles': ['＋ 文件', '+ Files'],
  'compress.addFolders': ['＋ 文件夹', '+ Folders'],
  'compress.saveAs': ['保存为', 'Save as'],
  'compress.nameLabel': ['压缩包名称', 'Archive name'],
  'compress.in': ['位于', 'in'],
  'compress.passwordOptional': ['密码(可选)', 'Password (optional)'],
  'compress.passwordAgain': ['再次输入密码', 'Repeat password'],
  'compress.passwordConfirmLabel': ['确认密码', 'Confirm password'],
  'compress.encryptNames': [' 加密文件名', ' Encrypt file names'],
  'compress.formatLabel': ['格式', 'Format'],
  'compress.levelLabel': ['压缩级别', 'Compression level'],
  'level.fast': ['极速', 'Fastest'],
  'level.normal': ['标准', 'Normal'],
  'level.max': ['极限', 'Maximum'],
  'compress.start': ['🗜️ 压缩', '🗜️ Compress'],
  'action.addFiles': ['添加文件', 'Add files'],
  'action.delete': ['删除', 'Delete'],
  'action.clearSelection': ['取消选择', 'Clear selection'],
  'drag.overlay': ['松开以处理', 'Drop to open'],
  'about.slogan': ['纯净 · 轻快 · 漂亮的解压缩工具', 'Clean · light · good-looking archive tool'],
  'about.line': ['零广告 · 零后台驻留 · 零捆绑 · 开源', 'No ads · nothing left running · no bundled extras · open source'],
  'about.project': ['项目主页', 'Project page'],
  'settings.title': ['系统集成', 'System integration'],
  'settings.assocName': ['关联压缩包格式', 'Open archives with Sorvik'],
  'password.title': ['🔒 需要密码', '🔒 Password required'],
  'password.placeholder': ['输入密码', 'Enter password'],
  'password.wrong': ['密码错误,请重试', 'Wrong password, try again'],
  'conflict.title': ['目标位置已有同名文件', 'A file with this name is already there'],
  'conflict.existing': ['现有文件', 'Existing file'],
  'conflict.incoming': ['压缩包中的文件', 'File in the archive'],
  'conflict.applyToAll': [' 全部应用', ' Apply to all'],
  'conflict.stop': ['停止', 'Stop'],
  'conflict.stopTitle': ['停止整个任务 (Esc)', 'Stop the whole task (Esc)'],
  'conflict.replace': ['替换', 'Replace'],
  'conflict.skip': ['跳过', 'Skip'],
  'conflict.keepBoth': ['保留两者', 'Keep both'],
  'common.ok': ['确定', 'OK'],
  'common.cancel': ['取消', 'Cancel'],
  'common.close': ['关闭', 'Close'],
  'common.password': ['密码', 'Password'],
  'common.unknownError': ['未知错误', 'Unknown error'],
  'core.unreachable': ['无法连接核心', 'Cannot reach the core'],
  'core.badAnswer': ['无效的应答', 'Invalid answer'],

  // ---- showing and hiding a password ----
  'password.show': ['显示', 'Show'],
  'password.hide': ['隐藏', 'Hide'],
  'password.showLabel': ['显示密码', 'Show password'],
  'password.hideLabel': ['隐藏密码', 'Hide password'],

  // ---- the settings dialog, by platform ----
  'settings.windows.lead': [
    '仅写入当前用户注册表,无需管理员;关闭开关即还原,卸载自动清理',
    'Writes to the current user’s registry only, no administrator needed; switching off restores it, uninstalling cleans up',
  ],
  'settings.windows.assocDesc': [
    '设为 ZIP / 7Z / RAR / TAR / GZ / BZ2 / XZ 等的默认打开方式,并显示 sorvik 图标',
    'Makes Sorvik the default app for ZIP / 7Z / RAR / TAR / GZ / BZ2 / XZ and more, with the Sorvik icon',
  ],
  'settings.windows.ctxName': ['资源管理器右键菜单', 'Explorer context menu'],
  'settings.windows.ctxDesc': [
    '文件 / 文件夹右键:用 sorvik 压缩、压缩为 ZIP、压缩为 7Z;压缩包右键:智能解压、解压到当前文件夹',
    'Files and folders: Compress with Sorvik, Compress to ZIP, Compress to 7Z; archives: Smart extract, Extract here',
  ],
  'settings.windows.note': [
    'Windows 11 中菜单项位于右键「显示更多选项」内;若某格式已被系统记住其他默认程序,请在「打开方式」里选择 sorvik 设为始终。',
    'On Windows 11 the items are under “Show more options”. If Windows keeps opening a format with another app, choose Sorvik under “Open with” and set it as always.',
  ],
  'settings.linux.lead': [
    '仅写入当前用户的配置(~/.local/share、~/.config),无需管理员;关闭开关即还原',
    'Writes to the current user’s settings only (~/.local/share, ~/.config), no administrator needed; switching off restores them',
  ],
  'settings.linux.assocDesc': [
    '设为 ZIP / 7Z / RAR / TAR / GZ / BZ2 / XZ 等的默认打开方式;压缩包右键:智能解压、解压到当前文件夹',
    'Makes Sorvik the default app for ZIP / 7Z / RAR / TAR / GZ / BZ2 / XZ and more; archives: Smart extract, Extract here',
  ],
  'settings.linux.ctxName': ['文件管理器右键菜单', 'File manager context menu'],
  'settings.linux.ctxDesc': [
    '文件 / 文件夹右键:用 sorvik 压缩、压缩为 ZIP、压缩为 7Z',
    'Files and folders: Compress with Sorvik, Compress to ZIP, Compress to 7Z',
  ],
  'settings.linux.note': [
    'GNOME 文件(Nautilus)中菜单项位于右键「脚本」内,Dolphin 与 Nemo 直接显示在右键菜单中;若某格式仍由其他程序打开,请在文件属性的「打开方式」里选择 Sorvik 并设为默认。',
    'In GNOME Files (Nautilus) the items are under “Scripts”; Dolphin and Nemo show them in the menu itself. If another app still opens a format, choose Sorvik under “Open With” in the file’s properties and set it as the default.',
  ],
  'settings.updated': ['已更新系统关联', 'System integration updated'],
  'settings.updateFailed': [(p) => `更新失败:${p.error}`, (p) => `Could not update: ${p.error}`],
  'link.failed': [(p) => `打开链接失败:${p.error}`, (p) => `Could not open the link: ${p.error}`],

  // ---- drops and the home button ----
  'drop.plainLeft': [
    (p) => `已打开压缩包;${p.n} 个普通文件待压缩列表未加入`,
    (p) => `Opened the archive; ${p.n} other ${plural(p.n, 'file was', 'files were')} not added to the files to compress`,
  ],
  'home.confirmTitle': ['放弃待压缩列表?', 'Discard the files to compress?'],
  'home.confirmText': [
    (p) => `待压缩列表中的 ${p.n} 个项目将被清空。`,
    (p) => `The ${p.n} ${plural(p.n, 'item', 'items')} waiting to be compressed will be cleared.`,
  ],
  'home.confirmOk': ['放弃并返回主页', 'Discard and go home'],
  'home.confirmCancel': ['继续压缩', 'Keep them'],

  // ---- the browse view ----
  'entry.encrypted': ['已加密', 'Encrypted'],
  'entry.folder': [(p) => `文件夹 ${p.name}`, (p) => `Folder ${p.name}`],
  'list.reading': ['正在读取列表…', 'Reading the list…'],
  'list.noMatch': ['没有匹配的条目', 'No matching entries'],
  'list.emptyFolder': ['此文件夹为空', 'This folder is empty'],
  'crumbs.searchAll': ['在整个压缩包中搜索', 'Searching the whole archive'],
  'flat.showFolders': ['🗂 按文件夹显示', '🗂 Folders'],
  'flat.showFlat': ['☰ 平铺显示', '☰ Flat list'],
  'flat.showFoldersTitle': ['切换到文件夹视图', 'Switch to the folder view'],
  'flat.showFlatTitle': ['切换到平铺视图(全部条目与完整路径)', 'Switch to the flat view (all entries with their full paths)'],
  'meta.summary': [
    (p) => `${p.files} 个文件 · 解压后 ${p.size} · ${p.note}`,
    (p) => `${p.files} ${plural(p.count, 'file', 'files')} · ${p.size} unpacked · ${p.note}`,
  ],
  'meta.singleTop': ['单顶层目录 → 智能解压不套娃', 'One top folder → Smart extract adds no folder around it'],
  'meta.newFolder': ['智能解压将创建同名文件夹', 'Smart extract makes a folder of the same name'],
  'meta.mergeFolder': [
    (p) => `智能解压将并入已有文件夹 ${p.name}`,
    (p) => `Smart extract merges into the existing folder ${p.name}`,
  ],
  'open.opening': [(p) => `正在打开 ${p.name}…`, (p) => `Opening ${p.name}…`],
  'open.opened': [(p) => `已打开 ${p.name}`, (p) => `Opened ${p.name}`],
  'open.cancelled': [(p) => `已取消打开 ${p.name}`, (p) => `Stopped opening ${p.name}`],
  'open.failed': [(p) => `打开 ${p.name} 失败:${p.error}`, (p) => `Could not open ${p.name}: ${p.error}`],
  'archive.openFailed': [(p) => `打开失败:${p.name}:${p.error}`, (p) => `Could not open ${p.name}: ${p.error}`],
  'archive.needsPassword': [(p) => `未打开 ${p.name}:需要密码`, (p) => `${p.name} not opened: it needs a password`],
  'archive.pickTitle': ['打开压缩包', 'Open archive'],
  'archive.filterName': ['压缩包', 'Archives'],
  'drag.failed': [(p) => `拖出失败:${p.error}`, (p) => `Could not drag out: ${p.error}`],
  'drag.passwordNoted': ['密码已记下,请再次拖动所选条目', 'Password noted; drag the selection again'],
  'extract.cannotStart': [(p) => `无法开始解压:${p.error}`, (p) => `Could not start extracting: ${p.error}`],
  'extract.pickDest': ['选择解压位置', 'Choose where to extract'],
  'extract.smart': ['⚡ 智能解压', '⚡ Smart extract'],
  'extract.to': ['解压到…', 'Extract to…'],
  'extract.selected': [(p) => `⚡ 解压所选 · ${p.n} 项`, (p) => `⚡ Extract selected · ${p.n}`],
  'extract.selectedTo': ['所选解压到…', 'Extract selected to…'],
  'extract.busyTitle': ['正在解压此压缩包', 'This archive is being extracted'],
  'extract.partialTitle': ['正在读取列表,读完后即可智能解压', 'Reading the list; Smart extract is ready once it is read'],
  'status.reading': [
    (p) => ` · 正在读取列表 ${p.read}${p.total === null ? '' : ` / ${p.total}`}`,
    (p) => ` · reading the list ${p.read}${p.total === null ? '' : ` / ${p.total}`}`,
  ],
  'status.selected': [(p) => `已选 ${p.n} 项 / 共 ${p.shown} 项`, (p) => `${p.n} of ${p.shown} selected`],
  'status.total': [(p) => `共 ${p.shown} 项`, (p) => `${p.shown} ${plural(p.shown, 'item', 'items')}`],

  // ---- the compress view ----
  'compress.count': [(p) => `${p.n} 个项目`, (p) => `${p.n} ${plural(p.count, 'item', 'items')}`],
  'compress.total': [
    (p) => `共 ${p.size}${p.counting ? '(统计中…)' : ''}`,
    (p) => `${p.size} in all${p.counting ? ' (counting…)' : ''}`,
  ],
  'compress.remove': ['移除', 'Remove'],
  'compress.removeItem': [(p) => `移除 ${p.name}`, (p) => `Remove ${p.name}`],
  'compress.defaultName': ['新建压缩包', 'New archive'],
  'compress.pickPlace': ['选择保存位置', 'Choose where to save'],
  'compress.placeTitle': [(p) => `保存到 ${p.place}(点击更改)`, (p) => `Saving to ${p.place} (click to change)`],
  'compress.encrypted': [
    (p) => `${p.label} 使用 AES-256 加密${p.zip ? '(不使用已被破解的传统 ZIP 加密)' : ''};留空则不加密`,
    (p) =>
      `${p.label} is encrypted with AES-256${p.zip ? ' (not the broken legacy ZIP encryption)' : ''}; leave empty for none`,
  ],
  'compress.noEncryption': [
    (p) => `${p.label} 不支持加密;需要密码请选择 ZIP 或 7Z`,
    (p) => `${p.label} cannot be encrypted; choose ZIP or 7Z for a password`,
  ],
  'compress.cannotStart': [(p) => `无法开始压缩:${p.error}`, (p) => `Could not start compressing: ${p.error}`],
  'compress.mismatch': ['两次输入的密码不一致', 'The passwords do not match'],
  'compress.badName': [(p) => `压缩包名称不能含有 “/”:${p.name}`, (p) => `An archive name cannot contain “/”: ${p.name}`],
  'compress.pickFiles': ['选择要压缩的文件', 'Choose files to compress'],
  'compress.pickFolders': ['选择要压缩的文件夹', 'Choose folders to compress'],

  // ---- tasks and toasts ----
  'toast.revealFolder': ['打开文件夹', 'Open folder'],
  'toast.revealFailed': [
    (p) => `无法打开文件夹 ${p.folder}:${p.error}`,
    (p) => `Could not open the folder ${p.folder}: ${p.error}`,
  ],
  'progress.written': [(p) => `已写入 ${p.size}`, (p) => `${p.size} written`],
  'progress.filesOf': [(p) => `${p.done}/${p.total} 个文件`, (p) => `${p.done}/${p.total} files`],
  'progress.files': [(p) => `${p.done} 个文件`, (p) => `${p.done} ${plural(p.done, 'file', 'files')}`],
  'progress.working': ['处理中…', 'Working…'],
  'progress.bytes': [(p) => `${p.done} / ${p.total}(${p.percent}%)`, (p) => `${p.done} / ${p.total} (${p.percent}%)`],
  'task.cancelling': ['正在取消…', 'Cancelling…'],
  'task.failed': [
    (p) => `失败:${p.error}${p.done > 0 ? `(已解压 ${p.done} 个文件)` : ''}`,
    (p) => `Failed: ${p.error}${p.done > 0 ? ` (${p.done} ${plural(p.done, 'file', 'files')} extracted)` : ''}`,
  ],
  // `subject` is " a.zip" (or '') after the verb.
  'task.cancelled': [(p) => `已取消${p.subject}`, (p) => `Cancelled${p.subject === '' ? '' : `:${p.subject}`}`],
  'task.cancelledNothingLeft': [
    (p) => `已取消${p.subject} · 未留下文件`,
    (p) => `Cancelled${p.subject === '' ? '' : `:${p.subject}`} · no files left`,
  ],
  'task.cancelledExtracted': [
    (p) => `已取消${p.subject} · 已解压 ${p.files} 个文件`,
    (p) => `Cancelled${p.subject === '' ? '' : `:${p.subject}`} · ${p.files} ${plural(p.count, 'file', 'files')} extracted`,
  ],
  'task.cancelledLeftIn': [
    (p) => `已取消${p.subject} · 已解压的 ${p.files} 个文件留在 ${p.where}`,
    (p) =>
      `Cancelled${p.subject === '' ? '' : `:${p.subject}`} · ${p.files} extracted ${plural(p.count, 'file', 'files')} left in ${p.where}`,
  ],
  'task.cancelledCompress': [
    (p) => `已取消 · 未完成的压缩包 ${p.name} 可能留在 ${p.folder}`,
    (p) => `Cancelled · the unfinished archive ${p.name} may be left in ${p.folder}`,
  ],
  'task.skipped': [(p) => ` · 跳过 ${p.n} 个`, (p) => ` · ${p.n} skipped`],
  'task.compressed': [
    (p) => `压缩完成:${p.name}${p.size} · ${p.files} 个文件`,
    (p) => `Compressed: ${p.name}${p.size} · ${p.files} ${plural(p.files, 'file', 'files')}`,
  ],
  'task.extracted': [
    (p) => `解压完成:${p.prefix}${p.files} 个文件 · ${p.size}${p.skipped}${p.folder ? `\n解压到 ${p.folder}` : ''}`,
    (p) =>
      `Extracted: ${p.prefix}${p.files} ${plural(p.count, 'file', 'files')} · ${p.size}${p.skipped}${p.folder ? `\nTo ${p.folder}` : ''}`,
  ],
  'task.noPassword': ['已取消:未输入密码', 'Cancelled: no password given'],

  // ---- changing an open archive ----
  'update.busy': ['正在修改此压缩包,请稍候', 'This archive is being changed; please wait'],
  'update.failed': [(p) => `修改失败:${p.error}`, (p) => `Could not change the archive: ${p.error}`],
  'update.added': [
    (p) => `已添加 ${p.n} 项到 ${p.name}`,
    (p) => `Added ${p.n} ${plural(p.n, 'item', 'items')} to ${p.name}`,
  ],
  'update.pickFiles': ['添加文件到压缩包', 'Add files to the archive'],
  'update.selectFirst': ['请先选择要删除的条目', 'Select the entries to delete first'],
  'update.deleteTitle': [(p) => `删除 ${p.n} 项?`, (p) => `Delete ${p.n} ${plural(p.n, 'item', 'items')}?`],
  'update.deleteText': [
    (p) => `将从 ${p.name} 中删除所选的 ${p.n} 项(文件夹连同其中的全部内容)。删除后无法恢复。`,
    (p) =>
      `The ${p.n} selected ${plural(p.n, 'item', 'items')} will be deleted from ${p.name}, folders with everything in them. This cannot be undone.`,
  ],
  'update.deleteOk': [(p) => `删除 ${p.n} 项`, (p) => `Delete ${p.n} ${plural(p.n, 'item', 'items')}`],
  'update.deleted': [
    (p) => `已从 ${p.name} 删除 ${p.n} 项`,
    (p) => `Deleted ${p.n} ${plural(p.n, 'item', 'items')} from ${p.name}`,
  ],
  'update.newName': ['新名称', 'New name'],
  'update.badName': ['名称不能包含 “/”,也不能是 “.” 或 “..”', 'A name cannot contain “/” or be “.” or “..”'],
  'update.nameTaken': [(p) => `此文件夹中已有 “${p.name}”`, (p) => `This folder already has “${p.name}”`],
  'update.renamed': [(p) => `已重命名为 ${p.name}`, (p) => `Renamed to ${p.name}`],
};

function plural(n, one, many) {
  return n === 1 ? one : many;
}

const LANGUAGES = { zh: { column: 0, locale: 'zh-CN', lang: 'zh-CN' }, en: { column: 1, locale: 'en-US', lang: 'en' } };
let current = LANGUAGES.zh;

// 'zh' or 'en'; anything else keeps Chinese.
export function setLanguage(code) {
  current = LANGUAGES[code] || LANGUAGES.zh;
}

export function language() {
  return current === LANGUAGES.en ? 'en' : 'zh';
}

// The text named `key`, with its parameters filled in.
export function t(key, params = {}) {
  const entry = TEXTS[key];
  if (!entry) {
    console.error('sorvik page: no text', key);
    return key;
  }
  const text = entry[current.column];
  return typeof text === 'function' ? text(params) : text;
}

// A count with its digits grouped ("100,000").
export function num(n) {
  return n.toLocaleString(current.locale);
}

// Fills the document's own texts: an element's `data-t` names its text,
// `data-t-title`, `data-t-placeholder` and `data-t-label` its tooltip,
// placeholder and aria-label. Sets the document's language.
export function applyTexts(root = document) {
  document.documentElement.lang = current.lang;
  for (const node of root.querySelectorAll('[data-t]')) node.textContent = t(node.dataset.t);
  for (const node of root.querySelectorAll('[data-t-title]')) node.title = t(node.dataset.tTitle);
  for (const node of root.querySelectorAll('[data-t-placeholder]')) node.placeholder = t(node.dataset.tPlaceholder);
  for (const node of root.querySelectorAll('[data-t-label]')) node.setAttribute('aria-label', t(node.dataset.tLabel));
}

// For the tests: every key, and both texts of one (functions called with
// `params`).
export function textKeys() {
  return Object.keys(TEXTS);
}
