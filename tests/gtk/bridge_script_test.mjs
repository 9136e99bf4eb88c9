// The script the desktop host injects into the page (window.sorvik), run
// against a stand-in for WebKit's message handler.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const source = readFileSync(new URL('../../src/host/gtk/bridge.js', import.meta.url), 'utf8');

function load() {
  const posted = [];
  const window = {
    webkit: { messageHandlers: { sorvik: { postMessage: (text) => posted.push(JSON.parse(text)) } } },
    addEventListener() {},
  };
  window.window = window;
  const context = vm.createContext({ window, Element: class {}, console, Promise, Map, JSON, Object, String });
  vm.runInContext(source, context);
  return { window, posted };
}

test('invoke posts one request per call and settles it with the host answer', async () => {
  const { window, posted } = load();
  const a = window.sorvik.invoke('open_archive', { path: '/x.zip' });
  const b = window.sorvik.invoke('app_version');
  const c = window.sorvik.invoke('get_pending_launch', null);
  assert.deepEqual(posted.map((m) => [m.kind, m.cmd, m.args]).slice(0, 3), [
    ['invoke', 'open_archive', { path: '/x.zip' }],
    ['invoke', 'app_version', {}],
    ['invoke', 'get_pending_launch', {}],
  ]);
  const d = window.sorvik.invoke('open_entry', {});
  const [sa, sb, sc, sd] = posted.map((m) => m.serial);
  assert.equal(new Set([sa, sb, sc, sd]).size, 4);
  window.__sorvikResolve(sb, true, '0.4.0');
  window.__sorvikResolve(sa, false, '打开 ZIP 失败: bad');
  window.__sorvikResolve(sc, true, null);
  window.__sorvikResolve(sd, false, '该压缩包已加密,需要正确密码', 'needs-password');
  window.__sorvikResolve(sa, true, 'late duplicate is ignored');
  window.__sorvikResolve(999, true, 'unknown serial is ignored');
  assert.equal(await b, '0.4.0');
  await assert.rejects(a, (e) => e === '打开 ZIP 失败: bad');
  assert.equal(await c, null);
  // A failure that names its kind comes as {message, kind}.
  await assert.rejects(d, (e) => e.message === '该压缩包已加密,需要正确密码' && e.kind === 'needs-password');
});

test('listeners get {event, payload} in order, and one failing handler stops no other', () => {
  const { window } = load();
  const seen = [];
  window.sorvik.listen('task-progress', () => { throw new Error('page bug'); });
  window.sorvik.listen('task-progress', (e) => seen.push(e));
  window.sorvik.listen('task-done', (e) => seen.push(e));
  const quiet = console.error;
  console.error = () => {};
  try {
    window.__sorvikEmit('task-progress', { taskId: 1 });
    window.__sorvikEmit('task-done', { taskId: 1, ok: true });
    window.__sorvikEmit('drag-drop', { paths: ['/a'] });
  } finally {
    console.error = quiet;
  }
  assert.deepEqual(JSON.parse(JSON.stringify(seen)), [
    { event: 'task-progress', payload: { taskId: 1 } },
    { event: 'task-done', payload: { taskId: 1, ok: true } },
  ]);
});

test('dialogs go to the host with their options; the object cannot be replaced', async () => {
  const { window, posted } = load();
  const open = window.sorvik.dialog.open({ title: '打开压缩包', multiple: false });
  const save = window.sorvik.dialog.save();
  assert.deepEqual(posted.map((m) => [m.kind, m.type, m.options]), [
    ['dialog', 'open', { title: '打开压缩包', multiple: false }],
    ['dialog', 'save', {}],
  ]);
  window.__sorvikResolve(posted[0].serial, true, ['/a', '/b']);
  window.__sorvikResolve(posted[1].serial, true, null);
  assert.deepEqual(await open, ['/a', '/b']);
  assert.equal(await save, null);
  assert.equal(window.sorvik.platform, 'linux');
  assert.throws(() => { 'use strict'; window.sorvik.invoke = null; });
});

test('a host that refuses the message rejects the call with a string', async () => {
  const { window } = load();
  window.webkit.messageHandlers.sorvik.postMessage = () => { throw new Error('gone'); };
  await assert.rejects(window.sorvik.invoke('app_version'), (e) => e === 'gone');
});
