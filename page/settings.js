// The settings dialog (the desktop integration switches) and the about
// dialog.
import { errText, invoke } from './bridge-client.js';
import { closeModal, openModal } from './dialogs.js';
import { showToast } from './progress.js';
import { t } from './texts.js';
import { $, IS_WINDOWS } from './util.js';

const HOME_URL = 'https://sorvik.app/';
const PROJECT_URL = 'https://sorvik.app/source';
export { HOME_URL };

const assocToggle = () => $('assoc-toggle');
const ctxToggle = () => $('ctx-toggle');

function showSwitch(button, on) {
  button.classList.toggle('on', on);
  button.setAttribute('aria-checked', on ? 'true' : 'false');
}

// The settings texts describe what the switches do on the platform the core
// runs on: the Windows registry and Explorer, or the freedesktop files.
// Until the core says which, the page's own guess.
let settingsPlatform = IS_WINDOWS ? 'windows' : 'linux';

export function showSettingsTexts(platform = settingsPlatform) {
  settingsPlatform = platform === 'windows' ? 'windows' : 'linux';
  const modal = $('settings-modal');
  const nodes = {
    lead: modal.querySelector('.settings-lead'),
    assocDesc: assocToggle().parentElement.querySelector('.switch-desc'),
    ctxName: ctxToggle().parentElement.querySelector('.switch-name'),
    ctxDesc: ctxToggle().parentElement.querySelector('.switch-desc'),
    note: modal.querySelector('.settings-note'),
  };
  for (const key of Object.keys(nodes)) nodes[key].textContent = t(`settings.${settingsPlatform}.${key}`);
  ctxToggle().setAttribute('aria-label', t(`settings.${settingsPlatform}.ctxName`));
}

async function refreshShellSwitches() {
  let switches = { association: false, contextMenu: false };
  try {
    const answer = await invoke('shell_integration_get', {});
    if (answer && typeof answer === 'object') switches = answer;
  } catch (e) {
    // An unreachable core shows both switches off.
  }
  const platform =
    typeof switches.platform === 'string' ? switches.platform : IS_WINDOWS ? 'windows' : 'linux';
  showSettingsTexts(platform);
  showSwitch(assocToggle(), switches.association === true);
  showSwitch(ctxToggle(), switches.contextMenu === true);
  return switches;
}

async function applyShellSwitches(switches, button) {
  button.disabled = true;
  try {
    await invoke('shell_integration_set', switches);
    showToast(t('settings.updated'));
  } catch (e) {
    showToast(t('settings.updateFailed', { error: errText(e) }), 'error');
  }
  await refreshShellSwitches();
  button.disabled = false;
}

async function onSwitchClick(button, field) {
  if (button.disabled) return;
  // Held off from the first moment, so a second click cannot start a
  // second change while this one reads the current state.
  button.disabled = true;
  let switches;
  try {
    switches = await refreshShellSwitches();
  } finally {
    button.disabled = false;
  }
  await applyShellSwitches({ ...switches, [field]: !(switches[field] === true) }, button);
}

export async function onAbout() {
  try {
    $('about-version').textContent = `v${await invoke('app_version', {})}`;
  } catch (e) {
    $('about-version').textContent = '';
  }
  openModal($('about-modal'));
}

export function openLink(url) {
  invoke('open_url', { url }).catch((e) => showToast(t('link.failed', { error: errText(e) }), 'error'));
}

export function openSettings() {
  refreshShellSwitches().catch(() => {});
  openModal($('settings-modal'));
}

export function setupSettings(on) {
  on('menu-settings', openSettings);
  on('menu-about', onAbout);
  on('assoc-toggle', () => onSwitchClick(assocToggle(), 'association'));
  on('ctx-toggle', () => onSwitchClick(ctxToggle(), 'contextMenu'));
  on('settings-close', () => closeModal($('settings-modal')));
  on('about-close', () => closeModal($('about-modal')));
  on('about-project', () => openLink(PROJECT_URL));
}
