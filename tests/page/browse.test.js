// Browse view: opening, the list, selection and extraction against the real core.
'use strict';

const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Harness, until } = require('./harness');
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


test('open by button: head row, folders first in zh-CN order, sizes, markup shown as text', async () => {
  const zip = fx.makeZip(path.join(dir, 'mixed.zip'), [
    ['a-file.txt', 'x'.repeat(2048)],
    ['zeta/', null],
    ['docs/', null],
    ['docs/b.txt', 'hi'],
    ['<img src=x onerror=alert(1)>.html', '<b>'],
    ['中文/', null],
    ['北京.txt', '1'],
    ['上海.txt', '22'],
    ['阿拉.txt', '333'],
  ]);
  s = await harness.session();
  s.dialogAnswers.push(zip);
  await s.page.click('#pick-archive-btn');
  await s.page.waitForSelector('#browse-view:not([hidden])');

  assert.deepEqual(s.dialogs[0], {
    type: 'open',
    options: {
      title: '打开压缩包',
      multiple: false,
      filters: [{ name: '压缩包', extensions: ['zip', '7z', 'rar', 'tar', 'gz', 'tgz', 'bz2', 'xz', 'tbz2', 'txz'] }],
    },
  });
  assert.equal(await s.page.textContent('#fmt-badge'), 'ZIP');
  assert.equal(await s.page.textContent('#arc-title'), 'mixed.zip');
  assert.equal(await s.page.getAttribute('#arc-title', 'title'), zip);
  assert.equal(await s.page.textContent('#arc-meta'), '6 个文件 · 解压后 2.0 KB · 智能解压将创建同名文件夹');

  const collator = new Intl.Collator('zh-CN');
  const files = ['<img src=x onerror=alert(1)>.html', 'a-file.txt', 'docs/b.txt', '北京.txt', '上海.txt', '阿拉.txt'];
  const dirs = ['docs', 'zeta', '中文'];
  assert.deepEqual(await rowNames(s.page), [...dirs.sort(collator.compare), ...files.sort(collator.compare)]);
  // Chinese names follow the zh-CN collation (pinyin), not code points.
  const chinese = (await rowNames(s.page)).filter((n) => /^[\u4e00-\u9fff]+\.txt$/.test(n));
  assert.deepEqual(chinese, ['阿拉.txt', '北京.txt', '上海.txt']);
  assert.equal(await s.page.locator('#entry-list img').count(), 0);
  assert.equal(await s.page.locator('#entry-list .entry-row').first().locator('svg path').count(), 1);
  const sizes = await s.page.locator('#entry-list .entry-size').allTextContents();
  assert.deepEqual(sizes.slice(0, 3), ['', '', '']);
  assert.ok(sizes.includes('2.0 KB'));
  const first = s.page.locator('#entry-list .entry-name').first();
  assert.equal(await first.getAttribute('title'), '中文');
  assert.ok(await s.page.isVisible('#action-browse'));
  assert.ok(await s.page.isHidden('#action-compress'));
});

