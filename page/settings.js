// The settings dialog (the desktop integration switches) and the about
// dialog.
import { errText, invoke } from './bridge-client.js';
import { closeModal, openModal } from './dialogs.js';
import { showToast } from './progress.js';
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
const LINUX_SETTINGS_TEXTS = {
  lead: '仅写入当前用户的配置(~/.local/share、~/.config),无需管理员;关闭开关即还原',
  assocDesc:
    '设为 ZIP / 7Z / RAR / TAR / GZ / BZ2 / XZ 等的默认打开方式;压缩包右键:智能解压、解压到当前文件夹',
  ctxName: '文件管理器右键菜单',
  ctxDesc: '文件 / 文件夹右键:用 sorvik 压缩、压缩为 ZIP、压缩为 7Z',
  note:
    'GNOME 文件(Nautilus)中菜单项位于右键「脚本」内,Dolphin 与 Nemo 直接显示在右键菜单中;若某格式仍由其他程序打开,请在文件属性的「打开方式」里选择 Sorvik 并设为默认。',
};
let windowsSettingsTexts = null;

function showPlatformTexts(platform) {
  const modal = $('settings-modal');
  const nodes = {
    lead: modal.querySelector('.settings-lead'),
    assocDesc: assocToggle().parentElement.querySelector('.switch-desc'),
    ctxName: ctxToggle().parentElement.querySelector('.switch-name'),
    ctxDesc: ctxToggle().parentElement.querySelector('.switch-desc'),
    note: modal.querySelector('.settings-note'),
  };
  if (!windowsSettingsTexts) {
    windowsSettingsTexts = {};
    for (const key of Object.keys(nodes)) windowsSettingsTexts[key] = nodes[key].textContent;
  }
  const texts = platform === 'windows' ? windowsSettingsTexts : LINUX_SETTINGS_TEXTS;
  for (const key of Object.keys(nodes)) nodes[key].textContent = texts[key];
  ctxToggle().setAttribute('aria-label', texts.ctxName);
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
  showPlatformTexts(platform);
  showSwitch(assocToggle(), switches.association === true);
  showSwitch(ctxToggle(), switches.contextMenu === true);
  return switches;
}

async function applyShellSwitches(switches, button) {
  button.disabled = true;
  try {
    await invoke('shell_integration_set', switches);
    showToast('已更新系统关联');
  } catch (e) {
    showToast(`更新失败:${errText(e)}`, 'error');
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
  invoke('open_url', { url }).catch((e) => showToast(`打开链接失败:${errText(e)}`, 'error'));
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
