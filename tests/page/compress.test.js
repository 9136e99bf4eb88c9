// Compress view: gathering items, options, the proposed name and compressing.
'use strict';

const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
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


test('add by button, skip duplicates, remove items, back to the empty view', async () => {
  const work = path.join(dir, 'gather');
  const a = fx.writeFile(path.join(work, 'report.docx'), 'a');
  const b = fx.writeFile(path.join(work, '<img src=x>.js'), 'b');
  const folder = path.join(work, 'photos');
  fs.mkdirSync(folder);
  fx.writeFile(path.join(folder, 'x.bin'), 'x'.repeat(3000));
  fx.writeFile(path.join(folder, 'sub', 'y.bin'), 'y'.repeat(2000));
  s = await harness.session();
  s.dialogAnswers.push([a, b]);
  await s.page.click('#pick-files-btn');
  assert.deepEqual(s.dialogs[0], { type: 'open', options: { title: '选择要压缩的文件', multiple: true } });
  await s.page.waitForSelector('#compress-view:not([hidden])');
  // A drop of plain items appends to the list; a path already there is skipped.
  await s.drop([b]);
  // Folders have their own chooser (one GTK chooser picks files or folders).
  s.dialogAnswers.push([folder]);
  await s.page.click('#comp-add-folders');
  assert.deepEqual(s.dialogs[1], { type: 'open', options: { title: '选择要压缩的文件夹', multiple: true, directory: true } });

  assert.equal(await s.page.textContent('#comp-count'), '3 个项目');
  assert.equal(await s.page.textContent('#compress-view .arc-title'), '3 个项目 待压缩');
  await until(async () => (await s.page.textContent('#comp-size')) === '共 4.9 KB', 5000, 'the sizes');
  assert.equal(await s.page.textContent('#compress-view .badge.comp'), '压缩');
  const names = s.page.locator('#comp-list .entry-name');
  assert.deepEqual(await names.allTextContents(), ['report.docx', '<img src=x>.js', 'photos']);
  assert.deepEqual(await Promise.all([0, 1, 2].map((i) => names.nth(i).getAttribute('title'))), [a, b, folder]);
  assert.equal(await s.page.locator('#comp-list img').count(), 0);
  // Folders are drawn as folders, with their total size.
  assert.deepEqual(
    await s.page.locator('#comp-list svg').evaluateAll((svgs) => svgs.map((x) => x.dataset.icon)),
    ['word', 'code', 'dir'],
  );
  assert.deepEqual(await s.page.locator('#comp-list .entry-size').allTextContents(), ['1 B', '1 B', '4.9 KB']);
  assert.equal(await s.page.getAttribute('#comp-list .row-remove >> nth=0', 'title'), '移除');
  assert.ok(await s.page.isVisible('#action-compress'));
  assert.ok(await s.page.isHidden('#action-browse'));

  await s.page.locator('#comp-list .row-remove').nth(1).click();
  assert.deepEqual(await names.allTextContents(), ['report.docx', 'photos']);
  assert.equal(await s.page.textContent('#comp-count'), '2 个项目');
  await s.page.locator('#comp-list .row-remove').nth(0).click();
  await s.page.locator('#comp-list .row-remove').nth(0).click();
  assert.ok(await s.page.isVisible('#empty-view'));
  assert.ok(await s.page.isHidden('#action-browse'));
  assert.ok(await s.page.isHidden('#action-compress'));
  // The compress button with nothing gathered does nothing.
  await s.page.$eval('#compress-btn', (b) => b.click());
  assert.deepEqual(s.callsOf('compress_files'), []);
});

