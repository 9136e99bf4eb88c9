// Browse view: folders and breadcrumb, columns and sorting, search, the
// keyboard and mouse selection, extraction and passwords, against the real
// core; commands the core does not have yet are answered by the harness.
'use strict';

const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Harness, until, OPENED } = require('./harness');
const fx = require('./fixtures');

let harness;
let dir;
let s;
before(async () => {
  harness = await new Harness().start();
  dir = fx.tempDir();
});
after(async () => {
  await harness?.close();
  fs.rmSync(dir, { recursive: true, force: true });
});
afterEach(async () => {
  if (s) assert.deepEqual(s.pageErrors, []);
  await s?.close();
  s = null;
});

const rowNames = (page) => page.locator('#entry-list .entry-name').allTextContents();
const crumbs = (page) => page.locator('#crumbs .crumb').allTextContents();
const selectedNames = (page) => page.locator('#entry-list .entry-row.selected .entry-name').allTextContents();
const cursorNames = (page) => page.locator('#entry-list .entry-row.cursor .entry-name').allTextContents();
const row = (page, name) =>
  page.locator('#entry-list .entry-row').filter({ has: page.getByText(name, { exact: true }) });

test('folders: head row, folders first in zh-CN order, breadcrumb, enter and leave, flat view, markup as text', async () => {
  const zip = fx.makeZip(path.join(dir, 'mixed.zip'), [
    ['a-file.txt', 'x'.repeat(2048)],
    ['zeta/', null],
    ['docs/b.txt', 'hi'], // "docs" exists only as the parent of an entry
    ['docs/deep/c.txt', 'c'],
    ['<img src=x onerror=alert(1)>.html', '<b>'],
    ['中文/', null],
    ['北京.txt', '1'],
    ['上海.txt', '22'],
    ['阿拉.txt', '333'],
  ]);
  s = await harness.session();
  s.dialogAnswers.push(zip);
  await s.page.click('#pick-archive-btn');
  await s.page.waitForSelector(OPENED);
  assert.deepEqual(s.dialogs[0].options.filters[0].name, '压缩包');
  assert.equal(await s.page.textContent('#fmt-badge'), 'ZIP');
  assert.equal(await s.page.textContent('#arc-title'), 'mixed.zip');
  assert.equal(await s.page.textContent('#arc-meta'), '7 个文件 · 解压后 2.0 KB · 智能解压将创建同名文件夹');

  const collator = new Intl.Collator('zh-CN');
  const files = ['<img src=x onerror=alert(1)>.html', 'a-file.txt', '北京.txt', '上海.txt', '阿拉.txt'];
  assert.deepEqual(await rowNames(s.page), [...['docs', 'zeta', '中文'].sort(collator.compare), ...files.sort(collator.compare)]);
  assert.deepEqual(
    (await rowNames(s.page)).filter((n) => /^[\u4e00-\u9fff]+\.txt$/.test(n)),
    ['阿拉.txt', '北京.txt', '上海.txt'],
  );
  assert.equal(await s.page.locator('#entry-list img').count(), 0);
  assert.deepEqual(await crumbs(s.page), ['mixed.zip']);
  assert.equal(await row(s.page, 'a-file.txt').locator('.entry-size').textContent(), '2.0 KB');
  assert.match(await row(s.page, 'a-file.txt').locator('.entry-date').textContent(), /^\d{4}-\d\d-\d\d \d\d:\d\d$/);
  assert.equal(await s.page.textContent('#list-status'), '共 8 项');

  // Double click and Enter open folders; the breadcrumb and Backspace lead back.
  await row(s.page, 'docs').dblclick();
  assert.deepEqual(await crumbs(s.page), ['mixed.zip', 'docs']);
  assert.deepEqual(await rowNames(s.page), ['deep', 'b.txt']);
  await s.page.keyboard.press('Enter');
  assert.deepEqual(await crumbs(s.page), ['mixed.zip', 'docs', 'deep']);
  assert.deepEqual(await rowNames(s.page), ['c.txt']);
  await s.page.keyboard.press('Backspace');
  assert.deepEqual(await crumbs(s.page), ['mixed.zip', 'docs']);
  // Going up puts the cursor on the folder we came from; moving through
  // folders never changes what would be extracted.
  assert.deepEqual(await cursorNames(s.page), ['deep']);
  assert.deepEqual(await selectedNames(s.page), []);
  assert.equal(await s.page.textContent('#smart-extract-btn'), '⚡ 智能解压');
  await s.page.keyboard.press('Alt+ArrowUp');
  assert.deepEqual(await crumbs(s.page), ['mixed.zip']);
  await row(s.page, 'docs').dblclick();
  await s.page.locator('#crumbs .crumb').first().click();
  assert.deepEqual(await crumbs(s.page), ['mixed.zip']);

  // The flat view lists every entry with its path.
  await s.page.click('#flat-toggle');
  assert.ok(await s.page.isHidden('#crumbs'));
  const flat = await rowNames(s.page);
  assert.ok(flat.includes('docs/deep/c.txt') && flat.includes('a-file.txt'), flat.join());
  assert.ok(!flat.includes('docs'), 'folders implied by their entries are not entries');
  await s.page.click('#flat-toggle');
  assert.deepEqual(await crumbs(s.page), ['mixed.zip']);
});

