// Settings and About dialogs, the home button, and the screenshots of every
// view in light and dark.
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

const switches = (page) =>
  page.evaluate(() =>
    ['assoc-toggle', 'ctx-toggle'].map((id) => {
      const b = document.getElementById(id);
      return [b.classList.contains('on'), b.getAttribute('aria-checked'), b.getAttribute('role'), b.disabled];
    }),
  );

test('About: version, project link, close and mask click', async () => {
  s = await harness.session();
  await s.page.click('#menu-about');
  await s.page.waitForSelector('#about-modal.visible');
  assert.equal(await s.page.textContent('#about-version'), 'v0.4.0');
  assert.equal(await s.page.textContent('#about-title'), 'Sorvik 索维克v0.4.0');
  await s.page.click('#about-project');
  const [url] = s.callsOf('open_url').map((a) => a.url);
  assert.match(url, /^https:\/\//);
  await until(() => s.opened().includes(url), 5000, 'the project page');
  assert.ok(await s.page.isVisible('#about-modal'));
  await s.page.click('#about-close');
  assert.ok(await s.page.isHidden('#about-modal'));

  await s.page.click('#menu-about');
  await s.page.locator('#about-modal .about-slogan').click();
  assert.ok(await s.page.isVisible('#about-modal'));
  await s.page.mouse.click(5, 300);
  assert.ok(await s.page.isHidden('#about-modal'));
});

test('dialogs: Esc closes, Tab stays inside, focus returns to the opener', async () => {
  s = await harness.session();
  const active = () => s.page.evaluate(() => document.activeElement.id);
  for (const [opener, modal, ids] of [
    ['#menu-about', '#about-modal', ['about-project', 'about-close']],
    ['#menu-settings', '#settings-modal', ['assoc-toggle', 'ctx-toggle', 'settings-close']],
  ]) {
    await s.page.focus(opener);
    await s.page.keyboard.press('Enter');
    await s.page.waitForSelector(`${modal}.visible`);
    assert.equal(await active(), ids[0]);
    const seen = [];
    for (let i = 0; i < ids.length + 1; i++) {
      await s.page.keyboard.press('Tab');
      seen.push(await active());
    }
    assert.deepEqual(seen, [...ids.slice(1), ids[0], ids[1]]);
    await s.page.keyboard.press('Shift+Tab');
    await s.page.keyboard.press('Shift+Tab');
    assert.equal(await active(), ids.at(-1));
    await s.page.keyboard.press('Escape');
    assert.ok(await s.page.isHidden(modal));
    assert.equal(await active(), opener.slice(1));
  }
});

test('home button opens the home page and returns to the empty view, also when the link fails', async () => {
  const zip = fx.makeZip(path.join(dir, 'home.zip'), [['h.txt', 'h']]);
  s = await harness.session({ opener: false });
  await s.drop([zip]);
  await s.page.waitForSelector(OPENED);
  await s.page.click('#home-btn');
  assert.ok(await s.page.isVisible('#empty-view'));
  assert.ok(await s.page.isHidden('#action-browse'));
  await s.page.waitForSelector('#toast.visible.error');
  assert.match(await s.page.textContent('#toast .toast-text'), /^打开链接失败:.+/);
  const title = await s.page.getAttribute('#home-btn', 'title');
  assert.deepEqual(s.callsOf('open_url'), [{ url: title.replace('打开官网主页 ', '') }]);
  // The project button reports its failure the same way and the dialog stays.
  await s.page.click('#menu-about');
  await s.page.click('#about-project');
  await until(async () => (await s.toastLog()).length === 2, 5000, 'the second toast');
  assert.match(await s.page.textContent('#toast .toast-text'), /^打开链接失败:/);
  assert.ok(await s.page.isVisible('#about-modal'));
});

test('settings: switches follow the core; a click inverts one field; failures redraw from the core', async () => {
  s = await harness.session();
  let current = { association: false, contextMenu: true, platform: 'windows' };
  let release;
  let failWith = null;
  s.overrides.set('shell_integration_get', () => ({ ...current }));
  s.overrides.set('shell_integration_set', (args) => {
    if (failWith) return Promise.reject(failWith);
    return new Promise((resolve) => {
      release = () => {
        current = { ...current, association: args.association, contextMenu: args.contextMenu };
        resolve(null);
      };
    });
  });

  await s.page.click('#menu-settings');
  await s.page.waitForSelector('#settings-modal.visible');
  await until(async () => (await switches(s.page))[1][0] === true, 5000, 'the switches');
  assert.deepEqual(await switches(s.page), [
    [false, 'false', 'switch', false],
    [true, 'true', 'switch', false],
  ]);

  await s.page.click('#assoc-toggle');
  await until(() => release, 5000, 'the set call');
  assert.equal((await switches(s.page))[0][3], true);
  // A click while the change runs does nothing.
  await s.page.click('#assoc-toggle', { force: true });
  assert.deepEqual(s.callsOf('shell_integration_set'), [
    { association: true, contextMenu: true, platform: 'windows' },
  ]);
  release();
  await s.page.waitForSelector('#toast.visible');
  assert.equal(await s.page.textContent('#toast .toast-text'), '已更新系统关联');
  await until(async () => (await switches(s.page))[0][3] === false, 5000, 'the switch to come back');
  assert.deepEqual(await switches(s.page), [
    [true, 'true', 'switch', false],
    [true, 'true', 'switch', false],
  ]);

  // A failed change: error toast, switches show what the core reports.
  failWith = '写入注册表失败:拒绝访问';
  current = { association: false, contextMenu: false, platform: 'windows' };
  await s.page.click('#ctx-toggle');
  await s.page.waitForSelector('#toast.visible.error');
  assert.equal(await s.page.textContent('#toast .toast-text'), '更新失败:写入注册表失败:拒绝访问');
  assert.deepEqual(s.callsOf('shell_integration_set').at(-1), {
    association: false,
    contextMenu: true,
    platform: 'windows',
  });
  await until(async () => (await switches(s.page))[1][3] === false, 5000, 'the switch to come back');
  assert.deepEqual(await switches(s.page), [
    [false, 'false', 'switch', false],
    [false, 'false', 'switch', false],
  ]);

  await s.page.click('#settings-close');
  assert.ok(await s.page.isHidden('#settings-modal'));
  await s.page.click('#menu-settings');
  await s.page.mouse.click(5, 300);
  assert.ok(await s.page.isHidden('#settings-modal'));
});

test('settings with the core unable to answer: both off, a click tries to turn one on', async () => {
  s = await harness.session();
  s.overrides.set('shell_integration_get', () => Promise.reject('核心无响应'));
  s.overrides.set('shell_integration_set', () => Promise.reject('核心无响应'));
  await s.page.click('#menu-settings');
  await s.page.click('#ctx-toggle');
  await s.page.waitForSelector('#toast.visible.error');
  assert.deepEqual(s.callsOf('shell_integration_set'), [{ association: false, contextMenu: true }]);
  assert.equal(await s.page.textContent('#toast .toast-text'), '更新失败:核心无响应');
  assert.deepEqual((await switches(s.page)).map((x) => x[0]), [false, false]);
});

test('settings texts follow the platform the core reports', async () => {
  s = await harness.session();
  let platform = 'linux';
  s.overrides.set('shell_integration_get', () => ({ association: false, contextMenu: false, platform }));
  const texts = () =>
    s.page.evaluate(() => [
      document.querySelector('#settings-modal .settings-lead').textContent,
      document.querySelector('#ctx-toggle').parentElement.querySelector('.switch-name').textContent,
      document.querySelector('#settings-modal .settings-note').textContent,
    ]);
  await s.page.click('#menu-settings');
  await until(async () => (await texts())[1] === '文件管理器右键菜单', 5000, 'the Linux texts');
  const [lead, , note] = await texts();
  assert.match(lead, /~\/\.local\/share/);
  assert.doesNotMatch(note, /Windows/);
  await s.page.click('#settings-close');

  platform = 'windows';
  await s.page.click('#menu-settings');
  await until(async () => (await texts())[1] === '资源管理器右键菜单', 5000, 'the Windows texts');
  assert.deepEqual(await texts(), [
    '仅写入当前用户注册表,无需管理员;关闭开关即还原,卸载自动清理',
    '资源管理器右键菜单',
    'Windows 11 中菜单项位于右键「显示更多选项」内;若某格式已被系统记住其他默认程序,请在「打开方式」里选择 sorvik 设为始终。',
  ]);
});

test('screenshots of every view in light and dark', async () => {
  const zip = fx.makeZip(path.join(dir, 'shots', '项目资料 (最终版).zip'), [
    ['项目资料/', null],
    ['项目资料/设计稿/', null],
    ['项目资料/设计稿/封面.png', 'p'.repeat(300000)],
    ['项目资料/会议记录.docx', 'd'.repeat(12000)],
    ['项目资料/预算表.xlsx', 'x'.repeat(5000)],
    ['项目资料/演示.pptx', 'x'.repeat(80000)],
    ['项目资料/说明.pdf', 'x'.repeat(4000)],
    ['项目资料/src/main.ts', 'ts'],
    ['项目资料/media/intro.mp4', 'v'.repeat(900000)],
    ['项目资料/media/theme.mp3', 'a'.repeat(40000)],
    ['项目资料/fonts/NotoSans.woff2', 'f'],
    ['项目资料/tools/setup.exe', 'e'],
    ['项目资料/backup.tar.gz', 'g'],
    ['项目资料/README', 'r'],
    ['项目资料/app.properties', 'p'],
    [`项目资料/${'a-very-long-file-name-that-keeps-going-'.repeat(4)}until-it-cannot-fit.txt`, 'l'],
  ]);
  const files = ['report.final.docx', 'photos', 'budget.xlsx', 'song.flac'].map((n) =>
    n.includes('.') ? fx.writeFile(path.join(dir, 'shots', 'items', n), n) : path.join(dir, 'shots', 'items', n),
  );
  // A folder, drawn as one with the size the core counts.
  fx.writeFile(path.join(files[1], 'IMG_0001.jpg'), 'j'.repeat(2400000));
  fx.writeFile(path.join(files[1], '2024', 'IMG_0002.jpg'), 'j'.repeat(1300000));
  for (const scheme of ['light', 'dark']) {
    s = await harness.session({ colorScheme: scheme });
    await s.screenshot(`empty-${scheme}`);
    await s.drop([zip]);
    await s.page.waitForSelector(OPENED);
    await s.screenshot(`browse-root-${scheme}`);
    await s.page.locator('#entry-list .entry-row').first().dblclick();
    await s.page.locator('#entry-list .entry-row').nth(4).click();
    await s.page.locator('#entry-list .entry-row').nth(6).click({ modifiers: ['Control'] });
    await s.page.locator('#entry-list .entry-row').nth(7).hover();
    await s.screenshot(`browse-${scheme}`);
    await s.page.click('#flat-toggle');
    await s.page.fill('#search-input', 'media');
    await s.page.waitForTimeout(200);
    await s.screenshot(`browse-flat-search-${scheme}`);
    await s.page.fill('#search-input', '');
    await s.page.click('#flat-toggle');
    await s.emit('task-conflict', {
      taskId: 8, entryName: '项目资料/说明.pdf', path: path.join(dir, '项目资料', '说明.pdf'),
      existing: { size: 3900, modified: 1700000000 }, incoming: { size: 4000, modified: 1710000000 },
    });
    await s.screenshot(`conflict-${scheme}`);
    await s.page.keyboard.press('Escape');
    await s.emit('task-done', { taskId: 8, ok: false, error: '已取消', kind: 'cancelled' });
    await s.emit('task-progress', {
      taskId: 9, processedBytes: 700000, totalBytes: 1048576, currentFile: '项目资料/media/intro.mp4', filesDone: 3, filesTotal: 14,
    });
    await s.screenshot(`progress-${scheme}`);
    await s.emit('task-progress', {
      taskId: 9, processedBytes: 7340032, totalBytes: 0, currentFile: '项目资料/media/intro.mp4', filesDone: 3, filesTotal: 0,
    });
    await s.screenshot(`progress-unknown-${scheme}`);
    await s.emit('task-done', { taskId: 9, ok: true, stats: { files: 14, dirs: 6, bytes: 1346000, outputDir: dir } });
    await s.screenshot(`toast-${scheme}`);
    await s.launch('compress', files);
    await s.page.waitForSelector('#compress-view:not([hidden])');
    await s.page.click('#fmt-7z');
    await until(async () => (await s.page.locator('#comp-list .entry-size').nth(1).textContent()) === '3.5 MB', 5000, 'the folder size');
    await s.emit('task-progress', { taskId: 10, processedBytes: 0, totalBytes: 0, currentFile: '', filesDone: 0, filesTotal: 0 });
    await s.emit('drag-enter', {});
    await s.screenshot(`compress-${scheme}`);
    await s.emit('drag-leave', {});
    await s.emit('task-done', { taskId: 10, ok: false, error: '已取消', kind: 'cancelled' });
    await s.screenshot(`compress-error-${scheme}`);
    s.overrides.set('shell_integration_get', () => ({ association: true, contextMenu: false, platform: 'windows' }));
    await s.page.click('#menu-settings');
    await s.screenshot(`settings-${scheme}`);
    await s.page.click('#settings-close');
    await s.page.click('#menu-about');
    await s.screenshot(`about-${scheme}`);
    await s.page.click('#about-close');
    s.overrides.set('open_archive', () => Promise.reject({ message: '该压缩包已加密,需要正确密码', kind: 'wrong-password' }));
    await s.launch('open', ['/data/机密.7z']);
    await s.page.waitForSelector('#password-modal.visible');
    await s.page.keyboard.type('guess');
    await s.page.keyboard.press('Enter');
    await s.page.waitForSelector('#password-error:not([hidden])');
    await s.screenshot(`password-${scheme}`);
    await s.page.keyboard.press('Escape');
    await s.close();
    s = null;
  }
});
