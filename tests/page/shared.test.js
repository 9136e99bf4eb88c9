// The page's shared helpers, its start state and the file-type icons.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Harness } = require('./harness');

let harness;
let s;
before(async () => {
  harness = await new Harness().start();
  s = await harness.session();
});
after(async () => {
  await s?.close();
  await harness?.close();
});

test('starts on the empty view with an empty action bar and its fixed texts', async () => {
  const page = s.page;
  assert.equal(await page.title(), 'Sorvik 索维克');
  assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
  assert.ok(await page.isVisible('#empty-view'));
  assert.ok(await page.isHidden('#browse-view'));
  assert.ok(await page.isHidden('#compress-view'));
  assert.ok(await page.isHidden('#action-browse'));
  assert.ok(await page.isHidden('#action-compress'));
  assert.deepEqual(await page.locator('#drop-hint .chip').allTextContents(), [
    'ZIP', '7Z', 'RAR', 'TAR', 'GZ', 'BZ2', 'XZ', 'ZST',
  ]);
  assert.equal(await page.textContent('#pick-archive-btn'), '打开压缩包');
  assert.match(await page.getAttribute('#home-btn', 'title'), /^打开官网主页 https:\/\/\S+$/);
  assert.equal(await page.getAttribute('#menubar', 'data-drag-region'), '');
  assert.equal(await page.getAttribute('#brand', 'data-drag-region'), '');
  // ZIP and 标准 are the start options.
  assert.deepEqual(await page.locator('#action-compress .active').allTextContents(), ['ZIP', '标准']);
  // The page asked for the start-up request and got none.
  assert.deepEqual(s.callsOf('get_pending_launch'), [{}]);
  // Every module loaded.
  assert.equal(await page.evaluate(() => typeof window.sorvikPage), 'object');
  assert.deepEqual(s.pageErrors, []);
});

test('helpers: local dates, paths shortened in the middle', async () => {
  const got = await s.page.evaluate(() => {
    const p = window.sorvikPage;
    const d = new Date(2024, 4, 1, 13, 7);
    return [
      p.formatDate(d.getTime() / 1000),
      p.formatDate(d.getTime()),
      p.formatDate(d.toISOString()),
      p.formatDate(null),
      p.formatDate(0),
      p.formatDate('garbage'),
      p.shortenMiddle('short', 10),
      p.shortenMiddle('/home/someone/Downloads/very/long/folder', 15),
      p.shortenMiddle('中文路径很长很长很长很长很长', 7),
    ];
  });
  assert.deepEqual(got, [
    '2024-05-01 13:07',
    '2024-05-01 13:07',
    '2024-05-01 13:07',
    '',
    '',
    '',
    'short',
    '/home/s…/folder',
    '中文路…长很长',
  ]);
});

test('helpers: formatSize, baseName, parentDir, extOf, defaultArchiveName', async () => {
  const cases = [
    ['formatSize', 0, '0 B'],
    ['formatSize', 512, '512 B'],
    ['formatSize', 1023, '1023 B'],
    ['formatSize', 1024, '1.0 KB'],
    ['formatSize', 1048575, '1024.0 KB'],
    ['formatSize', 1048576, '1.0 MB'],
    ['formatSize', 1073741824, '1.00 GB'],
    ['formatSize', undefined, '-'],
    ['formatSize', NaN, '-'],
    ['baseName', 'D:\\photos\\', 'photos'],
    ['baseName', 'C:\\', 'C:'],
    ['baseName', '/home/u/a.zip', 'a.zip'],
    ['baseName', 'plain', 'plain'],
    ['parentDir', 'C:\\a.zip', 'C:'],
    ['parentDir', 'a.zip', '.'],
    ['parentDir', '\\a.zip', '.'],
    ['parentDir', '/home/u/a.zip', '/home/u'],
    ['parentDir', '/a.zip', '/'],
    ['extOf', '.bashrc', ''],
    ['extOf', 'x.TAR.GZ', 'gz'],
    ['extOf', 'README', ''],
    ['extOf', 'dir.d/README', ''],
    ['extOf', 'C:\\x\\y.Zip', 'zip'],
  ];
  const got = await s.page.evaluate(
    (list) => list.map(([fn, arg]) => window.sorvikPage[fn](arg)),
    cases.map(([fn, arg]) => [fn, arg === undefined ? null : arg]),
  );
  // null stands in for "missing" across the wire; check it separately.
  assert.equal(await s.page.evaluate(() => window.sorvikPage.formatSize(undefined)), '-');
  cases.forEach(([fn, arg, want], i) => assert.equal(got[i], want, `${fn}(${arg})`));

  const names = [
    [['D:\\docs\\report.final.docx'], 'report.final'],
    [['/home/u/.bashrc'], '.bashrc'],
    [['/home/u/archive.'], 'archive.'],
    [['/home/u/photos'], 'photos'],
    [['D:\\a.txt', 'D:\\b.txt'], '新建压缩包'],
    [['D:\\work\\a.txt', 'D:\\work\\b'], 'work'],
    [['/a.txt', '/b.txt'], '新建压缩包'],
    [['a.txt', 'b.txt'], '新建压缩包'],
    [['/srv/work/a.txt', '/srv/work/b'], 'work'],
  ];
  for (const [paths, want] of names) {
    assert.equal(await s.page.evaluate((p) => window.sorvikPage.defaultArchiveName(p), paths), want, paths.join());
  }
});