test('options persist across views; name, place and format up front, the extension following the format; ZIP and 7Z written', async () => {
  const work = path.join(dir, 'work');
  const report = fx.writeFile(path.join(work, 'report.final.docx'), 'report body');
  const other = fx.writeFile(path.join(work, 'notes.txt'), 'notes');
  const zip = fx.makeZip(path.join(dir, 'opened.zip'), [['x.txt', 'x']]);
  s = await harness.session();

  await s.drop([report]);
  await s.page.click('#fmt-7z');
  await s.page.click('#lvl-max');
  assert.deepEqual(await s.page.locator('#action-compress .active').allTextContents(), ['7Z', '极限']);
  await s.drop([zip]);
  await s.page.waitForSelector(OPENED);
  // (Files dropped on an open archive are added to it; a compress request
  // starts a new list.)
  await s.launch('compress', [report]);
  await s.page.waitForSelector('#compress-view:not([hidden])');
  assert.deepEqual(await s.page.locator('#action-compress .active').allTextContents(), ['7Z', '极限']);
  assert.equal(await s.page.textContent('#comp-count'), '1 个项目');
  // Name and place are shown before anything starts; the extension is the format's.
  assert.equal(await s.page.inputValue('#comp-name'), 'report.final');
  assert.equal(await s.page.textContent('#comp-ext'), '.7z');
  assert.equal(await s.page.textContent('#comp-place-text'), 'work');
  // Every writable format of the core's table has its button.
  const buttons = await s.page.locator('#fmt-segment button').allTextContents();
  assert.deepEqual(buttons.slice(0, 2), ['ZIP', '7Z']);
  for (const label of ['TAR', 'TAR.GZ', 'TAR.BZ2', 'TAR.XZ', 'TAR.ZST']) assert.ok(buttons.includes(label), label);

  await s.page.click('#fmt-zip');
  assert.equal(await s.page.textContent('#comp-ext'), '.zip');
  await s.page.click('#lvl-fast');
  // The name is taken: the next free number keeps the user's files.
  fx.writeFile(path.join(work, 'report.final.zip'), 'taken');
  fx.writeFile(path.join(work, 'report.final (2).zip'), 'taken');
  await s.page.click('#compress-btn');
  const text = await s.waitToast(/^(压缩完成|失败|无法开始压缩)/);
  const first = path.join(work, 'report.final (3).zip');
  assert.deepEqual(s.callsOf('compress_files').at(-1), {
    args: { sources: [report], dest: first, format: 'zip', level: 'fast' },
    password: null,
  });
  assert.deepEqual(s.dialogs.filter((d) => d.type === 'save'), []);
  // Compressing after an archive had been open reports a compression,
  // naming the new archive and its size on disk.
  const sizeText = (file) => s.page.evaluate((n) => window.sorvikPage.formatSize(n), fs.statSync(file).size);
  assert.equal(text, `压缩完成:report.final (3).zip · ${await sizeText(first)} · 1 个文件`);
  assert.equal(await s.page.textContent('#toast .toast-action'), '打开文件夹');
  assert.deepEqual(fx.zipNames(first), ['report.final.docx']);
  // The list stays for another run.
  assert.equal(await s.page.textContent('#comp-count'), '1 个项目');

  // Another place and a typed name; a typed extension is not doubled.
  const out = path.join(dir, 'out');
  fs.mkdirSync(out);
  s.dialogAnswers.push(out);
  await s.page.click('#comp-place');
  assert.deepEqual(s.dialogs.at(-1), { type: 'open', options: { title: '选择保存位置', directory: true, defaultPath: work } });
  await until(async () => (await s.page.textContent('#comp-place-text')) === 'out', 5000, 'the place');
  await s.page.fill('#comp-name', 'packed.zip');
  const mark0 = await s.toastCount();
  await s.page.click('#compress-btn');
  await s.waitToast(/^(压缩完成|失败|无法开始压缩)/, mark0);
  const dest = path.join(out, 'packed.zip');
  assert.equal(s.callsOf('compress_files').at(-1).args.dest, dest);
  assert.deepEqual(fx.zipNames(dest), ['report.final.docx']);

  // Several items, as 7Z: the typed name and the place stay.
  await s.drop([other]);
  await s.page.click('#fmt-7z');
  assert.equal(await s.page.inputValue('#comp-name'), 'packed.zip');
  const dest7 = path.join(out, 'packed.7z');
  const mark = await s.toastCount();
  await s.page.click('#compress-btn');
  await s.waitToast(/^(压缩完成|失败|无法开始压缩)/, mark);
  assert.deepEqual(s.callsOf('compress_files').at(-1).args, {
    sources: [report, other],
    dest: dest7,
    format: '7z',
    level: 'fast',
  });
  assert.equal(await s.page.textContent('#toast .toast-text'), `压缩完成:packed.7z · ${await sizeText(dest7)} · 2 个文件`);
  // The folder button shows the new archive in its folder; with no file
  // manager on the bus the core opens that folder, handed over as a URI.
  await s.page.click('#toast .toast-action');
  assert.deepEqual(s.callsOf('reveal_path'), [{ path: dest7 }]);
  const folderUri = pathToFileURL(out).href;
  await until(() => s.opened().includes(folderUri), 5000, 'the output folder');
  const listing = require('node:child_process').execFileSync('7zz', ['l', '-ba', '-slt', dest7]).toString();
  assert.match(listing, /Path = report\.final\.docx/);
  assert.match(listing, /Path = notes\.txt/);
});

