// Times the page's browse view on a very large archive, twice:
//  - "page": the listing is handed to the page by a stand-in bridge the moment
//    it asks, so the figures are the page's own work (building the folder
//    tree, sorting, drawing);
//  - "core": the same number of entries in a real ZIP listed by sorvik-cli rpc
//    (listing, JSON and transfer included), when the build has sorvik-cli.
'use strict';

const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Harness } = require('../../tests/page/harness');

const N = Number(process.argv[2] || 1000000);
const WHICH = process.argv[3] || 'both';
// SORVIK_PAGE_PROFILE=1: also print where the page's time goes up to the
// first screen (chromium's sampling profiler, self time by function).
const PROFILE = process.env.SORVIK_PAGE_PROFILE === '1';
// SORVIK_PAGE_SHOTS=DIR: screenshots of the browse view (the first screen,
// then the whole listing in light and dark) into DIR.
const SHOTS = process.env.SORVIK_PAGE_SHOTS || '';

async function shot(page, name) {
  if (!SHOTS) return;
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
}

async function startProfile(page) {
  if (!PROFILE) return null;
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  await cdp.send('Profiler.start');
  return cdp;
}

async function printProfile(cdp, label) {
  if (!cdp) return;
  const { profile } = await cdp.send('Profiler.stop');
  const self = new Map();
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const deltas = profile.timeDeltas;
  for (let i = 0; i < profile.samples.length; i++) {
    const node = byId.get(profile.samples[i]);
    const f = node.callFrame;
    const where = f.url ? `${f.functionName || '(anonymous)'} ${f.url.replace(/^.*\//, '')}:${f.lineNumber + 1}` : f.functionName;
    self.set(where, (self.get(where) || 0) + (deltas[i] || 0) / 1000);
  }
  const top = [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 15);
  console.log(`${label}: where the time goes up to the first screen (self time, ms)`);
  for (const [where, ms] of top) console.log(`  ${ms.toFixed(0).padStart(6)}  ${where}`);
}

// A listing shaped like open_archive's answer: 1,000 folders of N/1,000 files.
function syntheticListing(n) {
  const perDir = Math.max(1, Math.floor(n / 1000));
  const entries = new Array(n);
  for (let i = 0; i < n; i++) {
    const d = Math.floor(i / perDir);
    entries[i] = {
      name: `data/d${String(d).padStart(4, '0')}/file-${String(i).padStart(7, '0')}.txt`,
      is_dir: false,
      size: (i * 7919) % 100000,
      compressed_size: (i * 3571) % 50000,
      modified: 1700000000 + i,
      kind: 'file',
      target: null,
      mode: 0o644,
      encrypted: false,
    };
  }
  return { path: '/bench/big.zip', format: 'ZIP', fileCount: n, totalUnpacked: n * 50000, singleTopDir: true, suggestedDir: '/bench', entries };
}

const nextFrame = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

