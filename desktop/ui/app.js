// Vexa Qor's page. It reaches the program only through the window's bridge:
// invoke(command, args) -> Promise of the reply (rejected with the error text),
// listen(event, handler) -> handler({payload}) on every emission.
const { invoke, listen } = window.__QOR__;

/* ======================================================================
   Shared page functions
   ====================================================================== */

const $ = (sel, root = document) => root.querySelector(sel);
const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));

// Every text from outside the page goes through esc before it enters markup.
const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
function esc(v) {
  if (v === null || v === undefined) return '';
  return String(v).replace(/[&<>"']/g, ch => ESC[ch]);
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

let toastTimer = null;
function toast(msg, bad) {
  const t = $('#toast');
  t.textContent = msg;
  t.className = bad ? 'toast on bad' : 'toast on';
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { t.className = 'toast'; }, 3200);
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
let queue = [];
let current = null;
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
  if (typeof stored.project === 'string') s.project = stored.project;
  if (typeof stored.date === 'string' && /^(\d{4}-\d{2}-\d{2})?$/.test(stored.date)) s.date = stored.date;
  if (typeof stored.operator === 'string') s.operator = stored.operator;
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
   Volumes: cards and drives
   ====================================================================== */

function isCard(v) {
  if (Object.prototype.hasOwnProperty.call(S.roles, v.id)) return S.roles[v.id] === 'card';
  return typeof v.card === 'string' && v.card !== '';
}
const drives = () => vols.filter(v => !isCard(v));
const isTicked = v => S.drives[v.name] === true && !v.read_only;
const ticked = () => drives().filter(isTicked);

const volSig = list => JSON.stringify(list.map(v => [v.id, v.free, v.card, v.mount]));

async function poll() {
  refreshToday();
  let list;
  try {
    list = await invoke('volumes');
  } catch (e) {
    return;
  }
  if (!Array.isArray(list)) return;
  const before = volSig(vols);
  vols = list;

  // Drives seen for the first time: only the very first run ticks any, so a
  // drive plugged in later never quietly becomes a destination.
  const firstRun = Object.keys(S.drives).length === 0;
  let recorded = false;
  for (const v of drives()) {
    if (Object.prototype.hasOwnProperty.call(S.drives, v.name)) continue;
    const nTicked = drives().filter(isTicked).length;
    S.drives[v.name] = firstRun && !v.read_only && nTicked < S.minCopies;
    recorded = true;
  }
  if (recorded) save();

  const cardVols = vols.filter(isCard);
  for (const v of cardVols) {
    const c = cards.get('v:' + v.id);
    if (!c) {
      addCard({ key: 'v:' + v.id, mount: v.mount, name: v.name, folder: false });
    } else if (c.gone) {
      c.gone = false;
      c.mount = v.mount;
      renderCards();
    }
  }

  const present = new Set(cardVols.map(v => 'v:' + v.id));
  for (const c of [...cards.values()]) {
    if (c.folder || present.has(c.key)) continue;
    if (c.state === 'ready' || c.state === 'queued') {
      cards.delete(c.key);
      queue = queue.filter(k => k !== c.key);
    } else {
      c.gone = true;
    }
  }

  if (volSig(vols) !== before) {
    renderCards();
    renderDrives();
    preflightAll();
    renderCheckDrives();
  }
}

// The shell's date of today, asked again when the page's own clock passes
// midnight, so a page left open overnight sends cards to the new day.
let localDay = '';
function pageDay() {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}
async function refreshToday() {
  const now = pageDay();
  if (!localDay || now === localDay) return;
  localDay = now;
  let d;
  try {
    d = await invoke('defaults');
  } catch (e) {
    return;
  }
  if (!isObj(d) || typeof d.today !== 'string' || d.today === D.today) return;
  const was = D.today;
  D.today = d.today;
  const pick = $('#dayPick');
  if (pick.value === was) pick.value = D.today;
  paintShow();
  renderCards();
  preflightAll();
}

/* ======================================================================
   Cards
   ====================================================================== */

async function suggestRoll(c) {
  if (c.info && !c.info.error && c.info.roll) return c.info.roll;
  if (!S.project) return 'A001';
  try {
    return await invoke('suggest_roll', { project: S.project });
  } catch (e) {
    return 'A001';
  }
}

async function addCard(rec) {
  const c = {
    key: rec.key, mount: rec.mount, name: rec.name, folder: !!rec.folder,
    state: 'ready', gone: false, roll: '', rollTouched: false,
    info: null, pf: null, pfSig: '', again: false, retry: false,
  };
  cards.delete(c.key);
  cards.set(c.key, c);
  renderCards();
  try {
    c.info = await invoke('card_info', { mount: c.mount });
  } catch (e) {
    c.info = { error: String(e) };
  }
  // A tile closed or added again meanwhile belongs to another record now.
  if (cards.get(c.key) !== c) return;
  const roll = String(await suggestRoll(c)).trim();
  if (cards.get(c.key) !== c) return;
  if (!c.rollTouched) c.roll = roll;
  renderCards();
  renderDrives();
  preflight(c);
}

function opts(c) {
  return {
    source: c.mount,
    dests: ticked().map(v => v.mount),
    project: S.project,
    roll: c.roll,
    date: S.date || null,
    operator: S.operator || null,
    hash: S.hash,
    min_copies: S.minCopies,
    again: c.again,
    retry: c.retry,
  };
}

function preflight(c) {
  clearTimeout(pfTimers.get(c.key));
  pfTimers.delete(c.key);
  if (c.state !== 'ready' && c.state !== 'queued') return;
  pfTimers.set(c.key, setTimeout(async () => {
    pfTimers.delete(c.key);
    const o = opts(c);
    const sig = JSON.stringify(o) + vols.length;
    c.pfSig = sig;
    if (!S.project || !c.roll || o.dests.length === 0 || !c.info || c.info.error) {
      c.pf = null;
      renderCard(c);
      return;
    }
    let reply;
    try {
      reply = await invoke('preflight', { opts: o });
    } catch (e) {
      return; // the card keeps its last answer
    }
    if (c.pfSig !== sig) return;
    c.pf = reply;
    renderCard(c);
  }, 250));
}

function preflightAll() {
  for (const c of cards.values()) preflight(c);
}

// The engine words its refusals for a command line; the page turns the four
// it recognises into advice with a one-click fix.
function advice(c) {
  const err = (c.pf && typeof c.pf.error === 'string') ? c.pf.error : '';
  if (err.includes('already offloaded')) {
    return { text: 'This exact card was already offloaded.', fix: 'copy it again anyway',
      act: () => { c.again = true; preflight(c); } };
  }
  if (err.includes('unfinished attempt')) {
    return { text: `${esc(c.roll)} has an unfinished copy on a drive from an earlier try.`, fix: 'clear it and start over',
      act: () => { c.retry = true; preflight(c); } };
  }
  if (err.includes('DIFFERENT card')) {
    return { text: `${esc(c.roll)} was already used for a different card on ${esc(S.project)}.`, fix: 'use the next roll name',
      act: async () => {
        let roll;
        try {
          roll = await invoke('suggest_roll', { project: S.project });
        } catch (e) {
          return;
        }
        c.roll = String(roll).trim();
        c.rollTouched = true;
        renderCards();
        preflight(c);
      } };
  }
  if (err.includes('Never overwriting')) {
    return { text: `${esc(c.roll)} already exists on a drive and is finished. Pick another roll name.`, fix: null, act: null };
  }
  const shown = err.replace(/^bad --/, 'bad ').replace(/--(?=\w)/g, '');
  return { text: esc(shown), fix: null, act: null };
}

const plural = (n, one, many) => (n === 1 ? one : many);

function cameraName(camera) {
  if (typeof camera !== 'string' || !camera || camera === 'Unknown') return '';
  const cut = camera.indexOf(' (');
  return cut >= 0 && camera.endsWith(')') ? camera.slice(0, cut) : camera;
}

function note(kind, iconName, html) {
  return `<div class="note ${kind}">${iconName ? icon(iconName) : ''}<span>${html}</span></div>`;
}

function cardStatusLine(c) {
  const info = c.info;
  if (!info) return note('info', '', '<span class="dim">reading the card ...</span>');
  if (info.error) return note('warn', 'warning-fill', esc(info.error));
  if (info.empty) return note('warn', 'warning-fill', 'this card is empty');
  const copies = Array.isArray(info.copies) ? info.copies : [];
  if (copies.length) {
    const n = copies.length;
    const enough = n >= S.minCopies;
    const first = (Array.isArray(info.offloads) ? info.offloads : [])
      .find(o => o && Array.isArray(o.verified) && o.verified.length) || {};
    return note('info', enough ? 'check-circle-fill' : 'warning-circle-fill',
      `already offloaded as <b>${esc(first.project)}/${esc(first.roll)}</b>, ${n} verified ${plural(n, 'copy', 'copies')}. ` +
      (enough ? 'safe to format.' : 'not safe to format yet.'));
  }
  return '';
}

function canGo(c) {
  return !!(c.pf && c.pf.ok) && !!S.project && ticked().length > 0;
}

function goLabel(c) {
  const roll = c.roll || 'card';
  return (current && current !== c.key ? 'queue ' : 'offload ') + roll;
}

function destPath(c) {
  if (!S.project || !c.roll) return '';
  const n = ticked().length;
  return `goes to <b>${esc(S.project)} / ${esc(day())} / ${esc(c.roll)}</b> on ${n} ${plural(n, 'drive', 'drives')}`;
}

function cardNotes(c) {
  const n = ticked().length;
  let out = cardStatusLine(c);
  if (!S.project) {
    out += note('warn', 'warning-fill', 'set the project first. <button type="button" class="link" data-act="project">set it</button>');
  } else if (n === 0) {
    out += note('warn', 'warning-fill', 'tick at least one drive on the right.');
  } else if (c.pf && !c.pf.ok) {
    const a = advice(c);
    out += note('warn', 'warning-fill', a.text + (a.fix ? ` <button type="button" class="link" data-act="fix">${a.fix}</button>` : ''));
  }
  if (c.pf && c.pf.ok && c.retry && Array.isArray(c.pf.retry_clears) && c.pf.retry_clears.length) {
    out += note('info', 'arrows-clockwise', 'will clear the unfinished copy first');
  }
  if (c.pf && c.pf.ok && n < S.minCopies) {
    out += note('info', 'warning-circle-fill',
      `only ${n} ${plural(n, 'drive', 'drives')} ticked. the card won't be safe to format until it has ${S.minCopies} verified copies.`);
  }
  return out;
}

function readyBody(c) {
  const id = 'roll-' + c.key;
  const dp = destPath(c);
  return `<div class="roll">
      <div><label for="${esc(id)}">roll</label>
        <input class="rollin" id="${esc(id)}" value="${esc(c.roll)}" maxlength="40" spellcheck="false" autocomplete="off"></div>
      <button type="button" class="btn primary big go" data-act="go"${canGo(c) ? '' : ' disabled'}>${esc(goLabel(c))}</button>
      <div class="dest-path"${dp ? '' : ' hidden'}>${dp}</div>
    </div>${cardNotes(c)}`;
}

function cardHtml(c) {
  const cls = 'card ' + c.state + (c.state === 'stopped' ? ' bad' : '');
  const info = c.info && !c.info.error ? c.info : null;
  const meta = info ? `${esc(info.size)} · ${esc(info.files)} files` : '';
  const cam = info ? cameraName(info.camera) : '';
  const closable = c.state !== 'running' && c.state !== 'queued';
  let body;
  if (c.state === 'ready') body = readyBody(c);
  else if (c.state === 'running' || c.state === 'queued') body = runBody(c);
  else body = doneBody(c);
  return `<article class="${cls}" data-key="${esc(c.key)}"><div class="card-main">
    <div class="card-top">${icon(c.folder ? 'folder' : 'card-details')}
      <span class="card-name">${esc(c.name)}</span>
      ${cam ? `<span class="chip">${esc(cam)}</span>` : ''}
      <span class="card-meta">${meta}</span>
      ${closable ? `<button type="button" class="card-x" data-act="close" title="${c.folder ? 'remove' : 'hide'}">${icon('close')}</button>` : ''}
    </div>${body}</div></article>`;
}

function tileOf(c) {
  return $$('#cards > article.card').find(el => el.dataset.key === c.key) || null;
}

function renderCards() {
  const focused = document.activeElement;
  const keep = focused && focused.classList && focused.classList.contains('rollin')
    ? { id: focused.id, start: focused.selectionStart, end: focused.selectionEnd } : null;
  $('#cards').innerHTML = [...cards.values()].map(cardHtml).join('');
  $('#cardsEmpty').hidden = cards.size > 0;
  $('#cardHint').hidden = cards.size === 0;
  if (keep) {
    const el = document.getElementById(keep.id);
    if (el) {
      el.focus();
      try { el.setSelectionRange(keep.start, keep.end); } catch (e) { /* not a text field */ }
    }
  }
}

// While the operator types a roll the tile is patched, not rebuilt, so the
// input keeps its focus, caret and value.
function renderCard(c) {
  const tile = tileOf(c);
  if (!tile) { renderCards(); return; }
  const input = document.getElementById('roll-' + c.key);
  if (c.state === 'ready' && input && document.activeElement === input && tile.contains(input)) {
    const fresh = document.createElement('div');
    fresh.innerHTML = cardHtml(c);
    const main = $('.card-main', tile);
    for (const n of $$(':scope > .note', main)) n.remove();
    for (const n of $$('.card-main > .note', fresh)) main.appendChild(n);
    const go = $('.go', tile), freshGo = $('.go', fresh);
    go.disabled = freshGo.disabled;
    go.textContent = freshGo.textContent;
    const dp = $('.dest-path', tile), freshDp = $('.dest-path', fresh);
    dp.innerHTML = freshDp.innerHTML;
    dp.hidden = freshDp.hidden;
    return;
  }
  const holder = document.createElement('div');
  holder.innerHTML = cardHtml(c);
  tile.replaceWith(holder.firstElementChild);
}

/* ======================================================================
   Drives
   ====================================================================== */

function isFat(fs) {
  // What the engine refuses big files on: any FAT ("FAT", "FAT32", "vfat",
  // "msdos"), never exFAT.
  return typeof fs === 'string' && /fat|ms-?dos/i.test(fs) && !/exfat/i.test(fs);
}

function driveWarning(v, need) {
  if (v.read_only) return 'read-only';
  if (v.internal) return 'this computer';
  if (need > 0 && v.free < need * 1.01 + 64e6) return 'not enough room';
  if (isFat(v.fs)) return 'FAT32: no files over 4 GB';
  return '';
}

function roomNeed() {
  let need = 0;
  for (const c of cards.values()) {
    if (c.state !== 'ready' || !c.info || c.info.error) continue;
    const b = Number(c.info.bytes);
    if (Number.isFinite(b) && b > need) need = b;
  }
  return need;
}

function driveRow(v, need) {
  const on = isTicked(v);
  const total = Number(v.total) || 0, free = Number(v.free) || 0;
  const used = total ? 100 * (1 - free / total) : 0;
  let room = '';
  if (on && need && total) {
    const w = Math.min(free / total, need / total) * 100;
    room = `<b style="left:${used.toFixed(1)}%;width:${w.toFixed(1)}%"></b>`;
  }
  const warn = driveWarning(v, need);
  const cls = 'drive ' + (on ? 'on' : 'off') + (v.read_only ? ' blocked' : '');
  return `<div class="${cls}" data-name="${esc(v.name)}" role="checkbox" aria-checked="${on}" tabindex="0">
    <div class="tick">${on ? icon('check') : ''}</div>
    <div>
      <div class="drive-top"><span class="drive-name">${esc(v.name)}</span>
        <span class="drive-fs">${esc(v.fs)}${v.bus ? ' · ' + esc(v.bus) : ''}</span></div>
      <div class="space"><i style="width:${used.toFixed(1)}%"></i>${room}</div>
      <div class="drive-free"><span>${human(v.free)} free of ${human(v.total)}</span>${warn ? `<span class="drive-warn">${warn}</span>` : ''}</div>
      <div class="drive-actions"><button type="button" class="link" data-card="${esc(v.id)}">this is a card</button></div>
    </div></div>`;
}

function renderDrives() {
  const list = drives();
  $('#drivesEmpty').hidden = list.length > 0;
  const need = roomNeed();
  $('#drives').innerHTML = list.map(v => driveRow(v, need)).join('');
  const n = ticked().length;
  const box = $('#copies');
  box.className = 'copies' + (n > 0 && n < S.minCopies ? ' warn' : '');
  if (!list.length) box.innerHTML = '';
  else if (n === 0) box.innerHTML = 'no drive ticked.';
  else {
    const head = `<b>${n} ${plural(n, 'copy', 'copies')}</b> per card. `;
    const verifies = n === 1 ? 'it verifies' : n === 2 ? 'both verify' : 'all verify';
    box.innerHTML = head + (n >= S.minCopies
      ? `safe to format once ${verifies}.`
      : `a card needs ${S.minCopies} verified copies before it's safe to format.`);
  }
}

/* ======================================================================
   Project button and sheet
   ====================================================================== */

function paintShow() {
  const name = $('#showName');
  name.textContent = S.project || 'set the project';
  name.classList.toggle('unset', !S.project);
  $('#showDate').textContent = S.date && S.date !== D.today ? S.date : 'today';
}

const sheetOpen = () => !$('#sheet').hidden;

function openSheet() {
  $('#fProject').value = S.project;
  $('#fDate').value = day();
  $('#fOperator').value = S.operator || D.operator;
  $('#fCopies').value = String(S.minCopies);
  $('#fHash').value = S.hash;
  $('#logsAt').textContent = `Vexa Qor ${D.version} · records in ${D.logs}`;
  $('#sheet').hidden = false;
  setTimeout(() => $('#fProject').focus(), 30);
}

let closing = false;
async function closeSheet() {
  if (!sheetOpen() || closing) return;
  closing = true;
  try {
    S.project = $('#fProject').value.trim();
    const date = $('#fDate').value;
    S.date = !date || date === D.today ? '' : date;
    S.operator = $('#fOperator').value.trim();
    const copies = Number($('#fCopies').value);
    if ([1, 2, 3, 4].includes(copies)) S.minCopies = copies;
    if (HASHES.includes($('#fHash').value)) S.hash = $('#fHash').value;
    $('#sheet').hidden = true;
    paintShow();
    await save();
    for (const c of [...cards.values()]) {
      if (c.state === 'ready' && !c.rollTouched) c.roll = String(await suggestRoll(c)).trim();
    }
    renderCards();
    renderDrives();
    preflightAll();
  } finally {
    closing = false;
  }
}

/* ======================================================================
   Operator actions
   ====================================================================== */

function cardOf(el) {
  const tile = el.closest('article.card');
  return tile ? cards.get(tile.dataset.key) || null : null;
}

async function flipDrive(row) {
  const v = drives().find(d => d.name === row.dataset.name);
  if (!v || v.read_only) return;
  S.drives[v.name] = !isTicked(v);
  await save();
  renderDrives();
  renderCards();
  preflightAll();
}

async function cardAction(act, c, btn) {
  switch (act) {
    case 'project':
      openSheet();
      break;
    case 'fix': {
      const a = advice(c);
      if (a.act) await a.act();
      break;
    }
    case 'go':
      startCard(c);
      break;
    case 'close':
      if (c.state === 'running' || c.state === 'queued') return;
      if (!c.folder && c.state === 'ready') {
        S.roles[c.key.slice(2)] = 'drive';
        save();
      }
      cards.delete(c.key);
      renderCards();
      renderDrives();
      break;
    case 'eject':
      try {
        await invoke('eject', { mount: c.mount });
      } catch (e) {
        toast(String(e), true);
        return;
      }
      toast(`${c.name} ejected. pull it out.`);
      cards.delete(c.key);
      renderCards();
      break;
    default:
      jobAction(act, c, btn);
  }
}

document.addEventListener('click', async e => {
  const tabBtn = e.target.closest('.tabs [data-tab]');
  if (tabBtn) { tab(tabBtn.dataset.tab); return; }

  if (e.target.closest('#show')) { openSheet(); return; }
  if (e.target.closest('#sheetDone')) { closeSheet(); return; }
  if (e.target.id === 'sheet') { closeSheet(); return; } // the dark backdrop

  const cardLink = e.target.closest('[data-card]');
  if (cardLink) {
    S.roles[cardLink.dataset.card] = 'card';
    await save();
    renderDrives();
    poll();
    return;
  }

  const act = e.target.closest('button[data-act]');
  if (act) {
    if (act.disabled) return;
    const c = cardOf(act);
    if (c) await cardAction(act.dataset.act, c, act);
    return;
  }

  const row = e.target.closest('.drive');
  if (row) { await flipDrive(row); return; }

  pageClick(e);
});

document.addEventListener('input', e => {
  const el = e.target;
  if (!el.classList || !el.classList.contains('rollin')) return;
  const c = cardOf(el);
  if (!c) return;
  c.roll = el.value.trim();
  c.rollTouched = true;
  c.again = false;
  c.retry = false;
  c.pf = null;
  renderCard(c);
  preflight(c);
});

// Enter starts a card only when the focus rests on the page itself, on a
// tile or in a roll input; from any other field, select or button it does
// what that element does and nothing more.
function enterTarget() {
  const el = document.activeElement;
  const fromPage = !el || el === document.body || el === document.documentElement;
  const fromRoll = el && el.classList && el.classList.contains('rollin');
  const fromTile = el && el.matches && el.matches('article.card');
  if (!fromPage && !fromRoll && !fromTile) return null;
  const tile = !fromPage ? el.closest('article.card') : null;
  if (tile) return cards.get(tile.dataset.key) || null;
  return [...cards.values()].find(c => c.state === 'ready' && c.pf && c.pf.ok) || null;
}

document.addEventListener('keydown', e => {
  if (sheetOpen()) {
    if (e.key === 'Escape') { e.preventDefault(); closeSheet(); }
    else if (e.key === 'Enter' && !(e.target && e.target.tagName === 'SELECT')) { e.preventDefault(); closeSheet(); }
    return;
  }
  if (e.key === ' ' && e.target && e.target.classList && e.target.classList.contains('drive')) {
    e.preventDefault();
    flipDrive(e.target);
    return;
  }
  if (e.key === 'Enter') {
    const c = enterTarget();
    if (c && c.state === 'ready' && c.pf && c.pf.ok && S.project && ticked().length > 0) {
      e.preventDefault();
      startCard(c);
    }
    return;
  }
  pageKey(e);
});

/* ======================================================================
   Start
   ====================================================================== */

async function boot() {
  fillIcons();
  D = await invoke('defaults');
  localDay = pageDay();
  const os = D.os === 'macos' ? 'mac' : String(D.os || '');
  if (/^[\w-]+$/.test(os)) document.body.classList.add(os);
  S = settingsFrom(await invoke('settings_load'));
  if (S.date && S.date < D.today) S.date = '';
  $('#dayPick').value = D.today;
  paintShow();
  renderDrives();
  renderCards();
  await poll();
  setInterval(poll, 1500);
  if (!S.project) setTimeout(openSheet, 400);
  runUiTest();
  checkUpdate();
}

/* ======================================================================
   Stand-ins for the offload, check and history halves of the page.
   Each is replaced by its real version; until then they keep the seams
   (names, arguments, what they return) that the code above relies on.
   ====================================================================== */

// STAND-IN: the body of a queued or running tile.
function runBody(c) {
  return `<div class="now-row"><span class="state">${c.state === 'queued' ? 'waiting' : 'starting'}</span>` +
    `<span class="big-num" id="pct-${esc(c.key)}"></span></div>`;
}

// STAND-IN: the body of a finished tile (safe, notyet, bad, stopped).
function doneBody(c) {
  return `<div class="why">${esc(c.message || '')}</div>`;
}

// STAND-IN: starts or queues an offload; the real one sends `start`.
function startCard(c) {
  if (!c.pf || !c.pf.ok) return;
}

// STAND-IN: card buttons of running and finished tiles (stop, unqueue,
// report, reveal, again).
function jobAction(act, c, btn) {}

// STAND-IN: clicks and keys that the check, history and quit halves handle.
function pageClick(e) {}
function pageKey(e) {}

// STAND-IN: the volume chips of the check view.
function renderCheckDrives() {}

// STAND-IN: the history table.
function renderHistory() {}

// STAND-IN: the test script handed over by the shell, and the update notice.
function runUiTest() {}
function checkUpdate() {}

boot();