test('file-type icons: category, label, size and length', async () => {
  const cases = [
    // name, category, label, font size, textLength (null: natural width)
    ['photo.JPG', 'image', 'JPG', '12', '24'],
    ['README', 'plain', 'FILE', '10', '25'],
    ['backup.gz', 'archive', 'GZ', '12', null],
    ['app.properties', 'code', 'PROPER', '7.5', '27'],
    ['clip.ts', 'code', 'TS', '12', null],
    ['.bashrc', 'plain', 'FILE', '10', '25'],
    ['font.woff2', 'font', 'WOFF2', '8.5', '26'],
    ['movie.mkv', 'video', 'MKV', '12', '24'],
    ['song.flac', 'audio', 'FLAC', '10', '25'],
    ['a.pdf', 'pdf', 'PDF', '12', '24'],
    ['r.docx', 'word', 'DOCX', '10', '25'],
    ['t.csv', 'excel', 'CSV', '12', '24'],
    ['s.key', 'ppt', 'KEY', '12', '24'],
    ['n.log', 'text', 'LOG', '12', '24'],
    ['g.apk', 'apk', 'APK', '12', '24'],
    ['lib.so', 'exe', 'SO', '12', null],
    ['x.<b>', 'plain', '<B>', '12', '24'],
  ];
  const got = await s.page.evaluate(
    (names) =>
      names.map((name) => {
        const svg = window.sorvikPage.fileIconSvg(name, false);
        const text = svg.querySelector('text');
        const page = svg.querySelector('path');
        return {
          viewBox: svg.getAttribute('viewBox'),
          hidden: svg.getAttribute('aria-hidden'),
          fill: page.getAttribute('fill'),
          label: text.textContent,
          labelNodes: text.childElementCount,
          size: text.getAttribute('font-size'),
          length: text.getAttribute('textLength'),
          adjust: text.getAttribute('lengthAdjust'),
          anchor: [text.getAttribute('x'), text.getAttribute('y'), text.getAttribute('text-anchor')],
        };
      }),
    cases.map((c) => c[0]),
  );
  cases.forEach(([name, category, label, size, length], i) => {
    const g = got[i];
    assert.equal(g.viewBox, '0 0 44 48', name);
    assert.equal(g.hidden, 'true', name);
    assert.match(g.fill, new RegExp(`^url\\(#[\\w-]+${category}\\)$`), name);
    assert.equal(g.label, label, name);
    assert.equal(g.labelNodes, 0, `${name}: label is text, not markup`);
    assert.equal(g.size, size, name);
    assert.equal(g.length, length, name);
    assert.equal(g.adjust, length ? 'spacingAndGlyphs' : null, name);
    assert.deepEqual(g.anchor, ['22', '28', 'middle'], name);
  });

  // The folder icon ignores the name; every gradient runs top to bottom.
  const folder = await s.page.evaluate(() => {
    const svg = window.sorvikPage.fileIconSvg('x.zip', true);
    const ids = [...svg.querySelectorAll('[fill]')].map((n) => n.getAttribute('fill').slice(5, -1));
    const grads = ids.map((id) => {
      const g = document.getElementById(id);
      return [g.getAttribute('x1'), g.getAttribute('y1'), g.getAttribute('x2'), g.getAttribute('y2'),
        ...[...g.querySelectorAll('stop')].map((st) => `${st.getAttribute('offset')}:${st.getAttribute('stop-color')}`)];
    });
    const block = document.getElementById(ids[0]).ownerSVGElement.getBoundingClientRect();
    return { text: svg.querySelector('text'), grads, size: [block.width, block.height], count: document.querySelectorAll('linearGradient').length };
  });
  assert.equal(folder.text, null);
  assert.deepEqual(folder.grads, [
    ['0', '0', '0', '1', '0:#4a7de8', '1:#2f5bcd'],
    ['0', '0', '0', '1', '0:#8ab5f8', '1:#4a7de8'],
  ]);
  assert.deepEqual(folder.size, [0, 0]);
  assert.equal(folder.count, 16);
});

test('archive extensions come from the core\'s format table, with the built-in list when it has none', async () => {
  const table = [
    { format: 'ZIP', extensions: ['zip', 'jar'], mime: ['application/zip'], writable: true },
    { format: 'Zstd', extensions: ['zst', 'tzst', 'tar.zst'], mime: ['application/zstd'], writable: false },
  ];
  for (const [formats, want] of [
    [() => table, ['zip', 'jar', 'zst', 'tzst', 'tar.zst']],
    [() => ({ formats: table }), ['zip', 'jar', 'zst', 'tzst', 'tar.zst']],
    // Another shape, or no such command: the built-in list.
    [() => ({ zip: true }), ['zip', '7z', 'rar', 'tar', 'gz', 'tgz', 'bz2', 'xz', 'tbz2', 'txz']],
    [() => Promise.reject('未知命令'), ['zip', '7z', 'rar', 'tar', 'gz', 'tgz', 'bz2', 'xz', 'tbz2', 'txz']],
  ]) {
    const t = await harness.session({ overrides: { formats } });
    try {
      await t.page.waitForFunction(() => typeof window.sorvikPage === 'object');
      await new Promise((r) => setTimeout(r, 100));
      await t.page.click('#pick-archive-btn');
      assert.deepEqual(t.dialogs[0].options.filters[0].extensions, want);
      assert.deepEqual(t.pageErrors, []);
    } finally {
      await t.close();
    }
  }
});