test('sorting by each column, reversed, folders first; search with Ctrl+F across the archive', async () => {
  const zip = fx.makeZip(path.join(dir, 'sort.zip'), [
    ['b-dir/', null],
    ['a-dir/', null],
    ['a-dir/readme.md', 'r'],
    ['mid.txt', 'x'.repeat(500)],
    ['big.txt', 'x'.repeat(5000)],
    ['small.txt', 'x'],
    ['deep/er/README.txt', 'y'],
  ]);
  s = await harness.session();
  await s.drop([zip]);
  await s.page.waitForSelector(OPENED);
  assert.deepEqual(await rowNames(s.page), ['a-dir', 'b-dir', 'deep', 'big.txt', 'mid.txt', 'small.txt']);
  const head = (key) => s.page.locator(`#list-head [data-sort="${key}"]`);
  for (const [key, clicks, want] of [
    ['name', 1, ['deep', 'b-dir', 'a-dir', 'small.txt', 'mid.txt', 'big.txt']],
    ['size', 1, ['a-dir', 'b-dir', 'deep', 'small.txt', 'mid.txt', 'big.txt']],
    ['size', 1, ['deep', 'b-dir', 'a-dir', 'big.txt', 'mid.txt', 'small.txt']],
    ['packed', 1, ['a-dir', 'b-dir', 'deep', 'small.txt', 'mid.txt', 'big.txt']],
  ]) {
    for (let i = 0; i < clicks; i++) await head(key).click();
    assert.deepEqual(await rowNames(s.page), want, `${key} ${clicks}`);
  }
  assert.equal(await head('packed').getAttribute('data-dir'), 'asc');
  assert.equal(await s.page.locator('#list-head [aria-sort="ascending"]').count(), 1);
  await head('name').click();

  // Ctrl+F: case-insensitive, any part of the name, paths shown, whole archive.
  await s.page.locator('#entry-list').focus();
  await s.page.keyboard.press('Control+f');
  assert.equal(await s.page.evaluate(() => document.activeElement.id), 'search-input');
  await s.page.keyboard.type('READ');
  await until(async () => (await rowNames(s.page)).length === 2, 5000, 'the search');
  assert.deepEqual(await rowNames(s.page), ['a-dir/readme.md', 'deep/er/README.txt']);
  await s.page.keyboard.type('zzz');
  await until(async () => (await s.page.isVisible('#entry-empty')), 5000, 'no match');
  assert.equal(await s.page.textContent('#entry-empty'), '没有匹配的条目');
  await s.page.keyboard.press('Escape');
  await until(async () => (await rowNames(s.page)).length === 6, 5000, 'the search to clear');
});

