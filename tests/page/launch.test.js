// Drag-and-drop and launch requests (start-up and forwarded).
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

const visibleView = (page) =>
  page.evaluate(() => [...document.querySelectorAll('.view')].filter((v) => !v.hidden).map((v) => v.id));

test('drops: archive opens, fake archive and folders go to the compress list, mixed drops, overlay', async () => {
  const real = fx.makeZip(path.join(dir, 'drop', 'real.zip'), [['r.txt', 'r']]);
  const data = fx.makeZip(path.join(dir, 'drop', 'data.zip'), [['d.txt', 'd']]);
  // Not an archive by content (a newline among the first bytes rules out tar).
  const fake = fx.writeFile(path.join(dir, 'drop', 'x.zip'), 'just\ntext');
  const notes = fx.writeFile(path.join(dir, 'drop', 'notes.txt'), 'n');
  // A document that is a ZIP inside is a file to pack, not an archive to browse.
  const docx = fx.makeZip(path.join(dir, 'drop', 'report.docx'), [['[Content_Types].xml', '<Types/>']]);
  const folder = path.join(dir, 'drop', 'folder');
  fs.mkdirSync(folder);
  s = await harness.session();

  // The overlay follows the drag and goes with every drop.
  await s.emit('drag-enter', {});
  assert.equal(await s.page.getAttribute('body', 'class'), 'dragging');
  assert.ok(await s.page.isVisible('#drag-overlay'));
  assert.equal(await s.page.textContent('#drag-overlay'), '松开以处理');
  await s.emit('drag-leave', {});
  assert.ok(await s.page.isHidden('#drag-overlay'));

  await s.emit('drag-enter', {});
  await s.drop([real]);
  assert.ok(await s.page.isHidden('#drag-overlay'));
  await s.page.waitForSelector(OPENED);
  assert.equal(await s.page.textContent('#arc-title'), 'real.zip');

  // Plain files asked to be packed while an archive is shown switch to the
  // compress view (dropped on the list, they would be added to the archive).
  await s.launch('compress', [fake, docx, folder]);
  await s.page.waitForSelector('#compress-view:not([hidden])');
  assert.deepEqual(await s.page.locator('#comp-list .entry-name').allTextContents(), ['x.zip', 'report.docx', 'folder']);
  assert.deepEqual(s.callsOf('is_archive').map((a) => a.path), [real]);

  // An archive with a plain file: the archive opens, the toast counts the rest.
  await s.drop([notes, data, real]);
  await s.page.waitForFunction(() => document.getElementById('arc-title').textContent === 'data.zip');
  assert.equal(
    await s.page.textContent('#toast .toast-text'),
    '已打开压缩包;1 个普通文件待压缩列表未加入',
  );
  assert.deepEqual(s.callsOf('open_archive').map((a) => a.path), [real, data]);
  // The compress list was emptied by the open.
  assert.deepEqual(await visibleView(s.page), ['browse-view']);

  // An empty drop does nothing.
  await s.drop([]);
  assert.deepEqual(await visibleView(s.page), ['browse-view']);
});

test('start-up "--extract" queue: one after another, the damaged one skipped, none twice', async () => {
  const q = path.join(dir, 'queue');
  const first = fx.makeZip(path.join(q, 'first.zip'), [['1.txt', '1'], ['2.txt', '2']]);
  const broken = fx.writeFile(path.join(q, 'second.zip'), 'PK\u0003\u0004 damaged');
  const third = fx.makeZip(path.join(q, 'third.zip'), [['third/', null], ['third/3.txt', '3']]);
  s = await harness.session({ launchArgs: ['--extract', first, broken, third] });
  await until(async () => (await s.toastLog()).filter((t) => t.startsWith('解压完成')).length === 2, 30000, 'two extractions');
  assert.deepEqual(
    s.callsOf('extract_archive').map((a) => [a.path, a.dest, a.selection]),
    [
      [first, path.join(q, 'first'), null],
      [third, q, null],
    ],
  );
  const toasts = await s.toastLog();
  assert.equal(toasts[0], `解压完成:first.zip · 2 个文件 · 2 B\n解压到 ${path.join(q, 'first')}`);
  assert.match(toasts[1], /^打开失败:second\.zip:/);
  assert.equal(toasts[2], `解压完成:third.zip · 1 个文件 · 1 B\n解压到 ${q}`);
  assert.deepEqual(fx.listFiles(path.join(q, 'first')), ['1.txt', '2.txt']);
  assert.deepEqual(fx.listFiles(path.join(q, 'third')), ['3.txt']);
  // The third archive was opened only after the first extraction ended.
  const firstDone = s.trace.findIndex((t) => t.line?.event === 'task-done');
  const thirdOpen = s.trace.findIndex((t) => t.call === 'open_archive' && t.args.path === third);
  assert.ok(firstDone >= 0 && firstDone < thirdOpen);
});