async function measure(s, label, openAction) {
  const page = s.page;
  // By the page's clock: when the request to open reaches the page, and
  // the first frame after the first row entered the document.
  await page.evaluate(() => {
    const deliver = window.__sorvikDeliver;
    window.__sorvikDeliver = (messages) => {
      if (!window.__benchStart && messages.some((m) => m.kind === 'event')) window.__benchStart = performance.now();
      return deliver(messages);
    };
    const rows = document.getElementById('entry-rows');
    new MutationObserver((records, observer) => {
      if (rows.children.length === 0) return;
      window.__benchFirstRow = performance.now();
      observer.disconnect();
      requestAnimationFrame(() => {
        window.__benchPainted = performance.now();
      });
    }).observe(rows, { childList: true });
  });
  const cdp = await startProfile(page);
  const t0 = Date.now();
  await openAction();
  await page.waitForFunction(() => window.__benchPainted, null, { timeout: 600000, polling: 50 });
  const driverSaw = Date.now() - t0;
  const firstScreen = await page.evaluate(() => window.__benchPainted - window.__benchStart);
  await printProfile(cdp, label);
  // From the listing in the page's hands to its first row drawn.
  const inPage = await page.evaluate(() => window.__benchAnswered && window.__benchFirstRow - window.__benchAnswered);
  const arrived = await page.evaluate(() => window.__benchAnswered && window.__benchAnswered - window.__benchStart);
  await shot(page, `${label}-first-screen`);
  // The rest of the listing is read in the background after the first screen.
  await page.waitForFunction(() => !document.getElementById('list-status').textContent.includes('正在读取'), null, {
    timeout: 600000,
  });
  const whole = Date.now() - t0;
  // The page's JavaScript heap holding the whole listing, after a collection.
  const heapCdp = await page.context().newCDPSession(page);
  await heapCdp.send('HeapProfiler.collectGarbage');
  const heapMb = (await heapCdp.send('Runtime.getHeapUsage')).usedSize / 1048576;
  await heapCdp.detach();
  if (SHOTS) {
    // Into a folder of the big archive, a row selected, light then dark.
    await page.dblclick('#entry-rows .entry-row >> nth=0');
    await page.dblclick('#entry-rows .entry-row >> nth=2');
    await page.click('#entry-rows .entry-row >> nth=3');
    await shot(page, `${label}-whole-light`);
    await page.emulateMedia({ colorScheme: 'dark' });
    await nextFrame(page);
    await shot(page, `${label}-whole-dark`);
    await page.emulateMedia({ colorScheme: 'light' });
    await page.click('#crumbs .crumb >> nth=0');
  }

  // Flat view: every entry in one list, then scroll through it.
  let t = Date.now();
  await page.click('#flat-toggle');
  await page.waitForFunction((n) => document.getElementById("list-status").textContent === `共 ${n} 项`, N, { timeout: 600000 });
  await nextFrame(page);
  const flat = Date.now() - t;
  // Wheel-sized steps (96 px) and fling-sized jumps (2,400 px), one per frame.
  const frames = await page.evaluate(async () => {
    const list = document.getElementById('entry-list');
    const run = async (step, count) => {
      const times = [];
      for (let i = 0; i < count; i++) {
        const start = performance.now();
        list.scrollTop += step;
        await new Promise((r) => requestAnimationFrame(() => r()));
        times.push(performance.now() - start);
      }
      times.sort((a, b) => a - b);
      return { median: times[times.length >> 1], p95: times[Math.floor(times.length * 0.95)] };
    };
    const wheel = await run(96, 200);
    const fling = await run(2400, 100);
    list.scrollTop = list.scrollHeight;
    await new Promise((r) => requestAnimationFrame(() => r()));
    const rows = document.querySelectorAll('#entry-rows .entry-row').length;
    return { wheel, fling, rows };
  });
  t = Date.now();
  await page.locator('#entry-list').focus();
  await page.keyboard.press('Control+a');
  await page.waitForFunction(() => document.getElementById('list-status').textContent.startsWith('已选'));
  const selectAll = Date.now() - t;
  t = Date.now();
  await page.click('#list-head [data-sort="size"]');
  await nextFrame(page);
  const sort = Date.now() - t;
  t = Date.now();
  await page.fill('#search-input', '12345');
  await page.waitForFunction(() => !/^共 1000000 项$/.test(document.getElementById('list-status').textContent));
  await nextFrame(page);
  const search = Date.now() - t;
  console.log(
    `${label}: ${N} entries  first screen ${Math.round(firstScreen)} ms (target < 1000; the test driver saw it after ${driverSaw} ms)` +
      (inPage ? `, the listing's first part in the page after ${Math.round(arrived)} ms, its first row ${Math.round(inPage)} ms later` : '') +
      `  whole listing read ${whole} ms (page heap then ${Math.round(heapMb)} MB)` +
      `  flat view ${flat} ms  scroll frames (median/p95) wheel ${frames.wheel.median.toFixed(1)}/${frames.wheel.p95.toFixed(1)} ms` +
      ` fling ${frames.fling.median.toFixed(1)}/${frames.fling.p95.toFixed(1)} ms` +
      ` (rows in the document: ${frames.rows})  select all ${selectAll} ms  sort ${sort} ms  search ${search} ms`,
  );
}

// The page's own work: the listing is ready in the page before the timer starts.
async function pageOnly(harness) {
  const s = await harness.session({ viewport: { width: 900, height: 600 } });
  await s.page.evaluate(syntheticListing.toString().replace(/^function syntheticListing/, 'window.__benchMake = function'));
  await s.page.evaluate((n) => {
    window.__benchListing = window.__benchMake(n);
    const real = window.sorvik.invoke;
    window.sorvik.invoke = (cmd, args) => {
      if (cmd !== 'open_archive') return real(cmd, args);
      window.__benchAnswered = performance.now();
      return Promise.resolve(window.__benchListing);
    };

  }, N);
  await measure(s, 'page', () => s.launch('open', ['/bench/big.zip']));
  await s.close();
}

// Through the real core: a ZIP of N empty files made by Python's zipfile.
async function throughCore(harness) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvik-page-bench-'));
  try {
    // SORVIK_PAGE_BENCH_ZIP: an archive made earlier by this script's
    // recipe (making one takes minutes).
    const zip = process.env.SORVIK_PAGE_BENCH_ZIP || path.join(work, 'big.zip');
    if (!process.env.SORVIK_PAGE_BENCH_ZIP) childProcess.execFileSync('python3', ['-c', `
import sys, zipfile
n = int(sys.argv[2]); per = max(1, n // 1000)
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    for i in range(n):
        z.writestr("data/d%04d/file-%07d.txt" % (i // per, i), "")
`, zip, String(N)]);
    const c = await harness.session({ viewport: { width: 900, height: 600 } });
    // The listing reaches the page in blocks of the core's text; "in the
    // page" counts from the first block's arrival, parsing included.
    await c.page.evaluate(() => {
      const deliver = window.__sorvikDeliver;
      window.__sorvikDeliver = (messages) => {
        const block = messages.some(
          (m) => m.kind === 'parked-event' || m.kind === 'parked-answer' || (m.kind === 'event' && m.event === 'archive-entries'),
        );
        if (block && !window.__benchAnswered) window.__benchAnswered = performance.now();
        return deliver(messages);
      };
    });
    await measure(c, 'core', () => c.drop([zip]));
    await c.close();
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

(async () => {
  const harness = await new Harness().start();
  try {
    if (WHICH !== 'core') await pageOnly(harness);
    if (WHICH !== 'page') await throughCore(harness);
  } finally {
    await harness.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