test('selection: click, Ctrl, Shift, Ctrl+A, Esc, arrows and Space; a folder goes with its slash; extract to', async () => {
  const zip = fx.makeZip(path.join(dir, 'proj.zip'), [
    ['proj/', null],
    ['proj/docs/', null],
    ['proj/docs/a.txt', 'a'],
    ['proj/b.txt', 'b'],
    ['proj/c.txt', 'c'],
    ['proj/d.txt', 'd'],
  ]);
  s = await harness.session();
  await s.drop([zip]);
  await s.page.waitForSelector(OPENED);
  assert.match(await s.page.textContent('#arc-meta'), / · 单顶层目录 → 智能解压不套娃$/);
  await row(s.page, 'proj').dblclick();
  assert.deepEqual(await rowNames(s.page), ['docs', 'b.txt', 'c.txt', 'd.txt']);

  await row(s.page, 'b.txt').click();
  await row(s.page, 'd.txt').click();
  assert.deepEqual(await selectedNames(s.page), ['d.txt']);
  await row(s.page, 'docs').click({ modifiers: ['Control'] });
  assert.deepEqual(await selectedNames(s.page), ['docs', 'd.txt']);
  assert.equal(await s.page.textContent('#smart-extract-btn'), '⚡ 解压所选 · 2 项');
  assert.equal(await s.page.textContent('#extract-to-btn'), '所选解压到…');
  await row(s.page, 'b.txt').click();
  await row(s.page, 'd.txt').click({ modifiers: ['Shift'] });
  assert.deepEqual(await selectedNames(s.page), ['b.txt', 'c.txt', 'd.txt']);
  // Row texts are never selected as page text.
  assert.equal(await s.page.evaluate(() => String(window.getSelection())), '');
  await s.page.keyboard.press('Escape');
  assert.deepEqual(await selectedNames(s.page), []);
  assert.ok(await s.page.isHidden('#clear-selection-btn'));
  await s.page.keyboard.press('Control+a');
  assert.equal((await selectedNames(s.page)).length, 4);
  await s.page.click('#clear-selection-btn');
  assert.deepEqual(await selectedNames(s.page), []);

  // Keyboard only: Home, arrows, Shift+arrow, Ctrl+arrow and Space.
  await s.page.locator('#entry-list').focus();
  await s.page.keyboard.press('Home');
  assert.deepEqual(await cursorNames(s.page), ['docs']);
  assert.deepEqual(await selectedNames(s.page), []);
  await s.page.keyboard.press('ArrowDown');
  assert.deepEqual(await selectedNames(s.page), []);
  await s.page.keyboard.press('Shift+ArrowDown');
  assert.deepEqual(await selectedNames(s.page), ['b.txt', 'c.txt']);
  await s.page.keyboard.press('Control+ArrowUp');
  await s.page.keyboard.press('Control+ArrowUp');
  await s.page.keyboard.press('Space');
  assert.deepEqual(await selectedNames(s.page), ['docs', 'b.txt', 'c.txt']);
  await s.page.keyboard.press('Control+ArrowDown');
  await s.page.keyboard.press('Space');
  assert.deepEqual(await selectedNames(s.page), ['docs', 'c.txt']);

  const dest = path.join(dir, 'picked');
  s.dialogAnswers.push(dest);
  await s.page.click('#extract-to-btn');
  await s.waitToast(/^解压完成:/);
  assert.deepEqual(s.callsOf('extract_archive').at(-1), {
    path: zip,
    dest,
    password: null,
    selection: ['proj/docs/', 'proj/c.txt'],
    onConflict: 'ask',
  });
  assert.deepEqual(fx.listFiles(dest), ['proj/c.txt', 'proj/docs/a.txt']);
  // The selection stays after an extraction.
  assert.equal(await s.page.textContent('#smart-extract-btn'), '⚡ 解压所选 · 2 项');
});

test('failed open keeps the archive shown and names the file; a start failure keeps the view', async () => {
  const one = fx.makeZip(path.join(dir, 'one.zip'), [['a.txt', 'a'], ['b.txt', 'b']]);
  const two = fx.makeZip(path.join(dir, 'two.zip'), [['c.txt', 'c']]);
  const broken = fx.writeFile(path.join(dir, 'broken.zip'), 'PK\u0003\u0004 this is not really a zip file');
  s = await harness.session();
  await s.drop([one]);
  await s.page.locator('#entry-list .entry-row').first().click();
  await s.drop([broken]);
  assert.match(await s.waitToast(/^打开失败:/), /^打开失败:broken\.zip:.+/);
  assert.equal(await s.page.getAttribute('#toast', 'class'), 'toast visible error');
  assert.equal(await s.page.textContent('#arc-title'), 'one.zip');
  assert.equal(await s.page.textContent('#smart-extract-btn'), '⚡ 解压所选 · 1 项');
  assert.ok(await s.page.isEnabled('#smart-extract-btn'));

  s.dialogAnswers.push(path.join(one, 'inside-a-file'));
  await s.page.click('#extract-to-btn');
  assert.match(await s.waitToast(/^无法开始解压:/), /^无法开始解压:.+/);
  assert.ok(await s.page.isVisible('#browse-view'));
  assert.ok(await s.page.isHidden('#progress-card.visible'));
  // The refused start does not hold the buttons.
  assert.ok(await s.page.isEnabled('#smart-extract-btn'));

  await s.drop([two]);
  await s.page.waitForFunction(() => document.getElementById('arc-title').textContent === 'two.zip');
  assert.equal(await s.page.textContent('#smart-extract-btn'), '⚡ 智能解压');
});

