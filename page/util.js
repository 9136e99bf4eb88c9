// Small helpers shared by every part of the page: paths, sizes, dates,
// elements and the file-type icons. Nothing here talks to the core.
import { bridge } from './bridge-client.js';

export const IS_WINDOWS =
  bridge.platform === 'windows' || (bridge.platform === undefined && /win/i.test(navigator.platform || ''));
export const SEP = IS_WINDOWS ? '\\' : '/';

export const $ = (id) => document.getElementById(id);

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export const count = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function formatSize(n) {
  if (typeof n !== 'number' || !Number.isFinite(n)) return '-';
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1073741824) return `${(n / 1048576).toFixed(1)} MB`;
  return `${(n / 1073741824).toFixed(2)} GB`;
}

const pad2 = (n) => String(n).padStart(2, '0');

// Local date and time "2024-05-01 13:07"; '' when the value is not a time.
// Accepts seconds since the epoch, milliseconds, or an ISO text.
export function formatDate(value) {
  let ms;
  if (typeof value === 'number' && Number.isFinite(value) && value > 0) {
    ms = value < 1e11 ? value * 1000 : value;
  } else if (typeof value === 'string' && value !== '') {
    ms = Date.parse(value);
  } else {
    return '';
  }
  if (!Number.isFinite(ms)) return '';
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

// A long text cut in its middle with "…", keeping both ends readable.
export function shortenMiddle(text, max = 48) {
  const chars = Array.from(String(text));
  if (chars.length <= max) return chars.join('');
  const head = Math.ceil((max - 1) / 2);
  const tail = max - 1 - head;
  return `${chars.slice(0, head).join('')}…${chars.slice(chars.length - tail).join('')}`;
}

function lastSepIndex(p) {
  return Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
}
export { lastSepIndex };

export function baseName(path) {
  const p = String(path).replace(/[/\\]+$/, '');
  return p.slice(lastSepIndex(p) + 1);
}

export function parentDir(path) {
  const p = String(path);
  const i = lastSepIndex(p);
  if (i > 0) return p.slice(0, i);
  // An item directly under the Linux root lives in "/", not in the
  // process's working folder.
  if (i === 0 && !IS_WINDOWS && p[0] === '/') return '/';
  return '.';
}

export function joinPath(dir, name) {
  return /[/\\]$/.test(dir) ? dir + name : dir + SEP + name;
}

export function extOf(path) {
  const b = baseName(path);
  const i = b.lastIndexOf('.');
  return i > 0 ? b.slice(i + 1).toLowerCase() : '';
}

export const collator = new Intl.Collator('zh-CN');

// ---- file-type icons ----
const SVG_NS = 'http://www.w3.org/2000/svg';
const GRADIENT_PREFIX = 'sorvik-grad-';
const ICON_COLORS = {
  dir: ['#4a7de8', '#2f5bcd'],
  dirFront: ['#8ab5f8', '#4a7de8'],
  video: ['#a78bfa', '#6d28d9'],
  audio: ['#fb7185', '#e11d48'],
  image: ['#34d399', '#047857'],
  pdf: ['#f87171', '#dc2626'],
  word: ['#60a5fa', '#2563eb'],
  excel: ['#4ade80', '#166534'],
  ppt: ['#fb923c', '#c2410c'],
  text: ['#94a3b8', '#526175'],
  code: ['#38bdf8', '#0369a1'],
  archive: ['#fbbf24', '#b45309'],
  apk: ['#84cc16', '#3f6212'],
  exe: ['#7b8ca8', '#2c3a52'],
  font: ['#e879f9', '#a21caf'],
  plain: ['#a3b1c6', '#66788f'],
};
const EXT_TABLE = [
  ['video', 'mp4 mkv avi mov webm flv wmv m4v mpg mpeg ts rmvb rm 3gp m2ts'],
  ['audio', 'mp3 flac wav aac ogg m4a wma opus aiff mid midi'],
  ['image', 'png jpg jpeg gif webp bmp svg ico tif tiff heic avif psd ai raw'],
  ['pdf', 'pdf'],
  ['word', 'doc docx rtf odt pages'],
  ['excel', 'xls xlsx xlsb csv ods numbers'],
  ['ppt', 'ppt pptx odp key'],
  ['text', 'txt md log nfo ini cfg conf list'],
  [
    'code',
    'js jsx ts tsx html htm css scss less json xml yml yaml toml py rs go java c h cpp hpp cs ' +
      'php rb kt swift vue svelte dart lua sql sh bash zsh ps1 gradle properties',
  ],
  ['archive', 'zip 7z rar tar gz tgz bz2 tbz2 xz txz zst tzst lz4 cab iso dmg arj lzh'],
  ['apk', 'apk aab xapk'],
  ['exe', 'exe msi app appx deb rpm bat cmd com dll so dylib bin'],
  ['font', 'ttf otf woff woff2 eot'],
];
// Later entries replace earlier ones ("ts" ends up as code).
const EXT_CATEGORY = new Map();
for (const [category, list] of EXT_TABLE) {
  for (const ext of list.split(' ')) EXT_CATEGORY.set(ext, category);
}
const LABEL_FONT_SIZE = { 1: 12, 2: 12, 3: 12, 4: 10, 5: 8.5, 6: 7.5 };
const LABEL_LENGTH = { 3: 24, 4: 25, 5: 26, 6: 27 };

function svgEl(tag, attrs) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  return node;
}

