// Stand-in page: asks the core a few things through window.sorvik and shows
// the answers, so the desktop host can be run and tested on its own.
(function () {
  'use strict';
  const bridge = window.sorvik;
  const show = (id, value) => {
    document.getElementById(id).textContent =
      typeof value === 'string' ? value : JSON.stringify(value, null, 2);
  };
  const log = (line) => {
    document.getElementById('events').textContent += line + '\n';
  };
  if (!bridge) {
    show('launch', 'window.sorvik is missing');
    return;
  }
  for (const name of ['task-progress', 'task-done', 'launch-action', 'drag-enter', 'drag-drop', 'drag-leave']) {
    bridge.listen(name, (e) => log(name + ' ' + JSON.stringify(e.payload)));
  }
  bridge.invoke('app_version', {}).then((v) => show('version', 'v' + v));
  bridge.invoke('get_pending_launch', {}).then((request) => {
    show('launch', request);
    if (request && request.type === 'open') {
      bridge.invoke('open_archive', { path: request.paths[0] })
        .then((info) => show('archive', info.path + ' · ' + info.format + ' · ' + info.fileCount + ' files'))
        .catch((e) => show('archive', '打开失败:' + e));
    }
  }, (e) => show('launch', 'error: ' + e));
})();