test('encrypted ZIP: own password dialog, wrong then right, Esc gives up; the native prompt is never used', async () => {
  const zip = fx.makeEncryptedZip(path.join(dir, 'secret.zip'), 'pw123', [['s.txt', 'secret text']]);
  s = await harness.session();
  await s.drop([zip]);
  await s.page.waitForSelector(OPENED);
  const dest = path.join(dir, 'secret-out');
  s.dialogAnswers.push(dest);
  await s.page.click('#extract-to-btn');
  await s.page.waitForSelector('#password-modal.visible');
  assert.equal(await s.page.evaluate(() => document.activeElement.id), 'password-input');
  assert.equal(await s.page.getAttribute('#password-input', 'type'), 'password');
  assert.ok(await s.page.isHidden('#password-error'));
  await s.page.click('#password-show');
  assert.equal(await s.page.getAttribute('#password-input', 'type'), 'text');
  await s.page.click('#password-show');
  await s.page.keyboard.type('wrong');
  await s.page.keyboard.press('Enter');
  // Asked again, saying the last one was wrong.
  await until(async () => s.callsOf('extract_archive').length === 2, 10000, 'the retry');
  await s.page.waitForSelector('#password-error:not([hidden])');
  assert.equal(await s.page.textContent('#password-error'), '密码错误,请重试');
  assert.equal(await s.page.inputValue('#password-input'), '');
  await s.page.fill('#password-input', 'pw123');
  await s.page.click('#password-ok');
  assert.equal(await s.waitToast(/^解压完成:/), `解压完成:secret.zip · 1 个文件 · 11 B\n解压到 ${dest}`);
  assert.deepEqual(
    s.callsOf('extract_archive').map((a) => [a.dest, a.password]),
    [[dest, null], [dest, 'wrong'], [dest, 'pw123']],
  );
  assert.equal(fs.readFileSync(path.join(dest, 's.txt'), 'utf8'), 'secret text');

  // The right password is remembered for this archive.
  fs.rmSync(dest, { recursive: true });
  const mark = await s.toastCount();
  await s.page.click('#smart-extract-btn');
  await until(() => s.callsOf('extract_archive').length === 4, 10000, 'the next extraction');
  assert.equal(s.callsOf('extract_archive')[3].password, 'pw123');
  await s.waitToast(/^解压完成:/, mark);

  // Another archive: Esc gives up with a neutral toast.
  const other = fx.makeEncryptedZip(path.join(dir, 'other.zip'), 'x', [['o.txt', 'o']]);
  await s.drop([other]);
  await s.page.waitForFunction(() => document.getElementById('arc-title').textContent === 'other.zip');
  await s.page.click('#smart-extract-btn');
  await s.page.waitForSelector('#password-modal.visible');
  await s.page.keyboard.press('Escape');
  assert.equal(await s.waitToast(/^已取消:/), '已取消:未输入密码');
  assert.ok(await s.page.isHidden('#password-modal.visible'));
  assert.deepEqual(s.prompts, []);
});

