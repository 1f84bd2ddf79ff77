// Vexa Qor's page. It reaches the program only through the window's bridge:
// invoke(command, args) -> Promise of the reply (rejected with the error text),
// listen(event, handler) -> handler({payload}) on every emission.
//
// The page's script is ordinary scripts loaded in order by index.html, one
// per concern, sharing the page's one global scope: this file (the shared
// functions, the page's state and its settings), then life.js (a card's
// life and the queue), drives.js, cards.js, runs.js and aim.js (the cards
// and drives views), sheet.js, check.js, history.js, operator.js (every
// listener of the page, in its tables), shell.js (what the shell sends) and
// start.js, which starts the page once every other file is in. Only
// start.js and the tables of operator.js and shell.js act when loaded;
// everything else only defines.
const { invoke, listen } = window.__QOR__;

/* ======================================================================
   Shared page functions
   ====================================================================== */

const $ = (sel, root = document) => root.querySelector(sel);
const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));

// Every text from outside the page goes through esc before it enters markup.
// A carriage return goes as a reference: the parser would turn a bare one
// into a line feed, and a key or path holding it would no longer match.
const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;', '\r': '&#13;' };
function esc(v) {
  if (v === null || v === undefined) return '';
  return String(v).replace(/[&<>"'\r]/g, ch => ESC[ch]);
}

// Outside text isolated from the line around it: a right-to-left override
// in a name reverses the name, never the rest of the line.
const iso = v => `<bdi>${esc(v)}</bdi>`;

// A name that may be cut: the whole of it on hover, and its end kept in
// view, since two drives labelled alike differ at their end ("Untitled
// (/media/op/Untitled1)").
function nameHtml(v, cls, titled = true) {
  const text = v === null || v === undefined ? '' : String(v);
  const cut = text.endsWith(')') ? openingOf(text) : -1;
  const head = `<span class="${cls} cut"${titled ? ` title="${esc(text)}"` : ''}>`;
  if (cut > 0 && text[cut - 1] === ' ') {
    // Only what is inside the brackets is cut (fitCuts): they stay whole
    // around it.
    const mid = text.slice(cut + 1, -1);
    return head + `<bdi class="cut-head">${esc(text.slice(0, cut - 1))}</bdi>` +
      `<bdi class="cut-tail br"> (<span class="cut-mid" data-cut="${esc(mid)}">${esc(mid)}</span>)</bdi></span>`;
  }
  const at = Math.max(0, text.length - 6);
  return head + `<bdi class="cut-head">${esc(text.slice(0, at))}</bdi><bdi class="cut-tail">${esc(text.slice(at))}</bdi></span>`;
}

// What is inside a name's brackets is cut here, not by the style sheet: the
// web view's own ellipsis at the start of a box leaves the room of the
// letters it hid as a gap after the bracket. The end that fits is shown
// after a real "…", fitted again whenever the names are drawn anew or their
// room changes (operator.js).
function fitCuts(root = document) {
  for (const el of $$('.cut-mid[data-cut]', root)) fitCut(el);
  for (const el of $$('button.may-cut', root)) titleIfCut(el);
}

// A button whose label is cut to fit shows the whole of it on hover; one
// shown whole has no title. The web view keeps a tooltip up after a click
// has drawn its button away, until the pointer moves: one that only
// repeated the label would hang over what came in the button's place.
function titleIfCut(button) {
  // A hidden button (another tab's) measures nothing: it keeps its title
  // until it is shown and fitted again.
  if (!button.getClientRects().length) return;
  const label = $(':scope > span', button);
  // A name in a button is cut in parts of its own (nameHtml): the button
  // keeps the whole of it.
  const whole = button.dataset.whole ?? (label ? label.textContent : '');
  const parts = label ? [label, ...$$('.cut-head, .cut-tail', label)] : [];
  const cut = parts.some(el => el.scrollWidth > el.clientWidth) ||
    (label !== null && $$('.cut-mid[data-cut]', label).some(el => el.textContent !== el.dataset.cut));
  if (cut) {
    if (button.title !== whole) button.title = whole;
  } else if (button.hasAttribute('title')) {
    button.removeAttribute('title');
  }
}
function fitCut(el) {
  const full = el.dataset.cut;
  if (el.textContent !== full) el.textContent = full;
  const room = el.clientWidth;
  const wide = el.scrollWidth;
  if (wide <= room) return;
  const fits = k => {
    el.textContent = '…' + full.slice(full.length - k);
    return el.scrollWidth <= room;
  };
  // From the share of the text that fits, one letter at a time.
  let k = Math.min(full.length - 1, Math.max(0, Math.floor(full.length * room / wide) - 1));
  while (k > 0 && !fits(k)) k--;
  while (k < full.length - 1 && fits(k + 1)) k++;
  el.textContent = '…' + full.slice(full.length - k);
}

// Where the bracket that closes a text opens, counting nested ones, so a
// mount such as "/media/op/CARD (1)" stays whole in the kept end; -1 when
// the brackets do not balance.
function openingOf(text) {
  let depth = 0;
  for (let i = text.length - 1; i >= 0; i--) {
    if (text[i] === ')') depth++;
    else if (text[i] === '(' && --depth === 0) return i;
  }
  return -1;
}

function icon(name) {
  const inner = Object.prototype.hasOwnProperty.call(window.ICONS || {}, name) ? window.ICONS[name] : '';
  return `<svg class="i" viewBox="0 0 16 16" aria-hidden="true">${inner}</svg>`;
}

// Decimal units in steps of 1000, as the reports write sizes. A missing or
// broken number shows as 0 B rather than NaN.
function human(n) {
  if (typeof n !== 'number' || !Number.isFinite(n)) n = 0;
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = n;
  for (let u = 0; u < units.length; u++) {
    if (Math.abs(v) < 1000 || u === units.length - 1) {
      return u === 0 ? `${n} B` : `${v.toFixed(1)} ${units[u]}`;
    }
    v /= 1000;
  }
}

function dur(secs) {
  let s = Math.floor((Number(secs) || 0) + 0.5);
  if (s < 0) s = 0;
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), x = s % 60;
  const two = k => String(k).padStart(2, '0');
  if (h > 0) return `${h}h ${two(m)}m`;
  if (m > 0) return `${m}m ${two(x)}s`;
  return `${x}s`;
}

function fillIcons(root = document) {
  for (const el of $$('[data-icon]', root)) {
    if (el.dataset.filled) continue;
    el.innerHTML = icon(el.dataset.icon);
    el.dataset.filled = '1';
  }
}

// Brings the nodes under `live` to the markup under `fresh` in place: an
// element that stays keeps whatever the operator holds on it (focus, caret,
// a button pressed but not yet released, a selection). Elements pair up by
// position, tag and key (data-key, data-vol or id); a focused input keeps
// the value being typed.
const keyOf = el => el.getAttribute('data-key') || el.getAttribute('data-vol') || el.id || '';
function sameKind(a, b) {
  if (a.nodeType !== b.nodeType) return false;
  if (a.nodeType !== 1) return true;
  return a.tagName === b.tagName && keyOf(a) === keyOf(b);
}
function morphNode(live, fresh) {
  if (live.nodeType !== 1) {
    if (live.nodeValue !== fresh.nodeValue) live.nodeValue = fresh.nodeValue;
    return;
  }
  const typing = live === document.activeElement;
  for (const a of [...live.attributes]) if (!fresh.hasAttribute(a.name)) live.removeAttribute(a.name);
  for (const a of [...fresh.attributes]) {
    if (live.tagName === 'INPUT' && a.name === 'value') {
      if (!typing && live.value !== a.value) live.value = a.value;
      if (!typing) live.setAttribute('value', a.value);
      continue;
    }
    if (live.getAttribute(a.name) !== a.value) live.setAttribute(a.name, a.value);
  }
  if (live.tagName !== 'INPUT' && live.tagName !== 'TEXTAREA') morphKids(live, fresh);
}
function morphKids(live, fresh) {
  const want = [...fresh.childNodes];
  const keys = new Set(want.filter(n => n.nodeType === 1).map(keyOf).filter(Boolean));
  // Keyed elements that leave go first, so the rest need not move.
  for (const n of [...live.childNodes]) if (n.nodeType === 1 && keyOf(n) && !keys.has(keyOf(n))) n.remove();
  want.forEach((f, i) => {
    let l = live.childNodes[i];
    if (l && !sameKind(l, f) && f.nodeType === 1 && keyOf(f)) {
      const match = [...live.childNodes].slice(i + 1).find(n => n.nodeType === 1 && sameKind(n, f));
      if (match) { live.insertBefore(match, l); l = match; }
    }
    if (!l) live.appendChild(f);
    else if (sameKind(l, f)) morphNode(l, f);
    else live.replaceChild(f, l);
  });
  while (live.childNodes.length > want.length) live.removeChild(live.lastChild);
}
function morphTo(el, html) {
  const t = document.createElement('template');
  t.innerHTML = html;
  morphKids(el, t.content);
}

let toastTimer = null;
function toast(msg, bad) {
  const t = $('#toast');
  t.textContent = msg;
  t.className = bad ? 'toast on bad' : 'toast on';
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { t.className = 'toast'; }, 3200);
}

