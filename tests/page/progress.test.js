// Progress card, cancellation and toasts.
'use strict';

const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Harness, OPENED } = require('./harness');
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

function cardState(page) {
  return page.evaluate(() => {
    const fill = document.getElementById('progress-fill');
    return {
      visible: document.getElementById('progress-card').classList.contains('visible'),
      text: document.getElementById('progress-text').textContent,
      file: document.getElementById('progress-file').textContent,
      indeterminate: fill.classList.contains('indeterminate'),
      width: fill.style.width,
    };
  });
}

const progress = (fields) => ({
  taskId: 77,
  processedBytes: 0,
  totalBytes: 0,
  currentFile: '',
  filesDone: 0,
  filesTotal: 0,
  ...fields,
});

test('card states from progress payloads', async () => {
  s = await harness.session();
  const cases = [
    [progress({ filesDone: 2, filesTotal: 5, currentFile: 'a/b.txt' }),
      { text: '2/5 个文件', indeterminate: true, width: '100%', file: 'a/b.txt' }],
    [progress({}), { text: '处理中…', indeterminate: true, width: '100%', file: '' }],
    // Totals not known yet: bytes written and a moving bar, never 0%.
    [progress({ processedBytes: 3145728, filesDone: 4, currentFile: 'big.iso' }),
      { text: '已写入 3.0 MB · 4 个文件', indeterminate: true, width: '100%', file: 'big.iso' }],
    [progress({ processedBytes: 524288, totalBytes: 1048576, currentFile: '<i>x</i>' }),
      { text: '512.0 KB / 1.0 MB(50%)', indeterminate: false, width: '50%', file: '<i>x</i>' }],
    [progress({ processedBytes: 1, totalBytes: 3 }),
      { text: '1 B / 3 B(33%)', indeterminate: false, width: '33.3%', file: '' }],
    [progress({ processedBytes: 5000, totalBytes: 1000 }),
      { text: '4.9 KB / 1000 B(100%)', indeterminate: false, width: '100%', file: '' }],
  ];
  for (const [payload, want] of cases) {
    await s.emit('task-progress', payload);
    assert.deepEqual(await cardState(s.page), { visible: true, ...want }, JSON.stringify(payload));
  }
  assert.equal(await s.page.locator('#progress-file i').count(), 0);

  // The end of the task hides the card.
  await s.emit('task-done', { taskId: 77, ok: false, error: '磁盘已满' });
  assert.equal((await cardState(s.page)).visible, false);
  assert.equal(await s.page.textContent('#toast .toast-text'), '失败:磁盘已满');
  assert.equal(await s.page.getAttribute('#toast', 'class'), 'toast visible error');
});

test('cancel: no task does nothing; a running task is asked to stop and ends with a neutral 已取消 naming what stays', async () => {
  s = await harness.session();
  await s.page.$eval('#progress-cancel', (b) => b.click());
  await s.page.waitForTimeout(100);
  assert.deepEqual(s.callsOf('cancel_task'), []);
  assert.equal(await s.page.locator('#toast.visible').count(), 0);

  // Many small entries: the task runs long enough to be cancelled midway.
  const zip = fx.makeZip(path.join(dir, 'long.zip'), [], { generated: 20000, pattern: 'd/f%05d.bin', fill: 'x'.repeat(2000) });
  await s.drop([zip]);
  await s.page.waitForSelector(OPENED, { timeout: 60000 });
  await s.page.click('#smart-extract-btn');
  await s.page.waitForSelector('#progress-card.visible');
  // The card is centred and its text changes with every report, so it never
  // holds still long enough for a pointer click; the button is pressed directly.
  await s.page.$eval('#progress-cancel', (b) => b.click());
  const taskId = s.callsOf('cancel_task')[0]?.taskId;
  assert.equal(typeof taskId, 'number');
  const done = await s.taskDone(taskId, 60000);
  // A failure may carry stats of what was written before it stopped.
  const { stats, ...end } = done.payload;
  assert.deepEqual(end, { taskId, ok: false, error: '已取消', kind: 'cancelled' });
  await s.page.waitForSelector('#progress-card:not(.visible)');
  // One top folder: smart extract writes beside the archive, into dir/d.
  const out = dir;
  const left = fx.listFiles(path.join(dir, 'd')).length;
  assert.ok(left < 20000);
  if (stats !== undefined) {
    assert.equal(stats.outputDir, out);
    assert.ok(Number.isInteger(stats.files) && stats.files <= left, JSON.stringify(stats));
  }
  const text = await s.waitToast(/^已取消/);
  assert.equal(await s.page.getAttribute('#toast', 'class'), 'toast visible neutral');
  assert.deepEqual((await s.toastLog()).slice(-2), ['正在取消…', text]);
  if (stats === undefined) {
    assert.equal(text, '已取消 long.zip');
  } else if (stats.files === 0) {
    // Nothing whole was written: no folder to show.
    assert.equal(text, '已取消 long.zip · 未留下文件');
    assert.equal(await s.page.locator('#toast .toast-action').count(), 0);
  } else {
    assert.equal(text, `已取消 long.zip · 已解压的 ${stats.files.toLocaleString("zh-CN")} 个文件留在 ${out}`);
    assert.equal(await s.page.textContent('#toast .toast-action'), '打开文件夹');
    await s.page.click('#toast .toast-action');
    assert.deepEqual(s.callsOf('reveal_path'), [{ path: out }]);
  }
});