test('drag out: a move from a selected row asks the host for start_drag, in the window only; presses elsewhere select; passwords first', async () => {
  const zip = fx.makeZip(path.join(dir, 'drag', 'd.zip'), [['a.txt', 'a'], ['b.txt', 'b'], ['sub/c.txt', 'c']]);
  const enc = fx.makeEncryptedZip(path.join(dir, 'drag', 'enc.zip'), 'right', [['e.txt', 'e']]);
  // Presses the mouse on the named row and moves it by `dy` with the
  // button held, then lets go.
  const dragFrom = async (page, name, dy = 40) => {
    const box = await row(page, name).boundingBox();
    await page.mouse.move(box.x + 60, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + 60, box.y + box.height / 2 + dy, { steps: 4 });
    await page.mouse.up();
  };

  // In a browser the rows are not dragged out: a drag is only a drag.
  s = await harness.session({ overrides: { start_drag: () => ({ dropped: true }) } });
  await s.drop([zip]);
  await s.page.waitForSelector(OPENED);
  await row(s.page, 'a.txt').click();
  await dragFrom(s.page, 'a.txt');
  assert.deepEqual(s.callsOf('start_drag'), []);
  assert.deepEqual(await selectedNames(s.page), ['a.txt']);
  await s.close();

  const answers = [];
  s = await harness.session({
    inWindow: true,
    overrides: {
      start_drag: (args) => (answers.length > 0 ? answers.shift()(args) : { dropped: true }),
    },
  });
  await s.drop([zip]);
  await s.page.waitForSelector(OPENED);
  await row(s.page, 'a.txt').click();
  await row(s.page, 'sub').click({ modifiers: ['Control'] });
  // A press without a move, or a move under the threshold, is a click.
  await dragFrom(s.page, 'a.txt', 2);
  assert.deepEqual(s.callsOf('start_drag'), []);
  assert.deepEqual(await selectedNames(s.page), ['a.txt']);
  await row(s.page, 'sub').click({ modifiers: ['Control'] });
  await dragFrom(s.page, 'a.txt');
  await until(() => s.callsOf('start_drag').length === 1, 5000, 'start_drag');
  // The selection in the order shown, a folder with its slash; no password.
  assert.deepEqual(s.callsOf('start_drag'), [{ path: zip, entries: ['sub/', 'a.txt'] }]);
  // The release that ends the drag keeps the selection.
  assert.deepEqual(await selectedNames(s.page), ['sub', 'a.txt']);
  // A drag from a row that is not selected selects nothing new and drags nothing.
  await dragFrom(s.page, 'b.txt');
  assert.equal(s.callsOf('start_drag').length, 1);
  await row(s.page, 'b.txt').click();
  assert.deepEqual(await selectedNames(s.page), ['b.txt']);
  // A host failure is named.
  answers.push(() => Promise.reject('无法开始拖动'));
  const mark = await s.toastCount();
  await dragFrom(s.page, 'b.txt');
  assert.equal(await s.waitToast(/^拖出失败/, mark), '拖出失败:无法开始拖动');

  // Encrypted: the password is asked first and the user drags again; a
  // wrong one (the host's extraction refuses it) is asked again.
  await s.drop([enc]);
  await s.page.waitForFunction(() => document.getElementById('arc-title').textContent === 'enc.zip');
  await row(s.page, 'e.txt').click();
  await dragFrom(s.page, 'e.txt');
  await s.page.waitForSelector('#password-modal.visible');
  assert.ok(await s.page.isHidden('#password-error'));
  await s.page.keyboard.type('wrong');
  await s.page.keyboard.press('Enter');
  assert.equal(await s.waitToast(/^密码已记下/), '密码已记下,请再次拖动所选条目');
  assert.equal(s.callsOf('start_drag').length, 2);
  answers.push((args) => (args.password === 'right' ? { dropped: true } : Promise.reject({ message: '该压缩包已加密,需要正确密码', kind: 'wrong-password' })));
  await dragFrom(s.page, 'e.txt');
  await s.page.waitForSelector('#password-error:not([hidden])');
  await s.page.keyboard.type('right');
  await s.page.keyboard.press('Enter');
  await until(async () => (await s.toastLog()).filter((t) => t.startsWith('密码已记下')).length === 2, 5000, 'the second note');
  await dragFrom(s.page, 'e.txt');
  await until(() => s.callsOf('start_drag').length === 4, 5000, 'the drag with the password');
  assert.deepEqual(
    s.callsOf('start_drag').slice(2).map((a) => [a.entries, a.password]),
    [[['e.txt'], 'wrong'], [['e.txt'], 'right']],
  );
  assert.deepEqual(s.prompts, []);
});

test('encrypted names: open_archive asks for the password, opens again, and extraction uses it', async () => {
  s = await harness.session();
  const listing = {
    path: '/data/hidden.7z',
    format: '7Z',
    fileCount: 1,
    totalUnpacked: 5,
    singleTopDir: false,
    suggestedDir: '/data/hidden',
    entries: [{ name: 'x.txt', is_dir: false, size: 5, compressed_size: 9, modified: 0, kind: 'file', encrypted: true }],
  };
  s.overrides.set('open_archive', (args) => {
    if (args.password === 'open-sesame') return listing;
    throw { message: '该压缩包已加密,需要正确密码', kind: 'wrong-password' };
  });
  s.overrides.set('extract_archive', () => 41);
  await s.launch('open', ['/data/hidden.7z']);
  await s.page.waitForSelector('#password-modal.visible');
  assert.equal(await s.page.textContent('#password-file'), 'hidden.7z');
  await s.page.keyboard.type('nope');
  await s.page.keyboard.press('Enter');
  await s.page.waitForSelector('#password-error:not([hidden])');
  await s.page.keyboard.type('open-sesame');
  await s.page.keyboard.press('Enter');
  await s.page.waitForSelector(OPENED);
  // Each open names its listing afresh (its entries arrive as events).
  const opens = s.callsOf('open_archive');
  assert.equal(new Set(opens.map((a) => a.listingId)).size, 3);
  assert.deepEqual(opens.map(({ listingId, ...rest }) => rest), [
    { path: '/data/hidden.7z' },
    { path: '/data/hidden.7z', password: 'nope' },
    { path: '/data/hidden.7z', password: 'open-sesame' },
  ]);
  assert.equal(await row(s.page, 'x.txt').locator('.entry-lock').count(), 1);
  await s.page.click('#smart-extract-btn');
  await until(() => s.callsOf('extract_archive').length === 1, 5000, 'the extraction');
  assert.equal(s.callsOf('extract_archive')[0].password, 'open-sesame');

  // While it runs, no second extraction of the same archive starts.
  assert.ok(await s.page.isDisabled('#smart-extract-btn'));
  assert.ok(await s.page.isDisabled('#extract-to-btn'));
  await s.page.$eval('#smart-extract-btn', (b) => {
    b.disabled = false;
    b.click();
  });
  await s.page.waitForTimeout(100);
  assert.equal(s.callsOf('extract_archive').length, 1);
  await s.emit('task-done', { taskId: 41, ok: true, stats: { files: 1, dirs: 0, bytes: 5, outputDir: '/data/hidden' } });
  await until(() => s.page.isEnabled('#smart-extract-btn'), 5000, 'the buttons to come back');
});

