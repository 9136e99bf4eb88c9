// The page's shared state and the switch between its three views.
import { $ } from './util.js';

export const state = {
  // The open archive: the core's listing plus `password` once one opened it.
  archive: null,
  // Items waiting to be packed: {path, name, isDir, size (null while counted)}.
  compress: [],
  format: 'zip',
  level: 'normal',
  view: 'empty',
};

const views = { empty: 'empty-view', browse: 'browse-view', compress: 'compress-view' };
const viewListeners = [];

export function onViewChange(handler) {
  viewListeners.push(handler);
}

export function showView(name) {
  state.view = name;
  for (const [key, id] of Object.entries(views)) $(id).hidden = key !== name;
  $('action-browse').hidden = name !== 'browse';
  $('action-compress').hidden = name !== 'compress';
  for (const handler of viewListeners) handler(name);
}

export function resetToEmpty() {
  state.archive = null;
  state.compress = [];
  showView('empty');
}