export function installIconGradients() {
  const svg = svgEl('svg', {
    width: 0,
    height: 0,
    'aria-hidden': 'true',
    focusable: 'false',
    style: 'position:absolute;width:0;height:0;overflow:hidden',
  });
  svg.id = 'icon-gradients';
  const defs = svgEl('defs', {});
  for (const [key, [top, bottom]] of Object.entries(ICON_COLORS)) {
    const grad = svgEl('linearGradient', { id: GRADIENT_PREFIX + key, x1: 0, y1: 0, x2: 0, y2: 1 });
    grad.append(
      svgEl('stop', { offset: 0, 'stop-color': top }),
      svgEl('stop', { offset: 1, 'stop-color': bottom }),
    );
    defs.append(grad);
  }
  svg.append(defs);
  document.body.append(svg);
}

const gradientFill = (key) => `url(#${GRADIENT_PREFIX}${key})`;

function iconCategory(name) {
  return EXT_CATEGORY.get(extOf(name)) || 'plain';
}

export function fileIconSvg(name, isDir) {
  const svg = svgEl('svg', {
    viewBox: '0 0 44 48',
    width: 44,
    height: 48,
    'aria-hidden': 'true',
    focusable: 'false',
  });
  if (isDir) {
    svg.dataset.icon = 'dir';
    svg.append(
      svgEl('path', {
        d: 'M4 14a4 4 0 0 1 4-4h9l4.5 4.5H36a4 4 0 0 1 4 4V36a4 4 0 0 1-4 4H8a4 4 0 0 1-4-4V14Z',
        fill: gradientFill('dir'),
      }),
      svgEl('rect', { x: 4, y: 20, width: 36, height: 20, rx: 4, fill: gradientFill('dirFront') }),
    );
    return svg;
  }
  const ext = extOf(name);
  const category = iconCategory(name);
  const label = ext ? Array.from(ext.toUpperCase()).slice(0, 6).join('') : 'FILE';
  const len = Array.from(label).length;
  svg.dataset.icon = category;
  const text = svgEl('text', {
    x: 22,
    y: 28,
    'text-anchor': 'middle',
    'dominant-baseline': 'central',
    fill: '#ffffff',
    'font-weight': 700,
    'font-size': LABEL_FONT_SIZE[len] || 7.5,
  });
  if (LABEL_LENGTH[len]) {
    text.setAttribute('textLength', String(LABEL_LENGTH[len]));
    text.setAttribute('lengthAdjust', 'spacingAndGlyphs');
  }
  text.textContent = label;
  svg.append(
    svgEl('path', {
      d: 'M10 4h17l11 11v29a4 4 0 0 1-4 4H10a4 4 0 0 1-4-4V8a4 4 0 0 1 4-4Z',
      fill: gradientFill(category),
    }),
    svgEl('path', { d: 'M27 4l11 11h-9a2 2 0 0 1-2-2V4Z', fill: '#ffffff', 'fill-opacity': 0.4 }),
    text,
  );
  return svg;
}

// Icons are built once per kind and cloned: a scrolled list of a million
// rows redraws many rows a second.
const iconCache = new Map();
export function iconBox(name, isDir) {
  const key = isDir ? '/dir' : extOf(name) || '/plain';
  let svg = iconCache.get(key);
  if (!svg) {
    svg = fileIconSvg(name, isDir);
    iconCache.set(key, svg);
  }
  const box = el('span', 'entry-ico');
  box.append(svg.cloneNode(true));
  return box;
}