test('a compression that cannot start shows its error and keeps the list', async () => {
  const file = fx.writeFile(path.join(dir, 'start', 'a.txt'), 'a');
  s = await harness.session();
  s.overrides.set('compress_files', () => Promise.reject('磁盘只读'));
  await s.drop([file]);
  await s.page.click('#compress-btn');
  assert.equal(await s.waitToast(/^无法开始压缩:/), '无法开始压缩:磁盘只读');
  assert.equal(await s.page.getAttribute('#toast', 'class'), 'toast visible error');
  assert.equal(await s.page.textContent('#comp-count'), '1 个项目');
  assert.ok(await s.page.isHidden('#progress-card.visible'));
});

test('Windows paths: proposals use "\\", drive roots give 新建压缩包, taken names are numbered', async () => {
  s = await harness.session({ platform: 'windows' });
  const taken = new Set(['D:\\docs\\report.final.zip']);
  s.overrides.set('path_exists', ({ path: p }) => taken.has(p));
  s.overrides.set('compress_files', () => Promise.reject('只看目标'));
  const cases = [
    [['D:\\docs\\report.final.docx'], 'zip', 'D:\\docs\\report.final (2).zip'],
    [['D:\\a.txt', 'D:\\b.txt'], '7z', 'D:\\新建压缩包.7z'],
    [['D:\\work\\a.txt', 'D:\\work\\sub'], 'zip', 'D:\\work\\work.zip'],
    [['D:\\home\\.bashrc'], 'zip', 'D:\\home\\.bashrc.zip'],
    [['D:\\home\\archive.'], 'zip', 'D:\\home\\archive..zip'],
  ];
  for (const [paths, format, want] of cases) {
    await s.launch('compress', paths);
    await s.page.click(format === 'zip' ? '#fmt-zip' : '#fmt-7z');
    await s.page.click('#compress-btn');
    await until(() => s.callsOf('compress_files').length > 0 && s.callsOf('compress_files').at(-1).args.dest === want, 5000, want);
    // Empty the list for the next case.
    while (await s.page.isVisible('#compress-view')) await s.page.locator('#comp-list .row-remove').first().click();
  }
});