test('open an entry: double click and Enter call open_entry; a wrong password asks again; links show targets', async () => {
  s = await harness.session();
  s.overrides.set('open_archive', () => ({
    path: '/data/p.zip',
    format: 'ZIP',
    fileCount: 2,
    totalUnpacked: 3,
    singleTopDir: false,
    suggestedDir: '/data/p',
    entries: [
      { name: 'a.txt', is_dir: false, size: 3, compressed_size: 3, modified: 0, kind: 'file', encrypted: true },
      { name: 'ln', is_dir: false, size: 0, compressed_size: 0, modified: 0, kind: 'symlink', target: 'a.txt' },
    ],
  }));
  s.overrides.set('open_entry', (args) => {
    if (args.password !== 'good') throw { message: '该压缩包已加密,需要正确密码', kind: 'wrong-password' };
    return true;
  });
  await s.launch('open', ['/data/p.zip']);
  await s.page.waitForSelector(OPENED);
  assert.equal(await row(s.page, 'ln').locator('.entry-target').textContent(), '→ a.txt');
  await row(s.page, 'a.txt').dblclick();
  // Encrypted: the password is asked before anything is extracted.
  await s.page.waitForSelector('#password-modal.visible');
  assert.deepEqual(s.callsOf('open_entry'), []);
  await s.page.keyboard.type('bad');
  await s.page.keyboard.press('Enter');
  await s.page.waitForSelector('#password-error:not([hidden])');
  await s.page.keyboard.type('good');
  await s.page.keyboard.press('Enter');
  await s.waitToast(/^已打开 a\.txt$/);
  assert.deepEqual(s.callsOf('open_entry'), [
    { path: '/data/p.zip', entry: 'a.txt', password: 'bad' },
    { path: '/data/p.zip', entry: 'a.txt', password: 'good' },
  ]);
  // Enter on the focused row opens it again with the remembered password.
  await s.page.locator('#entry-list').focus();
  await s.page.keyboard.press('Enter');
  await until(() => s.callsOf('open_entry').length === 3, 5000, 'the second open');
  assert.equal(s.callsOf('open_entry')[2].password, 'good');
});