// A toast that no longer holds goes at once.
function untoast(msg) {
  const t = $('#toast');
  if (t.textContent !== msg || !t.classList.contains('on')) return;
  clearTimeout(toastTimer);
  t.className = 'toast';
}

function tab(name) {
  for (const b of $$('.tabs [data-tab]')) b.classList.toggle('on', b.dataset.tab === name);
  for (const v of $$('.view')) v.classList.toggle('on', v.id === 'v-' + name);
  if (name === 'history') renderHistory();
  if (name === 'check') renderCheckDrives();
}

/* ======================================================================
   Page state
   ====================================================================== */

const SETTINGS_DEFAULTS = { project: '', date: '', operator: '', minCopies: 2, hash: 'xxh64', drives: {}, roles: {} };
const HASHES = ['xxh64', 'xxh128', 'xxh3', 'md5', 'sha1'];

let S = { ...SETTINGS_DEFAULTS, drives: {}, roles: {} };
let D = { today: '', operator: '', version: '', logs: '', os: '' };
let vols = [];
const cards = new Map();
const checks = new Map();
const pfTimers = new Map();

/* ======================================================================
   Settings
   ====================================================================== */

const isObj = v => v !== null && typeof v === 'object' && !Array.isArray(v);

// The settings file is outside input: each known field is taken only when it
// has the type the page works with, else that field keeps its default.
// Keys the page does not know are kept and written back unchanged.
function settingsFrom(stored) {
  const s = { ...SETTINGS_DEFAULTS, drives: {}, roles: {} };
  if (!isObj(stored)) return s;
  for (const [k, v] of Object.entries(stored)) if (!(k in SETTINGS_DEFAULTS)) s[k] = v;
  if (typeof stored.project === 'string') s.project = stored.project.trim();
  if (typeof stored.date === 'string' && /^(\d{4}-\d{2}-\d{2})?$/.test(stored.date)) s.date = stored.date;
  if (typeof stored.operator === 'string') s.operator = stored.operator.trim();
  if ([1, 2, 3, 4].includes(stored.minCopies)) s.minCopies = stored.minCopies;
  if (HASHES.includes(stored.hash)) s.hash = stored.hash;
  if (isObj(stored.drives)) {
    for (const [k, v] of Object.entries(stored.drives)) if (typeof v === 'boolean') s.drives[k] = v;
  }
  if (isObj(stored.roles)) {
    for (const [k, v] of Object.entries(stored.roles)) if (v === 'card' || v === 'drive') s.roles[k] = v;
  }
  return s;
}

async function save() {
  try {
    await invoke('settings_save', { v: S });
  } catch (e) {
    toast(String(e), true);
  }
}

const day = () => S.date || D.today;

/* ======================================================================
   Small helpers of every part
   ====================================================================== */

// The engine words some sentences for its command line ("Re-run with
// --retry"); the page shows them without the option marks. Only a mark
// that begins a word goes: a file name such as "A001--2.mov" stays whole.
const plainWords = text => String(text).replace(/^bad --/, 'bad ').replace(/(^|[\s("'])--(?=\w)/g, '$1');

const plural = (n, one, many) => (n === 1 ? one : many);

const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));
const clockSecs = () => performance.now() / 1000;
const num = v => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

const has = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

// A ledger field shown as text: a text or a number, anything else blank.
const field = v => (typeof v === 'string' ? v : typeof v === 'number' && Number.isFinite(v) ? String(v) : '');
