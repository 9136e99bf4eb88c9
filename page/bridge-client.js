// The page's only way to the core: the object `window.sorvik` that the host
// injects (invoke, listen, dialog, platform). Every failure becomes a value
// the callers can read; nothing thrown here escapes to the page.
import { t } from './texts.js';

const unreachable = () => Promise.reject(t('core.unreachable'));
export const bridge = window.sorvik || {
  invoke: unreachable,
  listen() {},
  dialog: { open: () => Promise.resolve(null), save: () => Promise.resolve(null) },
};

export function reportBug(e) {
  console.error('sorvik page:', e);
}

export function errText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  if (e && typeof e.error === 'string') return e.error;
  return String(e);
}

// The kind the core gave a failure (a command's rejection {message, kind} or
// a "task-done" payload); '' when it gave none. Failures are judged by their
// kind only, never by their words.
function kindOf(failure) {
  const kind = failure && typeof failure === 'object' ? failure.kind : undefined;
  return typeof kind === 'string' ? kind : '';
}

// Whether a failure means that a password is missing or wrong.
export function isPasswordFailure(failure) {
  const kind = kindOf(failure);
  return kind === 'needs-password' || kind === 'wrong-password';
}

// Whether a failure is a cancellation.
export function isCancelled(failure) {
  return kindOf(failure) === 'cancelled';
}

// Calls a command. Rejects with the failure as the core gave it (a message
// text, or an object carrying `message`/`kind`).
export function invokeRaw(cmd, args = {}) {
  try {
    return Promise.resolve(bridge.invoke(cmd, args));
  } catch (e) {
    return Promise.reject(errText(e));
  }
}

// Calls a command; rejects with the failure's text.
export function invoke(cmd, args = {}) {
  return invokeRaw(cmd, args).catch((e) => Promise.reject(errText(e)));
}

export function listen(event, handler) {
  try {
    bridge.listen(event, (envelope) => {
      try {
        const result = handler(envelope);
        if (result && typeof result.catch === 'function') result.catch(reportBug);
      } catch (e) {
        reportBug(e);
      }
    });
  } catch (e) {
    reportBug(e);
  }
}

export async function dialogOpen(options) {
  try {
    return await bridge.dialog.open(options);
  } catch (e) {
    return null;
  }
}

export async function dialogSave(options) {
  try {
    return await bridge.dialog.save(options);
  } catch (e) {
    return null;
  }
}

export async function pathExists(path) {
  try {
    return (await invoke('path_exists', { path })) === true;
  } catch (e) {
    return false;
  }
}

// ---- the format table ----
// Used until the core answers `formats` (or when it has no such command):
// the extensions the page has always offered.
export const FALLBACK_FORMATS = [
  { format: 'zip', extensions: ['zip'], mime: ['application/zip'], writable: true },
  { format: '7z', extensions: ['7z'], mime: ['application/x-7z-compressed'], writable: true },
  { format: 'rar', extensions: ['rar'], mime: ['application/vnd.rar'], writable: false },
  { format: 'tar', extensions: ['tar'], mime: ['application/x-tar'], writable: false },
  { format: 'gz', extensions: ['gz', 'tgz'], mime: ['application/gzip'], writable: false },
  { format: 'bz2', extensions: ['bz2', 'tbz2'], mime: ['application/x-bzip2'], writable: false },
  { format: 'xz', extensions: ['xz', 'txz'], mime: ['application/x-xz'], writable: false },
];

// The extensions offered before the core had a format table, in their order.
const FALLBACK_EXTENSIONS = ['zip', '7z', 'rar', 'tar', 'gz', 'tgz', 'bz2', 'xz', 'tbz2', 'txz'];
const formatTable = { list: FALLBACK_FORMATS, exts: FALLBACK_EXTENSIONS, associated: null };

function wellFormed(list) {
  return (
    Array.isArray(list) &&
    list.length > 0 &&
    list.every(
      (f) =>
        f &&
        typeof f === 'object' &&
        typeof f.format === 'string' &&
        Array.isArray(f.extensions) &&
        f.extensions.every((e) => typeof e === 'string'),
    )
  );
}

// Asks the core for its format table once; keeps the built-in one when the
// command is missing or answers another shape.
export async function loadFormats() {
  try {
    let answer = await invoke('formats', {});
    if (answer && typeof answer === 'object' && !Array.isArray(answer) && Array.isArray(answer.formats)) {
      answer = answer.formats;
    }
    if (wellFormed(answer)) {
      formatTable.list = answer;
      formatTable.exts = null;
      formatTable.associated = null;
    }
  } catch (e) {
    // No `formats` command: the built-in list stays.
  }
  return formatTable.list;
}

function cleanExtensions(list, into) {
  for (const e of list) {
    const ext = String(e).replace(/^\*?\./, '').toLowerCase();
    if (ext !== '') into.add(ext);
  }
}

// The formats new archives can be written in, from the table's `write`
// lists: {format, extension, password, encryptNames}. Capabilities the core
// does not state are those the writers have always had (ZIP and 7Z encrypt,
// 7Z hides names).
export function writeFormats() {
  const out = [];
  const seen = new Set();
  for (const f of formatTable.list) {
    for (const w of Array.isArray(f.write) ? f.write : []) {
      if (!w || typeof w.format !== 'string' || seen.has(w.format)) continue;
      seen.add(w.format);
      const ext = typeof w.extension === 'string' && w.extension !== '' ? w.extension : w.format;
      out.push({
        format: w.format,
        extension: ext,
        password: typeof w.password === 'boolean' ? w.password : w.format === 'zip' || w.format === '7z',
        encryptNames: typeof w.encryptNames === 'boolean' ? w.encryptNames : w.format === '7z',
      });
    }
  }
  return out;
}

// Every archive extension, lower case, without dots, in table order.
export function archiveExtensions() {
  if (!formatTable.exts) {
    const seen = new Set();
    for (const f of formatTable.list) cleanExtensions(f.extensions, seen);
    formatTable.exts = Array.from(seen);
  }
  return formatTable.exts;
}

// The extensions of files that are archives to the user: those the core
// associates with Sorvik ("zip", not "docx" or "jar", which are ZIPs inside
// but documents and programs to their owners). A table without
// associations counts every extension.
export function associatedExtensions() {
  if (!formatTable.associated) {
    const seen = new Set();
    for (const f of formatTable.list) cleanExtensions(Array.isArray(f.associated) ? f.associated : f.extensions, seen);
    formatTable.associated = Array.from(seen);
  }
  return formatTable.associated;
}

// Whether a dropped file is one to browse rather than to pack: its name
// ends with the extension of an archive proper ("a.tar.gz" by its last
// part).
export function isArchiveName(name) {
  const lower = String(name).toLowerCase();
  return associatedExtensions().some((ext) => lower.endsWith(`.${ext}`));
}