test('conflict dialog: names, sizes and dates; each choice and apply-to-all reach resolve_conflict; 停止 and Esc stop the task', async () => {
  s = await harness.session();
  s.overrides.set('resolve_conflict', () => null);
  s.overrides.set('cancel_task', () => null);
  const conflict = (taskId, entryName) => ({
    taskId,
    entryName,
    path: `/out/${entryName}`,
    existing: { size: 1024, modified: 1700000000 },
    incoming: { size: 2048, modified: 1710000000 },
  });
  await s.emit('task-conflict', conflict(5, 'docs/report.txt'));
  await s.page.waitForSelector('#conflict-modal.visible');
  assert.equal(await s.page.textContent('#conflict-name'), 'report.txt');
  assert.equal(await s.page.textContent('#conflict-path'), '/out/docs/report.txt');
  assert.match(await s.page.textContent('#conflict-existing'), /^1\.0 KB · \d{4}-\d\d-\d\d \d\d:\d\d$/);
  assert.match(await s.page.textContent('#conflict-incoming'), /^2\.0 KB · /);
  // Two more arrive while the first is asked: they wait their turn.
  await s.emit('task-conflict', conflict(5, 'b.txt'));
  await s.emit('task-conflict', conflict(5, 'c.txt'));
  await s.page.click('#conflict-overwrite');
  await until(async () => (await s.page.textContent('#conflict-name')) === 'b.txt', 5000, 'the second conflict');
  await s.page.check('#conflict-all');
  await s.page.click('#conflict-rename');
  await until(async () => (await s.page.textContent('#conflict-name')) === 'c.txt', 5000, 'the third conflict');
  assert.equal(await s.page.isChecked('#conflict-all'), false);
  await s.page.click('#conflict-skip');
  await until(() => s.callsOf('resolve_conflict').length === 3, 5000, 'three answers');
  assert.deepEqual(s.callsOf('resolve_conflict'), [
    { taskId: 5, choice: 'overwrite', applyToAll: false },
    { taskId: 5, choice: 'rename', applyToAll: true },
    { taskId: 5, choice: 'skip', applyToAll: false },
  ]);
  assert.ok(await s.page.isHidden('#conflict-modal.visible'));
  // 停止 stops the whole task; its questions still waiting are dropped.
  await s.emit('task-conflict', conflict(7, 'x.txt'));
  await s.emit('task-conflict', conflict(7, 'y.txt'));
  await s.page.waitForSelector('#conflict-modal.visible');
  await s.page.click('#conflict-cancel');
  await until(() => s.callsOf('cancel_task').length === 1, 5000, 'the cancel');
  assert.deepEqual(s.callsOf('cancel_task'), [{ taskId: 7 }]);
  await s.page.waitForTimeout(100);
  assert.ok(await s.page.isHidden('#conflict-modal.visible'));
  // Esc does the same.
  await s.emit('task-conflict', conflict(8, 'z.txt'));
  await s.page.waitForSelector('#conflict-modal.visible');
  await s.page.keyboard.press('Escape');
  await until(() => s.callsOf('cancel_task').length === 2, 5000, 'the second cancel');
  assert.equal(s.callsOf('resolve_conflict').length, 3);
  // A conflict of a task that has ended is not asked.
  await s.emit('task-done', { taskId: 6, ok: false, error: '已取消', kind: 'cancelled' });
  await s.emit('task-conflict', conflict(6, 'late.txt'));
  await s.page.waitForTimeout(100);
  assert.ok(await s.page.isHidden('#conflict-modal.visible'));
});

// A block of open_archive's compact form, as the core sends it.
function columns(entries) {
  return {
    count: entries.length,
    names: entries.map((e) => e.name).join('\n'),
    kinds: entries.map((e) => (e.name.endsWith('/') ? 'd' : 'f')).join(''),
    size: entries.map((e) => e.size ?? 0),
    packed: entries.map((e) => e.size ?? 0),
    modified: entries.map(() => 1700000000),
    mode: entries.map(() => null),
    targets: {},
  };
}

test('a listing arriving in blocks: first screen from the first, smart extract waits, the view survives the rest', async () => {
  s = await harness.session();
  const first = [{ name: 'top/' }, { name: 'top/a/' }, { name: 'top/a/1.txt', size: 1 }, { name: 'top/b.txt', size: 2 }];
  const later = [];
  for (let i = 0; i < 300; i++) later.push({ name: `top/a/f${String(i).padStart(3, '0')}.txt`, size: i });
  later.push({ name: 'top/z.txt', size: 5 });
  let answer;
  const answered = new Promise((resolve) => {
    answer = resolve;
  });
  s.overrides.set('open_archive', async (args) => {
    await s.emit('archive-entries', { listingId: args.listingId, first: 0, path: '/data/blocks.zip', format: 'ZIP', columns: columns(first) });
    // A stale block of another listing is ignored.
    await s.emit('archive-entries', { listingId: 'nobody', first: 0, columns: columns([{ name: 'stray.txt' }]) });
    await answered;
    await s.emit('archive-entries', { listingId: args.listingId, first: 4, columns: columns(later.slice(0, 150)) });
    await s.emit('archive-entries', { listingId: args.listingId, first: 154, columns: columns(later.slice(150)) });
    return {
      path: '/data/blocks.zip',
      format: 'ZIP',
      entryCount: 305,
      fileCount: 303,
      totalUnpacked: 44858,
      suggestedDir: '/data',
      singleTopDir: true,
    };
  });
  s.overrides.set('extract_archive', () => 77);
  await s.launch('open', ['/data/blocks.zip']);
  // The first block is on screen while the rest has not come.
  await s.page.waitForSelector('#browse-view:not([hidden]) #entry-list[aria-busy="true"]');
  await until(async () => (await rowNames(s.page)).join() === 'top', 5000, 'the first screen');
  assert.equal(await s.page.textContent('#arc-meta'), '正在读取列表…');
  assert.ok(await s.page.isDisabled('#smart-extract-btn'));
  await row(s.page, 'top').dblclick();
  await row(s.page, 'a').dblclick();
  assert.deepEqual(await crumbs(s.page), ['blocks.zip', 'top', 'a']);
  await row(s.page, '1.txt').click();
  assert.deepEqual(await selectedNames(s.page), ['1.txt']);

  answer();
  await s.page.waitForSelector(OPENED);
  assert.equal(await s.page.textContent('#arc-meta'), '303 个文件 · 解压后 43.8 KB · 单顶层目录 → 智能解压不套娃');
  // Still in the folder the user entered, with the selection kept.
  assert.deepEqual(await crumbs(s.page), ['blocks.zip', 'top', 'a']);
  assert.deepEqual(await selectedNames(s.page), ['1.txt']);
  assert.equal(await s.page.textContent('#list-status'), '已选 1 项 / 共 301 项');
  await s.page.click('#smart-extract-btn');
  await until(() => s.callsOf('extract_archive').length === 1, 5000, 'the extraction');
  assert.deepEqual(s.callsOf('extract_archive')[0].selection, ['top/a/1.txt']);
  assert.equal(s.callsOf('extract_archive')[0].dest, '/data');
});

