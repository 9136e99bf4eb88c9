// Test harness for the page: serves page/ over http on localhost, opens it in
// Debian's chromium through playwright-core, and plays the desktop host. The
// injected `window.sorvik` forwards every `invoke` to a real `sorvik-cli rpc`
// process (one per page load) and every event line back to the listeners, in
// the order the core wrote them. Dialogs answer with scripted paths; drops and
// launch requests are sent as the host would send them.
'use strict';

const childProcess = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { chromium } = require('playwright-core');

// SORVIK_PAGE_DIR serves another copy of the page (the benchmark compares
// two versions of it).
const PAGE_DIR = path.resolve(process.env.SORVIK_PAGE_DIR || path.join(__dirname, '..', '..', 'page'));
const BUILD_DIR = path.resolve(process.env.SORVIK_BUILD_DIR || path.join(__dirname, '..', '..', 'build'));
const CLI = path.join(BUILD_DIR, 'sorvik-cli');
const ARTIFACTS = path.join(BUILD_DIR, 'test-artifacts', 'page');

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Messages longer than this reach the page by a fetch from the harness's
// server: they are slow through the browser protocol.
const BIG_MESSAGE = 65536;

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

// Serves the page's files, and the large bridge messages the harness
// parks for the injected bridge to fetch (see Session.flush).
function startServer() {
  const parked = new Map();
  let parkedSerial = 0;
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    if (url.pathname.startsWith('/__bridge/')) {
      const key = url.pathname.slice('/__bridge/'.length);
      const body = parked.get(key);
      parked.delete(key);
      res.writeHead(body === undefined ? 404 : 200, { 'content-type': 'application/json; charset=utf-8' });
      res.end(body);
      return;
    }
    const name = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
    // The page's files sit flat in page/: the document, its style sheet and
    // its script modules.
    if (!/^[\w-]+\.(html|js|css)$/.test(name)) {
      res.writeHead(404).end();
      return;
    }
    fs.readFile(path.join(PAGE_DIR, name), (err, data) => {
      if (err) {
        res.writeHead(500).end(String(err));
        return;
      }
      res.writeHead(200, { 'content-type': CONTENT_TYPES[path.extname(name)], 'cache-control': 'no-store' });
      res.end(data);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}/`,
        park(text) {
          parkedSerial += 1;
          parked.set(String(parkedSerial), text);
          return String(parkedSerial);
        },
        close: () => server.close(),
      });
    });
  });
}

// The bridge object, as the host injects it before the page's script runs.
function bridgeScript(platform) {
  const listeners = new Map();
  const pending = new Map();
  let serial = 0;
  const emit = (event, payload) => {
    for (const handler of listeners.get(event) || []) {
      try {
        handler({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
  };
  // A failure that names its kind is handed on as {message, kind}, as the
  // desktop host's script does.
  const resolve = (id, ok, value, kind) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value);
    else if (typeof kind === 'string') call.reject({ message: String(value), kind });
    else call.reject(value);
  };
  // Messages are handled strictly in the order the harness sends them; a
  // parked one is fetched first and holds back those behind it.
  let chain = Promise.resolve();
  window.__sorvikDeliver = (messages) => {
    chain = chain.then(async () => {
      for (let m of messages) {
        if (m.kind === 'parked') m = await (await fetch(`/__bridge/${m.key}`)).json();
        if (m.kind === 'parked-event') {
          // A large event line of the core (a block of a listing), parsed here once.
          const line = await (await fetch(`/__bridge/${m.key}`)).json();
          emit(line.event, line.payload);
          continue;
        }
        if (m.kind === 'parked-answer') {
          // A large answer line of the core, parsed here once.
          const line = await (await fetch(`/__bridge/${m.key}`)).json();
          resolve(line.id, true, line.ok);
          continue;
        }
        if (m.kind === 'resolve') resolve(m.serial, m.ok, m.value, m.errorKind);
        else emit(m.event, m.payload);
      }
    });
    return chain;
  };
  // Every toast the page shows, also those replaced before anyone saw them.
  window.__toastLog = [];
  document.addEventListener('DOMContentLoaded', () => {
    const toast = document.getElementById('toast');
    if (!toast) return;
    new MutationObserver((records) => {
      for (const record of records) {
        for (const node of record.addedNodes) {
          if (node.classList && node.classList.contains('toast-text')) window.__toastLog.push(node.textContent);
        }
      }
    }).observe(toast, { childList: true });
  });
  window.sorvik = {
    invoke(cmd, args = {}) {
      serial += 1;
      const id = serial;
      return new Promise((res, rej) => {
        pending.set(id, { resolve: res, reject: rej });
        window.__harnessInvoke(id, cmd, args);
      });
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(handler);
    },
    dialog: {
      open: (options) => window.__harnessDialog('open', options),
      save: (options) => window.__harnessDialog('save', options),
    },
    platform,
  };
}

// A folder with a stand-in for xdg-open that records what it was asked to
// open, so reveal_path and open_url never start a real program.
function makeOpenerStub(dir) {
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  const script = path.join(bin, 'xdg-open');
  fs.writeFileSync(script, '#!/bin/sh\nprintf \'%s\\n\' "$1" >> "$SORVIK_TEST_OPEN_LOG"\n', { mode: 0o755 });
  return bin;
}

class Session {
  constructor(harness, options) {
    this.harness = harness;
    this.options = options;
    this.calls = []; // {cmd, args} in the order the page sent them
    this.lines = []; // every line the core wrote, parsed
    this.trace = []; // calls and core lines in the order they happened
    this.dialogs = []; // {type, options}
    this.dialogAnswers = [];
    this.prompts = []; // prompt messages
    this.promptAnswers = []; // string or null (dismiss)
    this.pageErrors = [];
    // cmd -> (args) => value or Promise, answering instead of the core; the
    // `overrides` option sets some before the page loads.
    this.overrides = new Map(Object.entries(options.overrides || {}));
    this.outbox = [];
    this.flushing = null;
    this.lineWaiters = [];
  }

  async start() {
    const {
      launchArgs = [],
      colorScheme = 'light',
      viewport = { width: 900, height: 620 },
      opener = true,
      locale = 'zh-CN',
    } = this.options;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvik-page-'));
    this.openLog = path.join(this.dir, 'opened.log');
    const stubBin = makeOpenerStub(this.dir);
    // Without the opener the core's launcher finds no program and fails.
    const env = {
      ...process.env,
      PATH: opener ? `${stubBin}:${process.env.PATH}` : path.join(this.dir, 'empty-path'),
      SORVIK_TEST_OPEN_LOG: this.openLog,
      // reveal_path asks a file manager on the session bus first: a bus that
      // is not there keeps the desktop's own file manager out of the tests,
      // so the core falls back to the stub opener.
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(this.dir, 'no-bus')}`,
      // `env`: more of the core's environment (its language, say).
      ...(this.options.env || {}),
    };
    this.core = childProcess.spawn(CLI, ['rpc', '--', ...launchArgs], { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.coreExit = new Promise((resolve) => this.core.on('exit', (code, signal) => resolve({ code, signal })));
    this.core.stderr.on('data', (d) => process.stderr.write(`[sorvik-cli] ${d}`));
    this.core.stdin.on('error', () => {});
    readline.createInterface({ input: this.core.stdout }).on('line', (line) => this.onCoreLine(line));

    this.context = await this.harness.browser.newContext({ viewport, colorScheme, locale });
    const page = await this.context.newPage();
    this.page = page;
    page.on('pageerror', (e) => this.pageErrors.push(String(e)));
    page.on('console', (msg) => {
      if (msg.type() === 'error') this.pageErrors.push(msg.text());
    });
    page.on('dialog', async (dialog) => {
      this.prompts.push({ type: dialog.type(), message: dialog.message() });
      const answer = this.promptAnswers.shift();
      if (typeof answer === 'string') await dialog.accept(answer);
      else await dialog.dismiss();
    });
    await page.exposeBinding('__harnessInvoke', (_source, serial, cmd, args) => this.onInvoke(serial, cmd, args));
    await page.exposeBinding('__harnessDialog', (_source, type, options) => {
      this.dialogs.push({ type, options });
      const answer = this.dialogAnswers.shift();
      return answer === undefined ? null : answer;
    });
    await page.addInitScript(bridgeScript, this.options.platform || 'linux');
    // `inWindow`: the page believes it runs in the desktop window (the web
    // view's message handler is there), which offers dragging entries out.
    if (this.options.inWindow) {
      await page.addInitScript(() => {
        window.webkit = { messageHandlers: { sorvik: { postMessage() {} } } };
      });
    }
    await page.goto(this.harness.server.url);
    // The page shows itself once it knows the core's language.
    await page.waitForFunction(() => !document.documentElement.classList.contains('texts-pending'));
    return this;
  }

  onInvoke(serial, cmd, args) {
    this.calls.push({ cmd, args });
    this.trace.push({ call: cmd, args });
    const override = this.overrides.get(cmd);
    if (override) {
      Promise.resolve()
        .then(() => override(args))
        .then(
          (value) => this.deliver({ kind: 'resolve', serial, ok: true, value: value === undefined ? null : value }),
          // An override fails with a text, or with {message, kind} as the core does.
          (error) =>
            this.deliver(
              error && typeof error === 'object' && typeof error.kind === 'string'
                ? { kind: 'resolve', serial, ok: false, value: String(error.message), errorKind: error.kind }
                : { kind: 'resolve', serial, ok: false, value: String(error) },
            ),
        );
      return;
    }
    this.core.stdin.write(`${JSON.stringify({ id: serial, cmd, args })}\n`);
  }

  onCoreLine(text) {
    // A large answer (the listing of a big archive) goes to the page as the
    // core wrote it, parsed only there, as the desktop host hands it over.
    const big = text.length > BIG_MESSAGE ? /^\{"id":(\d+),"ok":/.exec(text) : null;
    if (big) {
      const line = { id: Number(big[1]), ok: '(large answer)' };
      this.lines.push(line);
      this.trace.push({ line });
      this.deliver({ kind: 'answer-text', text });
      this.lineWaiters = this.lineWaiters.filter((w) => !w(line));
      return;
    }
    // Large events too (blocks of a listing arriving).
    const bigEvent = text.length > BIG_MESSAGE ? /^\{"event":"([^"\\]*)"/.exec(text) : null;
    if (bigEvent) {
      const line = { event: bigEvent[1], payload: '(large event)' };
      this.lines.push(line);
      this.trace.push({ line });
      this.deliver({ kind: 'event-text', text });
      this.lineWaiters = this.lineWaiters.filter((w) => !w(line));
      return;
    }
    let line;
    try {
      line = JSON.parse(text);
    } catch (e) {
      process.stderr.write(`[harness] unreadable core line: ${text}\n`);
      return;
    }
    this.lines.push(line);
    this.trace.push({ line });
    if (line.event !== undefined) {
      this.deliver({ kind: 'event', event: line.event, payload: line.payload });
    } else if ('ok' in line) {
      this.deliver({ kind: 'resolve', serial: line.id, ok: true, value: line.ok });
    } else {
      this.deliver({ kind: 'resolve', serial: line.id, ok: false, value: line.error, errorKind: line.kind });
    }
    this.lineWaiters = this.lineWaiters.filter((w) => !w(line));
  }

  // Queues a message for the page; messages reach it in queue order.
  deliver(message) {
    this.outbox.push(message);
    if (!this.flushing) this.flushing = this.flush();
    return this.flushing;
  }

  async flush() {
    while (this.outbox.length > 0) {
      // Large messages (listings of big archives) are slow through the
      // browser protocol; the bridge fetches those from the harness instead.
      const batch = this.outbox.splice(0, this.outbox.length).map((m) => {
        if (m.kind === 'answer-text') return { kind: 'parked-answer', key: this.harness.server.park(m.text) };
        if (m.kind === 'event-text') return { kind: 'parked-event', key: this.harness.server.park(m.text) };
        const text = JSON.stringify(m);
        return text.length > BIG_MESSAGE ? { kind: 'parked', key: this.harness.server.park(text) } : m;
      });
      try {
        await this.page.evaluate((text) => window.__sorvikDeliver(JSON.parse(text)), JSON.stringify(batch));
      } catch (e) {
        if (!this.closed) process.stderr.write(`[harness] delivery failed: ${e}\n`);
      }
    }
    this.flushing = null;
  }

  // Host events: drags, drops, launch requests, or any payload at all.
  emit(event, payload) {
    return this.deliver({ kind: 'event', event, payload });
  }

  drop(paths) {
    return this.emit('drag-drop', { paths });
  }

  launch(type, paths) {
    return this.emit('launch-action', { type, paths });
  }

  // Resolves with the first core line (now or later) that `match` accepts.
  waitForLine(match, timeoutMs = 30000) {
    const found = this.lines.find(match);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('timed out waiting for a core line')), timeoutMs);
      this.lineWaiters.push((line) => {
        if (!match(line)) return false;
        clearTimeout(timer);
        resolve(line);
        return true;
      });
    });
  }

  taskDone(taskId, timeoutMs) {
    return this.waitForLine((l) => l.event === 'task-done' && l.payload.taskId === taskId, timeoutMs);
  }

  callsOf(cmd) {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  opened() {
    return fs.existsSync(this.openLog) ? fs.readFileSync(this.openLog, 'utf8').split('\n').filter(Boolean) : [];
  }

  toastLog() {
    return this.page.evaluate(() => window.__toastLog.slice());
  }

  // Waits for a toast, shown after the first `since` toasts of the page,
  // whose text matches `pattern`; answers its text.
  async waitToast(pattern, since = 0, timeoutMs = 30000) {
    const handle = await this.page.waitForFunction(
      ([source, from]) => window.__toastLog.slice(from).find((t) => new RegExp(source).test(t)),
      [pattern.source, since],
      { timeout: timeoutMs },
    );
    return handle.jsonValue();
  }

  async toastCount() {
    return (await this.toastLog()).length;
  }

  async screenshot(name) {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    // Let transitions settle so the picture shows the resting state: two
    // frames for those just set off to start, then the end of every finite
    // one (the progress bar's endless slide excepted).
    await this.page.evaluate(async () => {
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      await frame();
      await frame();
      const running = document
        .getAnimations()
        .filter((a) => a.effect && a.effect.getComputedTiming().endTime !== Infinity)
        .map((a) => a.finished.catch(() => {}));
      await Promise.race([Promise.all(running), new Promise((resolve) => setTimeout(resolve, 2000))]);
    });
    await this.page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
  }

  async close() {
    this.closed = true;
    await this.context.close().catch(() => {});
    this.core.stdin.end();
    const timer = setTimeout(() => this.core.kill('SIGKILL'), 10000);
    await this.coreExit;
    clearTimeout(timer);
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// Polls `check` until it answers something truthy.
async function until(check, timeoutMs = 15000, what = 'condition') {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

class Harness {
  async start() {
    if (!fs.existsSync(CLI)) throw new Error(`${CLI} is missing: build the sorvik-cli target first`);
    this.server = await startServer();
    // playwright-core gives every launch a fresh temporary --user-data-dir.
    this.browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: CHROMIUM_ARGS,
    });
    return this;
  }

  // A session with the default options is made ahead, while the test before
  // it runs: opening a browser page and loading the page take a second or
  // two, most of a short test. Each test still gets a page, a browser
  // context and a core of its own, made before it started and untouched.
  session(options = {}) {
    if (Object.keys(options).length > 0) return new Session(this, options).start();
    const taken = this.spare || new Session(this, {}).start();
    this.spare = null;
    // The next one starts once this one is ready, not competing with it.
    taken.then(
      () => this.makeSpare(),
      () => {},
    );
    return taken;
  }

  makeSpare() {
    if (this.spare || this.closed) return;
    const spare = new Session(this, {}).start();
    // A spare that fails to start fails the test that takes it.
    spare.catch(() => {});
    this.spare = spare;
  }

  async close() {
    this.closed = true;
    const spare = this.spare;
    this.spare = null;
    if (spare) await spare.then((s) => s.close()).catch(() => {});
    await this.browser.close().catch(() => {});
    this.server.close();
  }
}

// The browse view showing an archive whose listing has been read whole (the
// list is busy while entries still arrive or are being read).
const OPENED = '#browse-view:not([hidden]) #entry-list[aria-busy="false"]';

module.exports = { Harness, until, OPENED, ARTIFACTS, BUILD_DIR, CLI };
