// The page's own modal dialogs: focus stays inside the open one, Esc closes
// it, and focus returns where it was. The password, conflict and confirm
// dialogs answer through promises; the web view's prompt is never used.
import { $, formatDate, formatSize } from './util.js';
import { t } from './texts.js';

const open = []; // {mask, onEscape, previous}

const FOCUSABLE = 'button:not([disabled]), input:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(mask) {
  return Array.from(mask.querySelectorAll(FOCUSABLE)).filter((n) => n.offsetParent !== null || n === document.activeElement);
}

export function isModalOpen() {
  return open.length > 0;
}

export function openModal(mask, { onEscape, focus } = {}) {
  if (open.some((m) => m.mask === mask)) return;
  open.push({ mask, onEscape: onEscape || (() => closeModal(mask)), previous: document.activeElement });
  mask.classList.add('visible');
  const target = focus || focusables(mask)[0];
  if (target) target.focus();
}

export function closeModal(mask) {
  const i = open.findIndex((m) => m.mask === mask);
  mask.classList.remove('visible');
  if (i < 0) return;
  const [entry] = open.splice(i, 1);
  if (i === open.length && entry.previous && entry.previous.isConnected && typeof entry.previous.focus === 'function') {
    entry.previous.focus();
  }
}

document.addEventListener(
  'keydown',
  (ev) => {
    const top = open[open.length - 1];
    if (!top) return;
    if (ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopPropagation();
      top.onEscape();
    } else if (ev.key === 'Tab') {
      const nodes = focusables(top.mask);
      if (nodes.length === 0) {
        ev.preventDefault();
        return;
      }
      const first = nodes[0];
      const last = nodes[nodes.length - 1];
      const inside = top.mask.contains(document.activeElement);
      if (ev.shiftKey && (document.activeElement === first || !inside)) {
        ev.preventDefault();
        last.focus();
      } else if (!ev.shiftKey && (document.activeElement === last || !inside)) {
        ev.preventDefault();
        first.focus();
      }
    }
  },
  true,
);

// Focus that wanders out of the open dialog (a click on the mask, a script)
// is brought back.
document.addEventListener('focusin', (ev) => {
  const top = open[open.length - 1];
  if (top && !top.mask.contains(ev.target)) {
    const first = focusables(top.mask)[0];
    if (first) first.focus();
  }
});

// ---- password ----
let passwordAnswer = null;

// Asks for a password. `file` names the archive; `wrong` shows that the last
// one did not open it. Answers the text, or null when the user gave up.
export function askPassword({ file = '', wrong = false } = {}) {
  const mask = $('password-modal');
  const input = $('password-input');
  if (passwordAnswer) passwordAnswer(null);
  input.value = '';
  showPasswordText(false);
  $('password-file').textContent = file;
  $('password-error').hidden = !wrong;
  input.setAttribute('aria-invalid', wrong ? 'true' : 'false');
  $('password-ok').disabled = true;
  return new Promise((resolve) => {
    passwordAnswer = (value) => {
      passwordAnswer = null;
      input.value = '';
      closeModal(mask);
      resolve(value);
    };
    openModal(mask, { onEscape: () => passwordAnswer && passwordAnswer(null), focus: input });
  });
}

function showPasswordText(shown) {
  $('password-input').type = shown ? 'text' : 'password';
  const toggle = $('password-show');
  toggle.textContent = t(shown ? 'password.hide' : 'password.show');
  toggle.setAttribute('aria-pressed', shown ? 'true' : 'false');
  toggle.setAttribute('aria-label', t(shown ? 'password.hideLabel' : 'password.showLabel'));
}

export function setupPasswordDialog() {
  const input = $('password-input');
  $('password-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    if (passwordAnswer && input.value !== '') passwordAnswer(input.value);
  });
  input.addEventListener('input', () => {
    $('password-ok').disabled = input.value === '';
  });
  // The toggle hands the focus back to the field, so typing goes on there.
  $('password-show').addEventListener('click', () => {
    showPasswordText(input.type === 'password');
    input.focus();
  });
  $('password-cancel').addEventListener('click', () => passwordAnswer && passwordAnswer(null));
}

// ---- conflicts ----
let conflictAnswer = null;

function describeSide(side) {
  const s = side && typeof side === 'object' ? side : {};
  const parts = [formatSize(s.size)];
  const date = formatDate(s.modified);
  if (date) parts.push(date);
  return parts.join(' · ');
}

// Asks what to do with an entry that would land on an existing file.
// Answers {choice: "overwrite"|"skip"|"rename"|"cancel", applyToAll};
// Stop and Esc answer "cancel": the whole task stops, the user's file is
// kept.
export function askConflict(conflict) {
  const mask = $('conflict-modal');
  const name = String(conflict.entryName ?? '');
  $('conflict-name').textContent = name.replace(/[/\\]$/, '').split(/[/\\]/).pop() || name;
  $('conflict-path').textContent = String(conflict.path ?? '');
  $('conflict-existing').textContent = describeSide(conflict.existing);
  $('conflict-incoming').textContent = describeSide(conflict.incoming);
  $('conflict-all').checked = false;
  return new Promise((resolve) => {
    conflictAnswer = (choice) => {
      conflictAnswer = null;
      const applyToAll = $('conflict-all').checked;
      closeModal(mask);
      resolve({ choice, applyToAll });
    };
    openModal(mask, { onEscape: () => conflictAnswer && conflictAnswer('cancel'), focus: $('conflict-rename') });
  });
}

export function setupConflictDialog() {
  for (const [id, choice] of [
    ['conflict-overwrite', 'overwrite'],
    ['conflict-skip', 'skip'],
    ['conflict-rename', 'rename'],
    ['conflict-cancel', 'cancel'],
  ]) {
    $(id).addEventListener('click', () => conflictAnswer && conflictAnswer(choice));
  }
}

// ---- confirm ----
let confirmAnswer = null;

export function askConfirm({ title, text, ok = t('common.ok'), cancel = t('common.cancel') }) {
  const mask = $('confirm-modal');
  $('confirm-title').textContent = title;
  $('confirm-text').textContent = text;
  $('confirm-ok').textContent = ok;
  $('confirm-cancel').textContent = cancel;
  return new Promise((resolve) => {
    confirmAnswer = (yes) => {
      confirmAnswer = null;
      closeModal(mask);
      resolve(yes);
    };
    openModal(mask, { onEscape: () => confirmAnswer && confirmAnswer(false), focus: $('confirm-cancel') });
  });
}

export function setupConfirmDialog() {
  $('confirm-ok').addEventListener('click', () => confirmAnswer && confirmAnswer(true));
  $('confirm-cancel').addEventListener('click', () => confirmAnswer && confirmAnswer(false));
}

// A click on the dark mask around a dialog closes it like Esc.
export function closeOnMaskClick(mask) {
  mask.addEventListener('click', (ev) => {
    if (ev.target !== mask) return;
    const entry = open.find((m) => m.mask === mask);
    if (entry) entry.onEscape();
  });
}