test('forwarded "extract-here" and "open"; empty and unknown requests change nothing', async () => {
  const q = path.join(dir, 'here');
  const a = fx.makeZip(path.join(q, 'a.zip'), [['a1.txt', 'a'], ['a2.txt', 'b']]);
  s = await harness.session();
  await s.launch('explode', [a]);
  await s.launch('extract', []);
  await s.page.waitForTimeout(200);
  assert.deepEqual(await visibleView(s.page), ['empty-view']);
  assert.deepEqual(s.callsOf('open_archive'), []);

  await s.launch('extract-here', [a]);
  await until(async () => (await s.toastLog()).some((t) => t.startsWith('解压完成')), 30000, 'extraction');
  assert.deepEqual(s.callsOf('extract_archive')[0].dest, q);
  assert.deepEqual(fx.listFiles(q).sort(), ['a.zip', 'a1.txt', 'a2.txt']);

  await s.launch('open', [a, '/nowhere/else.zip']);
  await s.page.waitForSelector(OPENED);
  assert.deepEqual(s.callsOf('open_archive').map((x) => x.path), [a, a]);

  await s.launch('compress', [path.join(q, 'a1.txt')]);
  await s.page.waitForSelector('#compress-view:not([hidden])');
  assert.deepEqual(s.callsOf('compress_files'), []);
});

test('quick compress: a burst of "compress-zip" makes one archive; "compress-7z" flushes it and packs beside its item', async () => {
  const q = path.join(dir, 'quick');
  const [one, two, three] = ['one.txt', 'two.txt', 'three.txt'].map((n) => fx.writeFile(path.join(q, n), n));
  const lone = fx.writeFile(path.join(q, 'lone', 'report.md'), 'lone');
  s = await harness.session();
  await s.drop([lone]);
  await s.page.click('#lvl-max');

  await s.launch('compress-zip', [one]);
  await s.launch('compress-zip', [two, one]);
  await s.page.waitForTimeout(100);
  assert.deepEqual(s.callsOf('compress_files'), []);
  await s.launch('compress-zip', [three]);
  // A different type flushes the pending batch at once.
  await s.launch('compress-7z', [lone]);
  await until(() => s.callsOf('compress_files').length === 2, 5000, 'two compressions');
  const [zipCall, sevenCall] = s.callsOf('compress_files');
  assert.deepEqual(zipCall, {
    args: { sources: [one, two, three], dest: path.join(q, 'quick.zip'), format: 'zip', level: 'normal' },
    password: null,
  });
  assert.deepEqual(sevenCall, {
    args: { sources: [lone], dest: path.join(q, 'lone', 'report.7z'), format: '7z', level: 'normal' },
    password: null,
  });
  // The compress view shows the last batch with its format chosen.
  assert.deepEqual(await s.page.locator('#comp-list .entry-name').allTextContents(), ['report.md']);
  assert.deepEqual(await s.page.locator('#action-compress .active').allTextContents(), ['7Z', '极限']);

  await until(async () => (await s.toastLog()).filter((t) => /^(压缩完成|失败)/.test(t)).length >= 2, 30000, 'both tasks');
  assert.deepEqual(fx.zipNames(path.join(q, 'quick.zip')).sort(), ['one.txt', 'three.txt', 'two.txt']);
  assert.ok(fs.existsSync(path.join(q, 'lone', 'report.7z')));

  // A second burst finds the name taken and numbers it.
  await s.launch('compress-zip', [one, two]);
  await until(() => s.callsOf('compress_files').length === 3, 5000, 'a third compression');
  assert.equal(s.callsOf('compress_files')[2].args.dest, path.join(q, 'quick (2).zip'));
});