test('single top folder: meta note, selection texts, docs/ selected with its slash, extract-to with the selection', async () => {
  const zip = fx.makeZip(path.join(dir, 'proj.zip'), [
    ['proj/', null],
    ['proj/docs/', null],
    ['proj/docs/a.txt', 'a'],
    ['proj/b.txt', 'b'],
    ['proj/c.txt', 'c'],
  ]);
  s = await harness.session();
  await s.drop([zip]);
  await s.page.waitForSelector('#browse-view:not([hidden])');
  assert.match(await s.page.textContent('#arc-meta'), / · 单顶层目录 → 智能解压不套娃$/);

  const row = (name) =>
    s.page.locator('#entry-list .entry-row').filter({ has: s.page.getByText(name, { exact: true }) });
  await row('proj/docs').click();
  await row('proj/c.txt').click();
  await row('proj/b.txt').click();
  assert.equal(await s.page.textContent('#smart-extract-btn'), '⚡ 解压所选 · 3 项');
  assert.equal(await s.page.textContent('#extract-to-btn'), '所选解压到…');
  assert.ok(await s.page.isVisible('#clear-selection-btn'));
  assert.equal(await s.page.locator('#entry-list .entry-row.selected').count(), 3);
  await row('proj/b.txt').click();
  assert.equal(await s.page.textContent('#smart-extract-btn'), '⚡ 解压所选 · 2 项');

  const dest = path.join(dir, 'picked');
  s.dialogAnswers.push(dest);
  await s.page.click('#extract-to-btn');
  assert.deepEqual(s.dialogs.at(-1), {
    type: 'open',
    options: { title: '选择解压位置', directory: true, multiple: false },
  });
  await s.waitToast(/^解压完成:/);
  assert.deepEqual(s.callsOf('extract_archive').at(-1), {
    path: zip,
    dest,
    password: null,
    selection: ['proj/docs/', 'proj/c.txt'],
  });
  assert.deepEqual(fx.listFiles(dest), ['proj/c.txt', 'proj/docs/a.txt']);
  // The selection stays after an extraction.
  assert.equal(await s.page.textContent('#smart-extract-btn'), '⚡ 解压所选 · 2 项');

  await s.page.click('#clear-selection-btn');
  assert.equal(await s.page.textContent('#smart-extract-btn'), '⚡ 智能解压');
  assert.equal(await s.page.textContent('#extract-to-btn'), '解压到…');
  assert.ok(await s.page.isHidden('#clear-selection-btn'));
  assert.equal(await s.page.locator('#entry-list .entry-row.selected').count(), 0);

  // A cancelled folder dialog does nothing.
  const before = s.calls.length;
  await s.page.click('#extract-to-btn');
  await s.page.waitForTimeout(100);
  assert.deepEqual(s.calls.slice(before).map((c) => c.cmd), []);
});

test('selecting part of a name does not toggle the row', async () => {
  const zip = fx.makeZip(path.join(dir, 'sel.zip'), [['a-rather-long-file-name.txt', 'x'], ['b.txt', 'y']]);
  s = await harness.session();
  await s.drop([zip]);
  const name = s.page.locator('#entry-list .entry-name').first();
  await name.waitFor();
  const box = await name.boundingBox();
  await s.page.mouse.move(box.x + 2, box.y + box.height / 2);
  await s.page.mouse.down();
  await s.page.mouse.move(box.x + 60, box.y + box.height / 2, { steps: 5 });
  await s.page.mouse.up();
  assert.notEqual(await s.page.evaluate(() => String(window.getSelection())), '');
  assert.equal(await s.page.locator('#entry-list .entry-row.selected').count(), 0);
  assert.equal(await s.page.textContent('#smart-extract-btn'), '⚡ 智能解压');
  // A plain click afterwards selects as usual.
  await name.click();
  assert.equal(await s.page.locator('#entry-list .entry-row.selected').count(), 1);
});

test('800-row limit: 801 entries draw 800 rows and one line, smart extract writes all 801; 800 draw no line', async () => {
  const big = fx.makeZip(path.join(dir, 'many.zip'), [], { generated: 801, pattern: 'f%04d.txt', fill: 'z' });
  const exact = fx.makeZip(path.join(dir, 'exact.zip'), [], { generated: 800, pattern: 'f%04d.txt', fill: 'z' });
  s = await harness.session();
  await s.drop([exact]);
  await s.page.waitForSelector('#browse-view:not([hidden])');
  assert.equal(await s.page.locator('#entry-list .entry-row').count(), 800);
  assert.equal(await s.page.locator('#entry-list .entry-more').count(), 0);

  await s.drop([big]);
  await s.page.waitForFunction(() => document.getElementById('arc-title').textContent === 'many.zip');
  assert.equal(await s.page.locator('#entry-list .entry-row').count(), 800);
  assert.equal(await s.page.textContent('#entry-list .entry-more'), '… 其余 1 个条目未展示(不影响解压)');

  await s.page.click('#smart-extract-btn');
  const text = await s.waitToast(/^解压完成:/);
  assert.equal(text, '解压完成:801 个文件 · 801 B');
  assert.equal(s.callsOf('extract_archive')[0].dest, path.join(dir, 'many'));
  assert.equal(s.callsOf('extract_archive')[0].selection, null);
  assert.equal(fx.listFiles(path.join(dir, 'many')).length, 801);

  // The toast's folder button reveals the output folder.
  assert.equal(await s.page.textContent('#toast .toast-action'), '打开文件夹');
  await s.page.click('#toast .toast-action');
  assert.deepEqual(s.callsOf('reveal_path'), [{ path: path.join(dir, 'many') }]);
  assert.deepEqual(await until(() => s.opened().length && s.opened(), 5000, 'the folder to open'), [path.join(dir, 'many')]);
});

