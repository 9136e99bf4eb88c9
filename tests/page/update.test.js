// Changing an open archive from the page: files dropped on it are added to
// the folder shown, Delete removes the selection after a confirmation, F2
// renames in place. Each change is checked in the archive itself, listed by
// the core, not only on screen.
'use strict';

const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { Harness, until, OPENED, CLI } = require('./harness');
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
const row = (page, name) =>
  page.locator('#entry-list .entry-row').filter({ has: page.getByText(name, { exact: true }) });

// The archive's entries as the core lists them: name -> size.
function coreEntries(file) {
  const out = childProcess.execFileSync(CLI, ['list', file, '--json']);
  return new Map(JSON.parse(out.toString()).entries.map((e) => [e.name, e.size]));
}

// Waits until the list shows `names` (in any order) and the listing is whole.
async function waitRows(page, names) {
  const want = [...names].sort();
  await until(async () => JSON.stringify((await rowNames(page)).sort()) === JSON.stringify(want), 15000, `rows ${want}`);
  await page.waitForSelector(OPENED);
}

async function openAt(zip, folder) {
  s = await harness.session();
  await s.drop([zip]);
  await s.page.waitForSelector(OPENED);
  if (folder) await row(s.page, folder).dblclick();
}

test('drops on an open ZIP are added to the folder shown; a taken name asks, keep both numbers it', async () => {
  const zip = fx.makeZip(path.join(dir, 'add', 'box.zip'), [
    ['docs/', null],
    ['docs/a.txt', 'old a'],
    ['top.txt', 'top'],
  ]);
  const fresh = fx.writeFile(path.join(dir, 'add', 'disk', 'fresh.txt'), 'fresh text');
  const clash = fx.writeFile(path.join(dir, 'add', 'disk', 'a.txt'), 'the new a');
  await openAt(zip, 'docs');
  assert.deepEqual(await crumbs(s.page), ['box.zip', 'docs']);

  await s.drop([fresh]);
  assert.equal(await s.waitToast(/^已添加/), '已添加 1 项到 box.zip');
  // Read again from the new archive, back in the same folder.
  await waitRows(s.page, ['a.txt', 'fresh.txt']);
  assert.deepEqual(await crumbs(s.page), ['box.zip', 'docs']);
  assert.deepEqual(s.callsOf('update_archive'), [{ path: zip, add: [{ source: fresh, as: 'docs/fresh.txt' }] }]);
  let entries = coreEntries(zip);
  assert.equal(entries.get('docs/fresh.txt'), 'fresh text'.length);
  assert.equal(entries.get('docs/a.txt'), 'old a'.length);
  assert.equal(entries.get('top.txt'), 'top'.length);

  // A name the folder has: the conflict dialog; "keep both" adds it as "a (2).txt".
  const mark = await s.toastCount();
  await s.drop([clash]);
  await s.page.waitForSelector('#conflict-modal.visible');
  assert.equal(await s.page.textContent('#conflict-name'), 'a.txt');
  await s.page.click('#conflict-rename');
  await s.waitToast(/^已添加/, mark);
  await waitRows(s.page, ['a (2).txt', 'a.txt', 'fresh.txt']);
  entries = coreEntries(zip);
  assert.equal(entries.get('docs/a (2).txt'), 'the new a'.length);
  assert.equal(entries.get('docs/a.txt'), 'old a'.length);
});

test('Delete asks, naming how many; cancel keeps them, confirming removes them from the archive', async () => {
  const zip = fx.makeZip(path.join(dir, 'del', 'box.zip'), [
    ['keep.txt', 'k'],
    ['one.txt', '1'],
    ['sub/', null],
    ['sub/inner.txt', 'i'],
  ]);
  await openAt(zip);
  await row(s.page, 'one.txt').click();
  await row(s.page, 'sub').click({ modifiers: ['Control'] });

  await s.page.keyboard.press('Delete');
  await s.page.waitForSelector('#confirm-modal.visible');
  assert.equal(await s.page.textContent('#confirm-title'), '删除 2 项?');
  assert.match(await s.page.textContent('#confirm-text'), /^将从 box\.zip 中删除所选的 2 项/);
  await s.page.click('#confirm-cancel');
  assert.deepEqual(s.callsOf('update_archive'), []);
  assert.equal(coreEntries(zip).size, 4);

  await s.page.keyboard.press('Delete');
  await s.page.waitForSelector('#confirm-modal.visible');
  await s.page.click('#confirm-ok');
  assert.equal(await s.waitToast(/^已从/), '已从 box.zip 删除 2 项');
  await waitRows(s.page, ['keep.txt']);
  // The folder went with what it held.
  assert.deepEqual([...coreEntries(zip).keys()], ['keep.txt']);
});

test('F2 renames one entry in place; Esc and a taken name leave it', async () => {
  const zip = fx.makeZip(path.join(dir, 'ren', 'box.zip'), [
    ['docs/', null],
    ['docs/report.txt', 'report'],
    ['docs/other.txt', 'other'],
  ]);
  await openAt(zip, 'docs');
  const input = '#entry-list input.entry-rename';

  // The stem is selected, ready to be typed over; Esc leaves the name.
  await row(s.page, 'report.txt').click();
  await s.page.keyboard.press('F2');
  await s.page.waitForSelector(input);
  assert.equal(await s.page.inputValue(input), 'report.txt');
  assert.deepEqual(await s.page.$eval(input, (n) => [n.selectionStart, n.selectionEnd]), [0, 'report'.length]);
  await s.page.keyboard.type('changed');
  await s.page.keyboard.press('Escape');
  assert.equal(await s.page.locator(input).count(), 0);
  assert.deepEqual((await rowNames(s.page)).sort(), ['other.txt', 'report.txt']);

  // A name the folder already has is refused before anything is written.
  await s.page.keyboard.press('F2');
  await s.page.fill(input, 'other.txt');
  await s.page.keyboard.press('Enter');
  assert.equal(await s.waitToast(/^此文件夹中已有/), '此文件夹中已有 “other.txt”');
  assert.deepEqual(s.callsOf('update_archive'), []);

  await row(s.page, 'report.txt').click();
  await s.page.keyboard.press('F2');
  await s.page.keyboard.type('final');
  await s.page.keyboard.press('Enter');
  assert.equal(await s.waitToast(/^已重命名/), '已重命名为 final.txt');
  await waitRows(s.page, ['final.txt', 'other.txt']);
  assert.deepEqual(await crumbs(s.page), ['box.zip', 'docs']);
  assert.deepEqual(s.callsOf('update_archive'), [{ path: zip, rename: { 'docs/report.txt': 'docs/final.txt' } }]);
  const entries = coreEntries(zip);
  assert.equal(entries.get('docs/final.txt'), 'report'.length);
  assert.equal(entries.has('docs/report.txt'), false);
  assert.equal(entries.get('docs/other.txt'), 'other'.length);
});
