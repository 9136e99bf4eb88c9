// The page under an English locale: the core says it speaks English
// (ui_language) and every word on screen follows, with no Chinese left.
'use strict';

const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Harness, OPENED } = require('./harness');
const fx = require('./fixtures');

const ENGLISH = { LANGUAGE: 'en', LANG: 'en_US.UTF-8', LC_ALL: '', LC_MESSAGES: '' };
// Han characters, CJK punctuation and full-width forms.
const CJK = /[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uff00-\uffef]/;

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

// The visible text of the page, with the first Chinese it holds.
async function assertEnglish(page, where) {
  const text = await page.evaluate(() => document.body.innerText);
  const match = CJK.exec(text);
  assert.equal(match, null, `${where}: Chinese left in ${JSON.stringify(text.slice(Math.max(0, (match?.index ?? 0) - 40), (match?.index ?? 0) + 40))}`);
}

test('English locale: the main screens, dialogs and an error toast are English, with grouped digits', async () => {
  const zip = fx.makeZip(path.join(dir, 'report.zip'), [
    ['report/', null],
    ['report/a.txt', 'a'],
    ['report/b.txt', 'bb'],
  ], { generated: 1200, pattern: 'report/n%04d.txt', fill: 'x' });
  const broken = fx.writeFile(path.join(dir, 'broken.zip'), 'PK\u0003\u0004 not really');
  s = await harness.session({ env: ENGLISH, locale: 'en-US' });
  const page = s.page;

  assert.equal(await page.getAttribute('html', 'lang'), 'en');
  assert.equal(await page.title(), 'Sorvik');
  assert.equal(await page.textContent('#pick-archive-btn'), 'Open archive');
  assert.equal(await page.getAttribute('#search-input', 'placeholder'), 'Search names (Ctrl+F)');
  await assertEnglish(page, 'empty view');
  await s.screenshot('english-empty');

  await s.drop([zip]);
  await page.waitForSelector(OPENED);
  assert.equal(await page.textContent('#arc-meta'), '1,202 files · 1.2 KB unpacked · One top folder → Smart extract adds no folder around it');
  assert.equal(await page.textContent('#smart-extract-btn'), '⚡ Smart extract');
  assert.deepEqual(await page.locator('#list-head button').allTextContents(), ['Name', 'Size', 'Packed', 'Modified']);
  await page.locator('#entry-list .entry-row').first().dblclick();
  await page.locator('#entry-list .entry-row').nth(0).click();
  await page.locator('#entry-list .entry-row').nth(1).click({ modifiers: ['Shift'] });
  assert.equal(await page.textContent('#list-status'), '2 of 1202 selected');
  await assertEnglish(page, 'browse view');

  // The delete confirmation names how many entries go.
  await page.keyboard.press('Delete');
  await page.waitForSelector('#confirm-modal.visible');
  assert.equal(await page.textContent('#confirm-title'), 'Delete 2 items?');
  assert.equal(await page.textContent('#confirm-ok'), 'Delete 2 items');
  assert.equal(await page.textContent('#confirm-cancel'), 'Cancel');
  await assertEnglish(page, 'delete confirmation');
  await s.screenshot('english-confirm');
  await page.click('#confirm-cancel');

  // The core's failure is English too, inside the page's own words.
  const mark = await s.toastCount();
  await s.drop([broken]);
  const toast = await s.waitToast(/^Could not open broken\.zip: /, mark);
  assert.doesNotMatch(toast, CJK);
  await assertEnglish(page, 'error toast');
  await s.screenshot('english-error');

  await page.click('#menu-settings');
  await page.waitForSelector('#settings-modal.visible');
  await assertEnglish(page, 'settings');
  await page.click('#settings-close');

  // The conflict question and the progress card of a running task.
  await s.emit('task-progress', { taskId: 7, processedBytes: 5000, totalBytes: 0, currentFile: 'a.txt', filesDone: 1, filesTotal: 3 });
  await s.emit('task-conflict', {
    taskId: 7, entryName: 'report/a.txt', path: path.join(dir, 'a.txt'),
    existing: { size: 1, modified: 1700000000 }, incoming: { size: 2, modified: 1710000000 },
  });
  await page.waitForSelector('#conflict-modal.visible');
  assert.equal(await page.textContent('#conflict-rename'), 'Keep both');
  assert.equal(await page.textContent('#progress-text'), '4.9 KB written · 1/3 files');
  await assertEnglish(page, 'conflict and progress');
  await s.screenshot('english-conflict');
  await page.keyboard.press('Escape');
  await s.emit('task-done', { taskId: 7, ok: false, error: 'Cancelled', kind: 'cancelled' });

  // The password question.
  s.overrides.set('open_archive', () => Promise.reject({ message: 'A password is needed', kind: 'needs-password' }));
  await s.launch('open', [path.join(dir, 'locked.zip')]);
  await page.waitForSelector('#password-modal.visible');
  assert.equal(await page.getAttribute('#password-input', 'placeholder'), 'Enter password');
  await assertEnglish(page, 'password dialog');
  await page.keyboard.press('Escape');
  s.overrides.delete('open_archive');

  await s.launch('compress', [zip]);
  await page.waitForSelector('#compress-view:not([hidden])');
  assert.equal(await page.textContent('#compress-view .arc-title'), '1 item to compress');
  await assertEnglish(page, 'compress view');
  await s.screenshot('english-compress');
});

test('a core that does not say, or names another language, leaves the page in Chinese', async () => {
  for (const answer of [() => Promise.reject('unknown command'), () => ({ language: 'fr' }), () => 'en']) {
    s = await harness.session({ env: ENGLISH, overrides: { ui_language: answer } });
    assert.equal(await s.page.getAttribute('html', 'lang'), 'zh-CN');
    assert.equal(await s.page.textContent('#pick-archive-btn'), '打开压缩包');
    assert.deepEqual(s.pageErrors, []);
    await s.close();
    s = null;
  }
});

test('every text of the page has its English', async () => {
  s = await harness.session({ env: ENGLISH });
  const params = {
    n: 2, count: 2, files: 2, done: 2, total: 3, read: 1, shown: 3, percent: 5, zip: true, counting: true,
    name: 'a.zip', error: 'E', size: '1 KB', note: 'N', url: 'u', label: 'ZIP', place: '/p', folder: '/f',
    where: '/w', subject: ' a.zip', prefix: 'a.zip · ', skipped: '',
  };
  const texts = await s.page.evaluate(async (p) => {
    const m = await import('./texts.js');
    return m.textKeys().map((key) => [key, m.t(key, p)]);
  }, params);
  const chinese = texts.filter(([, text]) => CJK.test(text) || text.includes('undefined'));
  assert.deepEqual(chinese, []);
});