test('failures and cancels that carry stats: the count of written files, the folder they stay in', async () => {
  s = await harness.session();
  const stats = (files, outputDir) => ({ files, dirs: 0, bytes: files * 10, outputDir });
  const cases = [
    [{ error: '磁盘已满', stats: stats(3, '/tmp/x') }, '失败:磁盘已满(已解压 3 个文件)', 'toast visible error', null],
    [{ error: '磁盘已满', stats: stats(0, '/tmp/x') }, '失败:磁盘已满', 'toast visible error', null],
    [{ error: '已取消', kind: 'cancelled', stats: stats(7, '/tmp/x') }, '已取消 · 已解压的 7 个文件留在 /tmp/x', 'toast visible neutral', '/tmp/x'],
    [{ error: '已取消', kind: 'cancelled', stats: stats(0, '/tmp/x') }, '已取消 · 未留下文件', 'toast visible neutral', null],
    [{ error: '已取消', kind: 'cancelled', stats: stats(2, '') }, '已取消 · 已解压 2 个文件', 'toast visible neutral', null],
    [{ error: '已取消', kind: 'cancelled', stats: 'none' }, '已取消', 'toast visible neutral', null],
  ];
  let taskId = 300;
  for (const [fields, text, cls, folder] of cases) {
    taskId += 1;
    await s.emit('task-done', { taskId, ok: false, ...fields });
    const what = JSON.stringify(fields);
    assert.equal(await s.page.textContent('#toast .toast-text'), text, what);
    assert.equal(await s.page.getAttribute('#toast', 'class'), cls, what);
    const action = s.page.locator('#toast .toast-action');
    assert.equal(await action.count(), folder ? 1 : 0, what);
    if (folder) {
      await action.click();
      assert.deepEqual(s.callsOf('reveal_path').at(-1), { path: folder }, what);
    }
  }
});

test('toasts replace each other and hide after 4 s (6 s for errors); unknown and malformed events do not break the page', async () => {
  s = await harness.session();
  // Time moves only when the test says so.
  await s.page.clock.install({ time: 0 });
  await s.page.clock.pauseAt(1000);
  // A success for an unknown task, with a folder button.
  await s.emit('task-done', { taskId: 999, ok: true, stats: { files: 3, dirs: 0, bytes: 2048, outputDir: '/tmp/x' } });
  assert.equal(await s.page.textContent('#toast .toast-text'), '解压完成:3 个文件 · 2.0 KB\n解压到 /tmp/x');
  assert.equal(await s.page.textContent('#toast .toast-action'), '打开文件夹');
  await s.page.clock.runFor(3000);
  await s.emit('task-done', { taskId: 1000, ok: false });
  assert.equal(await s.page.textContent('#toast .toast-text'), '失败:未知错误');
  assert.equal(await s.page.locator('#toast .toast-action').count(), 0);
  await s.page.clock.runFor(5900);
  assert.equal(await s.page.locator('#toast.visible').count(), 1);
  await s.page.clock.runFor(200);
  assert.equal(await s.page.locator('#toast.visible').count(), 0);

  await s.emit('task-done', { taskId: 1001, ok: true, stats: { files: 1, bytes: 1, outputDir: '' } });
  assert.equal(await s.page.locator('#toast .toast-action').count(), 0);
  await s.page.clock.runFor(3900);
  assert.equal(await s.page.locator('#toast.visible').count(), 1);
  await s.page.clock.runFor(200);
  assert.equal(await s.page.locator('#toast.visible').count(), 0);

  for (const [event, payload] of [
    ['task-progress', null],
    ['task-progress', 'text'],
    ['task-progress', { taskId: 5, totalBytes: 'many' }],
    ['task-done', null],
    ['task-conflict', null],
    ['task-conflict', { entryName: 'x' }],
    ['launch-action', { type: 'open' }],
    ['launch-action', { type: 'explode', paths: ['/x'] }],
    ['launch-action', { type: 'open', paths: [] }],
    ['launch-action', 42],
    ['drag-drop', {}],
    ['drag-drop', null],
    ['unknown-event', { a: 1 }],
  ]) {
    await s.emit(event, payload);
  }
  assert.ok(await s.page.isVisible('#empty-view'));
  assert.deepEqual(s.callsOf('open_archive'), []);
});