test('password and formats: masked fields with a toggle, mismatch refused, AES-256 text, 7Z hidden names, tar formats unencrypted', async () => {
  const work = path.join(dir, 'pw');
  const file = fx.writeFile(path.join(work, 'plan.txt'), 'p');
  fx.writeFile(path.join(work, 'plan.tar.gz'), 'taken');
  s = await harness.session();
  s.overrides.set('compress_files', () => 9);
  await s.drop([file]);
  await s.page.waitForSelector('#compress-view:not([hidden])');
  assert.equal(await s.page.getAttribute('#comp-password', 'type'), 'password');
  assert.equal(await s.page.textContent('#comp-password-note'), 'ZIP 使用 AES-256 加密(不使用已被破解的传统 ZIP 加密);留空则不加密');
  assert.ok(await s.page.isHidden('#comp-names-row'));
  await s.page.click('#comp-password-show');
  assert.equal(await s.page.getAttribute('#comp-password', 'type'), 'text');
  assert.equal(await s.page.getAttribute('#comp-password2', 'type'), 'text');
  await s.page.click('#comp-password-show');

  // The two fields differ: nothing starts.
  await s.page.fill('#comp-password', 'abc');
  await s.page.fill('#comp-password2', 'abd');
  await s.page.click('#compress-btn');
  assert.equal(await s.waitToast(/^两次/), '两次输入的密码不一致');
  assert.equal(await s.page.evaluate(() => document.activeElement.id), 'comp-password2');
  assert.deepEqual(s.callsOf('compress_files'), []);

  // 7Z with hidden names.
  await s.page.click('#fmt-7z');
  assert.ok(await s.page.isVisible('#comp-names-row'));
  assert.equal(await s.page.textContent('#comp-password-note'), '7Z 使用 AES-256 加密;留空则不加密');
  await s.page.fill('#comp-password2', 'abc');
  await s.page.check('#comp-encrypt-names');
  await s.page.click('#compress-btn');
  await until(() => s.callsOf('compress_files').length === 1, 5000, 'the compression');
  assert.deepEqual(s.callsOf('compress_files')[0], {
    args: { sources: [file], dest: path.join(work, 'plan.7z'), format: '7z', level: 'normal', encryptNames: true },
    password: 'abc',
  });
  // The password does not outlive the task's start.
  assert.equal(await s.page.inputValue('#comp-password'), '');
  assert.equal(await s.page.inputValue('#comp-password2'), '');
  await s.emit('task-done', { taskId: 9, ok: true, stats: { files: 1, dirs: 0, bytes: 1, outputDir: path.join(work, 'plan.7z') } });

  // An empty field means no encryption; tar formats offer none and keep their double extension.
  for (const [id, format, ext] of [
    ['#fmt-targz', 'tar.gz', 'tar.gz'],
    ['#fmt-tarxz', 'tar.xz', 'tar.xz'],
    ['#fmt-tarzst', 'tar.zst', 'tar.zst'],
  ]) {
    await s.page.click(id);
    assert.ok(await s.page.isDisabled('#comp-password'));
    assert.match(await s.page.textContent('#comp-password-note'), /不支持加密/);
    assert.equal(await s.page.textContent('#comp-ext'), `.${ext}`);
    await s.page.click('#compress-btn');
    await until(() => s.callsOf('compress_files').at(-1).args.format === format, 5000, format);
    assert.equal(s.callsOf('compress_files').at(-1).args.dest, path.join(work, format === 'tar.gz' ? 'plan (2).tar.gz' : `plan.${ext}`));
    assert.equal(s.callsOf('compress_files').at(-1).password, null);
    assert.equal('encryptNames' in s.callsOf('compress_files').at(-1).args, false);
  }
  assert.doesNotMatch(await s.page.textContent('body'), /ZipCrypto|传统加密/);
});

test('home asks before it throws away a compress list', async () => {
  const file = fx.writeFile(path.join(dir, 'home', 'a.txt'), 'a');
  s = await harness.session();
  s.overrides.set('open_url', () => null);
  await s.drop([file]);
  await s.page.waitForSelector('#compress-view:not([hidden])');
  await s.page.click('#home-btn');
  await s.page.waitForSelector('#confirm-modal.visible');
  assert.equal(await s.page.evaluate(() => document.activeElement.id), 'confirm-cancel');
  await s.page.keyboard.press('Escape');
  assert.ok(await s.page.isVisible('#compress-view'));
  assert.deepEqual(s.callsOf('open_url'), []);
  await s.page.click('#home-btn');
  await s.page.click('#confirm-ok');
  await s.page.waitForSelector('#empty-view:not([hidden])');
  assert.equal(s.callsOf('open_url').length, 1);
});