test('the answer before its blocks (the window may deliver it first): the view waits for every entry it counts', async () => {
  s = await harness.session();
  const entries = [{ name: 'only/' }, { name: 'only/x.txt', size: 3 }, { name: 'only/y.txt', size: 4 }];
  let listingId;
  s.overrides.set('open_archive', (args) => {
    listingId = args.listingId;
    return { path: '/data/late.zip', format: 'ZIP', entryCount: 3, fileCount: 2, totalUnpacked: 7, suggestedDir: '/data', singleTopDir: true };
  });
  await s.launch('open', ['/data/late.zip']);
  await s.page.waitForSelector('#browse-view:not([hidden]) #entry-list[aria-busy="true"]');
  assert.equal(await s.page.textContent('#entry-empty'), '正在读取列表…');
  assert.ok(await s.page.isDisabled('#smart-extract-btn'));
  await s.emit('archive-entries', { listingId, first: 0, path: '/data/late.zip', format: 'ZIP', columns: columns(entries.slice(0, 2)) });
  await until(async () => (await rowNames(s.page)).join() === 'only', 5000, 'the first block');
  assert.ok(await s.page.isDisabled('#smart-extract-btn'));
  await s.emit('archive-entries', { listingId, first: 2, columns: columns(entries.slice(2)) });
  await s.page.waitForSelector(OPENED);
  assert.ok(await s.page.isEnabled('#smart-extract-btn'));
  await row(s.page, 'only').dblclick();
  assert.deepEqual(await rowNames(s.page), ['x.txt', 'y.txt']);
});

test('a 100,000-entry archive: only the rows in sight are drawn; scrolling, Ctrl+A and End reach the last entry', async () => {
  const zip = fx.makeZip(path.join(dir, 'huge.zip'), [['top.txt', 't']], {
    generated: 99999,
    pattern: 'entry-%06d.txt',
  });
  s = await harness.session();
  await s.drop([zip]);
  await s.page.waitForSelector(OPENED, { timeout: 60000 });
  assert.match(await s.page.textContent('#arc-meta'), /^100,000 个文件 · /);
  // The entries came in several blocks ahead of the answer.
  assert.ok(s.lines.filter((l) => l.event === 'archive-entries').length > 3);
  // The rest of the listing is read in the background; the count ends whole.
  await s.page.waitForFunction(() => document.getElementById('list-status').textContent === '共 100000 项', null, {
    timeout: 60000,
  });
  const drawn = await s.page.locator('#entry-list .entry-row').count();
  assert.ok(drawn > 10 && drawn < 80, `${drawn} rows drawn`);
  await s.page.locator('#entry-list').focus();
  await s.page.keyboard.press('End');
  await until(async () => (await rowNames(s.page)).includes('top.txt'), 5000, 'the last row');
  assert.deepEqual(await cursorNames(s.page), ['top.txt']);
  assert.deepEqual(await selectedNames(s.page), []);
  await s.page.keyboard.press('Control+a');
  assert.equal(await s.page.textContent('#smart-extract-btn'), '⚡ 解压所选 · 100000 项');
  assert.ok((await s.page.locator('#entry-list .entry-row').count()) < 80);
});