test('failed open keeps the archive shown; a second archive clears the selection; start failure keeps the view', async () => {
  const one = fx.makeZip(path.join(dir, 'one.zip'), [['a.txt', 'a'], ['b.txt', 'b']]);
  const two = fx.makeZip(path.join(dir, 'two.zip'), [['c.txt', 'c']]);
  const broken = fx.writeFile(path.join(dir, 'broken.zip'), 'PK\u0003\u0004 this is not really a zip file');
  s = await harness.session();
  await s.drop([one]);
  await s.page.locator('#entry-list .entry-row').first().click();
  await s.drop([broken]);
  assert.match(await s.waitToast(/^打开失败:/), /^打开失败:.+/);
  assert.equal(await s.page.getAttribute('#toast', 'class'), 'toast visible error');
  assert.equal(await s.page.textContent('#arc-title'), 'one.zip');
  assert.equal(await s.page.textContent('#smart-extract-btn'), '⚡ 解压所选 · 1 项');
  assert.equal(await s.page.getAttribute('#drop-hint', 'class'), 'drop-hint');

  // Extraction into a folder that cannot be created.
  s.dialogAnswers.push(path.join(one, 'inside-a-file'));
  await s.page.click('#extract-to-btn');
  assert.match(await s.waitToast(/^无法开始解压:/), /^无法开始解压:创建目标目录失败: /);
  assert.ok(await s.page.isVisible('#browse-view'));
  assert.ok(await s.page.isHidden('#progress-card.visible'));
  assert.equal(await s.page.textContent('#smart-extract-btn'), '⚡ 解压所选 · 1 项');

  await s.drop([two]);
  await s.page.waitForFunction(() => document.getElementById('arc-title').textContent === 'two.zip');
  assert.equal(await s.page.textContent('#smart-extract-btn'), '⚡ 智能解压');
  assert.equal(await s.page.locator('#entry-list .entry-row.selected').count(), 0);
});

test('encrypted ZIP: the password prompt, a retry with the same destination, and a dismissed prompt', async () => {
  const zip = fx.makeEncryptedZip(path.join(dir, 'secret.zip'), 'pw123', [['s.txt', 'secret text']]);
  s = await harness.session();
  await s.drop([zip]);
  await s.page.waitForSelector('#browse-view:not([hidden])');

  s.promptAnswers.push('pw123');
  const dest = path.join(dir, 'secret-out');
  s.dialogAnswers.push(dest);
  await s.page.click('#extract-to-btn');
  const text = await s.waitToast(/^解压完成:/);
  assert.equal(text, '解压完成:1 个文件 · 11 B');
  assert.deepEqual(s.prompts, [{ type: 'prompt', message: '该压缩包已加密,请输入密码:' }]);
  assert.deepEqual(
    s.callsOf('extract_archive').map((a) => [a.dest, a.password]),
    [[dest, null], [dest, 'pw123']],
  );
  assert.equal(fs.readFileSync(path.join(dest, 's.txt'), 'utf8'), 'secret text');

  // Dismissing the prompt shows the failure.
  await s.page.click('#smart-extract-btn');
  const failed = await s.waitToast(/^失败:/);
  assert.equal(s.prompts.length, 2);
  assert.equal(failed, '失败:该压缩包已加密,需要正确密码');
});

test('a 100,000-entry archive opens, draws 800 rows and leaves the page responsive', async () => {
  const zip = fx.makeZip(path.join(dir, 'huge.zip'), [['top.txt', 't']], {
    generated: 99999,
    pattern: 'entry-%06d.txt',
  });
  s = await harness.session();
  await s.drop([zip]);
  await s.page.waitForSelector('#browse-view:not([hidden])', { timeout: 60000 });
  assert.equal(await s.page.locator('#entry-list .entry-row').count(), 800);
  assert.equal(await s.page.textContent('#entry-list .entry-more'), '… 其余 99200 个条目未展示(不影响解压)');
  assert.match(await s.page.textContent('#arc-meta'), /^100000 个文件 · /);
  await s.page.locator('#entry-list .entry-row').nth(3).click();
  assert.equal(await s.page.textContent('#smart-extract-btn'), '⚡ 解压所选 · 1 项');
});
