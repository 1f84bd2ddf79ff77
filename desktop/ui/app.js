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
function nameHtml(v, cls) {
  const text = v === null || v === undefined ? '' : String(v);
  const cut = text.endsWith(')') ? openingOf(text) : -1;
  const head = `<span class="${cls} cut" title="${esc(text)}">`;
  if (cut > 0 && text[cut - 1] === ' ') {
    // Only what is inside the brackets is cut: they stay whole around it.
    return head + `<bdi class="cut-head">${esc(text.slice(0, cut - 1))}</bdi>` +
      `<bdi class="cut-tail br"> (<span class="cut-mid">${esc(text.slice(cut + 1, -1))}</span>)</bdi></span>`;
  }
  const at = Math.max(0, text.length - 6);
  return head + `<bdi class="cut-head">${esc(text.slice(0, at))}</bdi><bdi class="cut-tail">${esc(text.slice(at))}</bdi></span>`;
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
   Volumes: cards and drives
   ====================================================================== */

function isCard(v) {
  if (Object.prototype.hasOwnProperty.call(S.roles, v.id)) return S.roles[v.id] === 'card';
  return typeof v.card === 'string' && v.card !== '';
}
const drives = () => vols.filter(v => !isCard(v));
// A volume whose probe hangs stays listed, marked silent: never a destination.
const isTicked = v => S.drives[v.name] === true && !v.read_only && v.silent !== true;
const cardSilent = c => !c.folder && vols.some(v => 'v:' + v.id === c.key && v.silent === true);
const ticked = () => drives().filter(isTicked);

// Every field the page draws or decides by: a drive turning read-only, a
// name or a flag changing is drawn at the next poll, not at some later one.
const volSig = list => JSON.stringify(list.map(v =>
  [v.id, v.name, v.mount, v.fs, v.bus, v.free, v.total, v.read_only, v.internal, v.card, v.silent === true]));

// Answers to `volumes` may come back out of order: one older than the last
// applied is dropped, so a drive pulled meanwhile is not drawn again.
let volAsked = 0;
let volApplied = 0;
async function poll() {
  refreshToday();
  const ask = ++volAsked;
  let list;
  try {
    list = await invoke('volumes');
  } catch (e) {
    return;
  }
  if (!Array.isArray(list) || ask < volApplied) return;
  volApplied = ask;
  const before = volSig(vols);
  vols = list;

  // Drives seen for the first time: only the very first run ticks any, so a
  // drive plugged in later never quietly becomes a destination. Even then a
  // volume the operator moved here by hand, one that looks like a camera
  // card, or one with any warning is left for the operator to tick.
  const firstRun = Object.keys(S.drives).length === 0;
  let recorded = false;
  for (const v of drives()) {
    if (Object.prototype.hasOwnProperty.call(S.drives, v.name)) continue;
    const nTicked = drives().filter(isTicked).length;
    const plain = !Object.prototype.hasOwnProperty.call(S.roles, v.id) && !(typeof v.card === 'string' && v.card) &&
      !driveWarning(v, roomNeed(v));
    S.drives[v.name] = firstRun && plain && nTicked < S.minCopies;
    recorded = true;
  }
  if (recorded) save();

  const cardVols = vols.filter(isCard);
  const present = new Set(cardVols.map(v => 'v:' + v.id));
  for (const key of [...hiddenCards]) if (!present.has(key)) hiddenCards.delete(key);
  for (const v of cardVols) {
    if (hiddenCards.has('v:' + v.id)) continue;
    const c = cards.get('v:' + v.id);
    if (!c) {
      addCard({ key: 'v:' + v.id, mount: v.mount, name: v.name, folder: false });
    } else if (c.gone) {
      // Back again: what the shell now says of its copies is its word.
      c.gone = false;
      c.mount = v.mount;
      renderCards();
      judge(c);
    }
  }

  for (const c of [...cards.values()]) {
    if (c.folder || present.has(c.key)) continue;
    if (can(c, 'leave')) {
      cards.delete(c.key);
    } else {
      c.gone = true;
    }
  }

  if (volSig(vols) !== before) {
    recheckQueued();
    renderCards();
    renderDrives();
    renderCheckDrives();
  }
  // Free space moves at every poll while a card copies; a waiting card is
  // asked about again only when what its answer depends on has changed.
  for (const c of cards.values()) if (c.info && pfInputs(c) !== c.pfSig) preflight(c);
}

// A waiting card's drives were frozen when it was queued: one pulled since
// is dropped from them, and its tile says so. With none left it is ready
// again.
function recheckQueued() {
  const here = drives().filter(v => !v.read_only && v.silent !== true);
  for (const c of queued()) {
    const lost = c.dests.filter(d => !here.some(v => v.mount === d.mount && v.name === d.name));
    if (!lost.length) continue;
    c.dests = c.dests.filter(d => !lost.includes(d));
    c.opts = { ...c.opts, dests: c.dests.map(d => d.mount) };
    const names = lost.map(d => `<b>${iso(d.name)}</b>`).join(' and ');
    const n = c.dests.length;
    if (n) {
      c.drivesNote = `${names} ${lost.length === 1 ? 'is' : 'are'} gone. this card now goes to ${n} ${plural(n, 'drive', 'drives')}.`;
    } else {
      move(c, 'unqueue');
      c.drivesNote = `${names} ${lost.length === 1 ? 'is' : 'are'} gone, and with ${lost.length === 1 ? 'it' : 'them'} every drive this card was to go to.`;
      preflight(c);
    }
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

// A roll name, never empty: a suggestion that is not a text gives A001.
const rollText = v => (typeof v === 'string' && v.trim() ? v.trim() : 'A001');

async function suggestRoll(c) {
  if (c.info && !c.info.error && typeof c.info.roll === 'string' && c.info.roll.trim()) return c.info.roll.trim();
  if (!S.project) return 'A001';
  try {
    return rollText(await invoke('suggest_roll', { project: S.project }));
  } catch (e) {
    return 'A001';
  }
}

// A suggested roll goes into its input even when the input has the focus
// (an update in place leaves a focused input's value alone): the operator
// has typed nothing there yet.
function suggest(c, roll) {
  if (c.rollTouched) return;
  c.roll = freeRoll(c, roll);
  const input = document.getElementById('roll-' + c.key);
  if (input && input.value !== c.roll) input.value = c.roll;
}

// "A009" -> "A010": the number at the end goes up, keeping its width; a
// roll without one gets "2" added.
function nextRoll(roll) {
  const m = /^(.*?)(\d+)$/.exec(roll);
  if (!m) return roll + '2';
  return m[1] + String(Number(m[2]) + 1).padStart(m[2].length, '0');
}

// A suggestion never offers a roll another tile holds: two cards plugged
// together, or one plugged while another copies, get rolls of their own.
function freeRoll(c, roll) {
  const held = new Set([...cards.values()].filter(o => o !== c).map(o => o.roll.toLowerCase()));
  let r = roll;
  for (let i = 0; r && held.has(r.toLowerCase()) && i < 10000; i++) r = nextRoll(r);
  return r;
}

async function addCard(rec) {
  const c = {
    key: rec.key, mount: rec.mount, name: rec.name, folder: !!rec.folder,
    state: 'ready', gone: false, roll: '', rollTouched: false,
    info: null, pf: null, pfSig: '', pfFor: '', pfAsking: false, again: false, retry: false, busyNote: '', seq: 0, notesRoom: 0,
    word: null, goWhenAsked: false, asked: 0, drivesNote: '',
    // run fields, written by the offload half below
    dests: [], opts: null, job: null, snap: null, phase: null, phaseAt: null, times: {}, scanned: null, clips: null,
    checked: {}, finished: false, done: null, log: [], problems: [], verified: [], report: null, message: '',
  };
  cards.delete(c.key);
  cards.set(c.key, c);
  renderCards();
  try {
    c.info = await askCard(c);
  } catch (e) {
    c.info = { error: String(e) };
  }
  // A tile closed or added again meanwhile belongs to another record now.
  if (cards.get(c.key) !== c) return;
  const roll = await suggestRoll(c);
  if (cards.get(c.key) !== c) return;
  suggest(c, roll);
  renderCards();
  renderDrives();
  preflight(c);
}

// What the shell knows of a card: its files, and its copies that count
// now against the copies needed.
const askCard = c => invoke('card_info', { mount: c.mount, min_copies: S.minCopies });

// The card is read again before a new attempt: what it held may have
// changed since, and a card pulled meanwhile must not read as empty.
async function rereadCard(c) {
  c.info = null;
  renderCard(c);
  let info;
  try {
    info = await askCard(c);
  } catch (e) {
    info = { error: String(e) };
  }
  if (cards.get(c.key) !== c || !can(c, 'edit') || c.info !== null) return;
  c.info = info;
  if (!isObj(info) || info.error) c.goWhenAsked = false;
  renderCards();
  renderDrives();
  preflight(c);
}

// A finished card is judged again from the shell's answer: its copies
// may count no more (a check failed) or count now (a check passed).
async function judge(c) {
  if (!can(c, 'judged')) return;
  const asked = ++c.asked;
  let info;
  try {
    info = await askCard(c);
  } catch (e) {
    return; // the tile keeps the last word it had
  }
  if (cards.get(c.key) !== c || asked !== c.asked || !isObj(info) || info.error || !can(c, 'judged')) return;
  // An answer that carries no word on the card's safety judges nothing.
  if (!has(info, 'safe')) return;
  if (move(c, 'judged', info)) renderCard(c);
}

// Every tile whose word may have changed: a ready card is read again, a
// finished one judged again.
function judgeAll() {
  for (const c of cards.values()) {
    if (can(c, 'edit') && c.info) rereadCard(c);
    else judge(c);
  }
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

// What a preflight's answer depends on: the options, the volumes under the
// card and its destinations (by every field but free space), and whether
// each destination still has the room the engine asks for this card.
// Other volumes coming and going change nothing of it: a lit button stays
// lit while another card is plugged in.
function pfInputs(c) {
  const o = opts(c);
  const info = c.info && !c.info.error ? c.info : null;
  const bytes = info ? num(info.bytes) : 0;
  const needed = bytes + bytes / 100 + num(info && info.files) * 65536 + 64e6;
  const vs = vols.filter(v => v.mount === o.source || o.dests.includes(v.mount)).map(v =>
    [v.id, v.name, v.mount, v.fs, v.total, v.read_only, v.internal, v.card, num(v.free) >= needed]);
  return JSON.stringify([o, vs, c.info]);
}

function preflight(c) {
  clearTimeout(pfTimers.get(c.key));
  pfTimers.delete(c.key);
  if (!can(c, 'preflight')) return;
  // The button shows what a click does: once the options on screen are no
  // longer those of the last answer, it is off until theirs comes, never
  // lit while a click on it would start nothing. An answer for the same
  // options stays good while it is asked again (the run checks once more).
  const tile = tileOf(c);
  const go = tile && $('.go', tile);
  const was = c.pfAsking;
  c.pfAsking = true;
  if (!was || (go && go.disabled === canGo(c))) renderCard(c);
  pfTimers.set(c.key, setTimeout(async () => {
    pfTimers.delete(c.key);
    const o = opts(c);
    const sig = pfInputs(c);
    c.pfSig = sig;
    if (!S.project || !c.roll || o.dests.length === 0 || !c.info || c.info.error) {
      c.pf = null;
      c.pfAsking = false;
      c.goWhenAsked = false;
      renderCard(c);
      return;
    }
    let reply;
    try {
      reply = await invoke('preflight', { opts: o });
    } catch (e) {
      // The card keeps its last answer, and says it is no longer asking.
      if (c.pfSig === sig && !pfTimers.has(c.key)) {
        c.pfAsking = false;
        c.goWhenAsked = false;
        renderCard(c);
      }
      return;
    }
    // An answer counts only for the options now shown: one for a roll or a
    // project changed since, even within the pause before the next
    // question, is dropped.
    if (c.pfSig !== sig || pfInputs(c) !== sig || cards.get(c.key) !== c) return;
    c.pf = reply;
    c.pfFor = sig;
    c.pfAsking = false;
    const go = c.goWhenAsked;
    c.goWhenAsked = false;
    renderCard(c);
    if (go) startCard(c);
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
    return { text: `${iso(c.roll)} has an unfinished copy on a drive from an earlier try.`, fix: 'clear it and start over',
      act: () => { c.retry = true; preflight(c); } };
  }
  if (err.includes('DIFFERENT card')) {
    return { text: `${iso(c.roll)} was already used for a different card on ${iso(S.project)}.`, fix: 'use the next roll name',
      act: () => nextRollFix(c) };
  }
  if (err.includes('Never overwriting')) {
    // The refusal begins with the roll folder; its drive is the ticked one
    // whose mount is the longest start of that path.
    const folder = err.slice(0, err.indexOf(' already exists'));
    const root = v => String(v.mount).replace(/\/+$/, '');
    const under = ticked().filter(v => typeof v.mount === 'string' && (folder === v.mount || folder.startsWith(root(v) + '/')));
    const drive = under.sort((a, b) => b.mount.length - a.mount.length)[0];
    const on = drive ? `<b>${iso(drive.name)}</b>` : 'a drive';
    // The ticked drives that hold this very roll folder as this card's own
    // verified copy: copying there again is refused, whatever is pressed.
    const own = new Set((c.info && Array.isArray(c.info.offloads) ? c.info.offloads : [])
      .flatMap(o => (isObj(o) && Array.isArray(o.verified) ? o.verified : [])));
    const rest = drive ? folder.slice(root(drive).length) : '';
    const done = drive && own.has(folder) ? ticked().filter(v => own.has(root(v) + rest)) : [];
    if (done.length) {
      const names = done.map(v => `<b>${iso(v.name)}</b>`).join(' and ');
      const how = done.length === ticked().length
        ? 'to copy it again, give it another roll name or tick other drives.'
        : `to copy it to the other drives, untick ${done.length === 1 ? 'that drive' : 'those drives'}, or give it another roll name.`;
      return { text: `${iso(c.roll)} is already finished on ${names}, verified. ${how}`, fix: 'use the next roll name',
        act: () => nextRollFix(c) };
    }
    return { text: `${iso(c.roll)} already exists on ${on} and is finished. Pick another roll name.`, fix: null, act: null };
  }
  // The engine asks for the card's size plus room for checksums, reports
  // and a margin; said so, a need bigger than the card makes sense.
  const room = /\bneeds \d[\d.]* ?[KMGT]?B\b/.test(err) ? ' (the card plus a safety margin for checksums and reports)' : '';
  return { text: esc(plainWords(err)) + room, fix: null, act: null };
}

// "use the next roll name": the shell's next free roll for the project.
async function nextRollFix(c) {
  let roll;
  try {
    roll = await invoke('suggest_roll', { project: S.project });
  } catch (e) {
    return;
  }
  if (typeof roll !== 'string' || !roll.trim()) return;
  c.roll = freeRoll(c, roll.trim());
  c.rollTouched = true;
  c.pf = null;
  renderCards();
  preflight(c);
}

// The engine words some sentences for its command line ("Re-run with
// --retry"); the page shows them without the option marks. Only a mark
// that begins a word goes: a file name such as "A001--2.mov" stays whole.
const plainWords = text => String(text).replace(/^bad --/, 'bad ').replace(/(^|[\s("'])--(?=\w)/g, '$1');

const plural = (n, one, many) => (n === 1 ? one : many);

function cameraName(camera) {
  if (typeof camera !== 'string' || !camera || camera === 'Unknown') return '';
  const cut = camera.indexOf(' (');
  return cut >= 0 && camera.endsWith(')') ? camera.slice(0, cut) : camera;
}

function note(kind, iconName, html) {
  return `<div class="note ${kind}">${iconName ? icon(iconName) : ''}<span>${html}</span></div>`;
}

function failedNotes(failed) {
  return failed.map(f => note('warn', 'warning-fill', `the copy on <b>${iso(field(f.drive) || field(f.copy))}</b> failed its check ` +
    `(${esc(field(f.end))}). it no longer counts.`)).join('');
}

function cardStatusLine(c) {
  const info = c.info;
  if (!info) return note('info', '', '<span class="dim">reading the card ...</span>');
  if (info.error) return note('warn', 'warning-fill', esc(info.error));
  if (info.empty) return note('warn', 'warning-fill', 'this card is empty');
  // Copies whose latest check failed no longer count; each is named.
  let out = failedNotes(wordOfInfo(info).failed);
  const n = countOf(info.copies);
  if (n > 0) {
    const safe = info.safe === true;
    const first = (Array.isArray(info.offloads) ? info.offloads : [])
      .find(o => o && Array.isArray(o.verified) && o.verified.length) || {};
    return out + note('info', safe ? 'check-circle-fill' : 'warning-circle-fill',
      `already offloaded as <b>${iso(first.project)}/${iso(first.roll)}</b>, ${n} verified ${plural(n, 'copy', 'copies')}. ` +
      (safe ? 'safe to format.' : 'not safe to format yet.'));
  }
  // The same files offloaded from another volume protect that card, not
  // this one: said, never counted.
  const twin = (Array.isArray(info.same_files) ? info.same_files : [])
    .find(o => isObj(o) && Array.isArray(o.verified) && o.verified.length);
  if (twin) {
    const as = `<b>${iso(field(twin.project))}/${iso(field(twin.roll))}</b>`;
    out += note('info', 'warning-circle-fill', twin.card_uuid === null || twin.card_uuid === undefined
      ? `a card with the same files was offloaded as ${as}, but its card's volume was not recorded. this card has no provable copy yet.`
      : `a card with the same files was offloaded as ${as} from another volume. this card has no copy yet.`);
  }
  return out;
}

// Why a start was refused, by its cause: a job holding the shell (a check
// or seal the page started, or the shell's own word that something runs)
// has to finish first; anything else is the shell's own sentence.
const BUSY = ['another offload is running', 'something else is running'];
function busyWords(c, refusal) {
  const panel = [...checks.values()].find(p => !p.done);
  const text = String(refusal).trim().replace(/\.$/, '');
  if (BUSY.includes(text)) {
    return `${panel ? `a ${panel.kind} is running` : esc(text)}. it must finish first; then offload this card.`;
  }
  return `${iso(c.roll)} did not start: ${esc(plainWords(text))}.`;
}

// A card may go only on a preflight's yes for exactly the options shown.
function canGo(c) {
  return !!(c.pf && c.pf.ok) && !!S.project && ticked().length > 0 && c.pfFor === pfInputs(c);
}

function goLabel(c) {
  const roll = c.roll || 'card';
  return (current && current !== c.key ? 'queue ' : 'offload ') + roll;
}

function destPath(c) {
  if (!S.project || !c.roll) return '';
  const n = ticked().length;
  return `<span>goes to </span><b class="dp-project" title="${esc(S.project)}">${iso(S.project)}</b><b> / ${esc(day())} / </b>` +
    `<b class="dp-roll">${iso(c.roll)}</b><span> on ${n} ${plural(n, 'drive', 'drives')}</span>`;
}

function cardNotes(c) {
  const n = ticked().length;
  let out = cardStatusLine(c);
  if (cardSilent(c)) out += note('warn', 'warning-fill', 'the card stopped answering. check the reader and cable.');
  if (c.busyNote) out += note('warn', 'warning-fill', busyWords(c, c.busyNote));
  if (c.drivesNote) out += note('warn', 'warning-fill', c.drivesNote);
  if (!S.project) {
    out += note('warn', 'warning-fill', 'set the project first. <button type="button" class="link" data-act="project">set it</button>');
  } else if (n === 0) {
    out += note('warn', 'warning-fill', `tick at least one drive ${oneColumn() ? 'below' : 'on the right'}.`);
  } else if (c.pfAsking && !canGo(c) && c.roll && c.info && !c.info.error) {
    // The button is grey until the answer for what is shown comes: said.
    out += note('info', '', `<span class="dim">checking ${iso(c.roll)} ...${c.goWhenAsked ? ' it starts once it checks out.' : ''}</span>`);
  } else if (c.pf && !c.pf.ok) {
    const a = advice(c);
    out += note('warn', 'warning-fill', a.text + (a.fix ? ` <button type="button" class="link" data-act="fix">${a.fix}</button>` : ''));
  }
  if (c.pf && c.pf.ok && c.retry && Array.isArray(c.pf.retry_clears) && c.pf.retry_clears.length) {
    out += note('info', 'arrows-clockwise', 'will clear the unfinished copy first');
  }
  // A card the shell already calls safe needs no word on the drives ticked.
  if (c.pf && c.pf.ok && n < S.minCopies && !(isObj(c.info) && c.info.safe === true)) {
    out += note('info', 'warning-circle-fill',
      `only ${n} ${plural(n, 'drive', 'drives')} ticked. the card won't be safe to format until it has ${S.minCopies} verified copies.`);
  }
  return out;
}

function readyBody(c) {
  const id = 'roll-' + c.key;
  const dp = destPath(c);
  // While a roll is typed its notes keep the room they had: each key drops
  // the last answer until the next comes, and the tiles around must not
  // jump at every key.
  const typing = c.notesRoom > 0 && document.activeElement && document.activeElement.id === id;
  return `<div class="roll">
      <div><label for="${esc(id)}">roll</label>
        <input class="rollin" id="${esc(id)}" value="${esc(c.roll)}" maxlength="40" spellcheck="false" autocomplete="off"></div>
      <button type="button" class="btn primary big go" data-act="go" data-key="act-go" title="${esc(goLabel(c))}"${canGo(c) ? '' : ' disabled'}><span>${esc(goLabel(c))}</span></button>
      <div class="dest-path${dp ? '' : ' off'}">${dp || '&nbsp;'}</div>
    </div><div class="notes"${typing ? ` style="min-height:${c.notesRoom}px"` : ''}>${cardNotes(c)}</div>`;
}

function cardHtml(c) {
  const cls = 'card ' + c.state + (c.state === 'stopped' ? ' bad' : '');
  const info = c.info && !c.info.error ? c.info : null;
  const meta = info ? `${esc(info.size)} · ${esc(info.files)} ${plural(num(info.files), 'file', 'files')}` : '';
  const cam = info ? cameraName(info.camera) : '';
  const closable = can(c, 'close');
  let body;
  if (c.state === 'ready') body = readyBody(c);
  else if (c.state === 'running' || c.state === 'queued') body = runBody(c);
  else body = doneBody(c);
  return `<article class="${cls}" data-key="${esc(c.key)}" tabindex="-1"><div class="card-main">
    <div class="card-top">${icon(c.folder ? 'folder' : 'card-details')}
      ${nameHtml(c.name, 'card-name')}
      ${cam ? `<span class="chip">${esc(cam)}</span>` : ''}
      <span class="card-meta">${meta}</span>
      ${closable ? `<button type="button" class="card-x" data-act="close" data-key="act-close" title="${c.folder ? 'remove' : 'hide'}">${icon('close')}</button>` : ''}
    </div>${body}</div></article>`;
}

function tileOf(c) {
  return $$('#cards > article.card').find(el => el.dataset.key === c.key) || null;
}

// Tiles are updated in place, never rebuilt: a poll, an event or another
// card's change leaves the focus, the caret, a roll being typed and a button
// being pressed where they are.
function renderCards() {
  keepUnderPointer(() => {
    morphTo($('#cards'), [...cards.values()].map(cardHtml).join(''));
    $('#cardsEmpty').hidden = cards.size > 0;
    $('#cardHint').hidden = cards.size === 0;
  });
}

function renderCard(c) {
  const tile = tileOf(c);
  if (!tile) { renderCards(); return; }
  const t = document.createElement('template');
  t.innerHTML = cardHtml(c);
  keepUnderPointer(() => morphNode(tile, t.content.firstElementChild));
}

// What the operator aims at stays where it is when a tile above it grows
// or shrinks (another card finishes, a note comes or goes, a running card
// shows its bar): the column scrolls by the difference, so a click aimed at
// it lands on it, as far as no verdict in view is pushed out of it. That is
// the element under the pointer, else the roll being typed; when an update
// draws it anew, the control with its key in its place (an action that
// changed has another key), else its tile. With neither, a running card's
// stop button that was in view stays in view as its tile grows.
let pointerOn = null;
document.addEventListener('mousemove', e => { pointerOn = e.target; bringInLater(); }, { passive: true });
// The pointer left the window: it rests on nothing of the page.
document.addEventListener('mouseout', e => { if (!e.relatedTarget) { pointerOn = null; bringInLater(); } }, { passive: true });
function keepUnderPointer(update) {
  const el = pointerOn && pointerOn.isConnected && pointerOn.closest ? pointerOn : null;
  // In one column the drives scroll with the cards and move with them too.
  const pointed = el && el.closest('#cards > article, .col.drives') && cardScroller().contains(el) ? el : null;
  const f = document.activeElement;
  const aimed = pointed || (f && f.matches && f.matches('#cards .rollin') ? f : null);
  const tile = aimed && aimed.closest('#cards > article');
  const ctl = tile && aimed.closest('#cards > article [data-key]');
  const marks = [[aimed, () => aimed], [ctl, () => $$('[data-key]', tile).find(n => n.dataset.key === ctl.dataset.key)],
    [tile, () => tile]].filter(([n]) => n).map(([n, find]) => [n.getBoundingClientRect().top, find]);
  const running = aimed ? null : [...cards.values()].find(c => c.state === 'running' && stopInView(c)) || null;
  update();
  for (const [top, find] of marks) {
    const now = find();
    if (!now || !now.isConnected) continue;
    const moved = now.getBoundingClientRect().top - top;
    if (moved) scrollCards(moved);
    break;
  }
  if (running) showFoot(running);
  trimRoom();
  if (unseen) paintUnseen();
}

// The layout of one column (the drives below the cards), as the style
// sheet switches it; the words that point at the drives follow it.
const ONE_COLUMN = window.matchMedia('(max-width: 980px)');
const oneColumn = () => ONE_COLUMN.matches;
ONE_COLUMN.addEventListener('change', () => renderCards());

// A verdict that lands out of view is not scrolled to: that would move the
// field being typed in or what the pointer rests on. A marker over the
// cards says where it is until it has been in view.
let unseen = null;
function verdictPlace(c) {
  const tile = c ? tileOf(c) : null;
  const v = tile && $('.verdict', tile);
  if (!v) return 0;
  const view = cardScroller().getBoundingClientRect();
  const r = v.getBoundingClientRect();
  return r.bottom <= view.top ? -1 : r.top >= view.bottom ? 1 : 0;
}
function paintUnseen() {
  const b = $('#seeVerdict');
  const c = unseen ? cards.get(unseen) : null;
  const place = verdictPlace(c);
  if (!place) {
    unseen = null;
    if (!b.hidden) b.hidden = true;
    return;
  }
  const word = (VERDICTS[c.state] || VERDICTS.bad)[1];
  b.textContent = `${place < 0 ? '↑' : '↓'} ${c.roll || c.name}: ${word}`;
  b.className = 'see-verdict' + (c.state === 'safe' ? ' safe' : '') + (place > 0 ? ' down' : '');
  b.hidden = false;
}
function showUnseen() {
  const c = unseen ? cards.get(unseen) : null;
  const v = c && tileOf(c) && $('.verdict', tileOf(c));
  if (v) scrollCards(v.getBoundingClientRect().top - cardScroller().getBoundingClientRect().top - 12);
  paintUnseen();
}

function cardScroller() {
  const col = $('.col.cards');
  return getComputedStyle(col).overflowY === 'visible' ? $('#v-offload') : col;
}

function stopInView(c) {
  const tile = tileOf(c);
  const stop = tile && $('[data-act="stop"]', tile);
  if (!stop) return false;
  const view = cardScroller().getBoundingClientRect();
  const box = stop.getBoundingClientRect();
  return box.top >= view.top && box.bottom <= view.bottom;
}

// A window made smaller keeps the stop button of the running card in view,
// while its tile's head is in view: the operator was looking at it.
window.addEventListener('resize', () => {
  const c = current ? cards.get(current) : null;
  const tile = c && c.state === 'running' ? tileOf(c) : null;
  if (!tile || stopInView(c)) return;
  const view = cardScroller().getBoundingClientRect();
  const box = tile.getBoundingClientRect();
  // A tile taller than the window keeps its stop button, not its head.
  if (box.top >= view.top && box.top < view.bottom) scrollCards(box.bottom - view.bottom);
});

// Scrolls a tile's foot into view without pushing its head out of it.
function showFoot(c) {
  const tile = tileOf(c);
  if (!tile) return;
  const view = cardScroller().getBoundingClientRect();
  const box = tile.getBoundingClientRect();
  if (box.bottom > view.bottom) scrollCards(Math.min(box.bottom - view.bottom, box.top - view.top));
}

// Room below the cards: a column too short to scroll as far as the tile
// under the pointer needs gets it, and gives it back once the column no
// longer scrolls into it, so nothing in view moves either way.
let room = 0;
function setRoom(px) {
  room = Math.max(0, Math.ceil(px));
  for (const el of $$('.room')) el.style.height = room ? room + 'px' : '';
}
// How far the cards can still scroll down; less than 0 when what there is
// ends above the bottom of the view.
function spareBelow(scroller) {
  const end = $(':scope > .room', scroller).getBoundingClientRect().bottom + parseFloat(getComputedStyle(scroller).paddingBottom);
  return end - (scroller.getBoundingClientRect().top + scroller.clientTop + scroller.clientHeight);
}
function trimRoom() {
  if (!room) return;
  const s = cardScroller();
  const spare = s.scrollTop === 0 ? room : Math.floor(spareBelow(s));
  if (spare > 0) setRoom(room - spare);
}
for (const el of [$('.col.cards'), $('#v-offload')]) {
  el.addEventListener('scroll', () => { trimRoom(); if (unseen) paintUnseen(); }, { passive: true });
}

// Scrolls the cards by `by` pixels; down only as far as keeps the top of
// every verdict in view where the operator reads it.
function scrollCards(by) {
  const scroller = cardScroller();
  if (by > 0) {
    const view = scroller.getBoundingClientRect();
    for (const v of $$('#cards > article .verdict')) {
      const r = v.getBoundingClientRect();
      if (r.bottom > view.top && r.top < view.bottom) by = Math.min(by, Math.max(0, Math.floor(r.top - view.top)));
    }
    const short = by - spareBelow(scroller);
    if (short > 0) setRoom(room + short);
  }
  if (by) scroller.scrollTop += by;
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
  if (v.silent === true) return 'stopped answering';
  if (v.read_only) return 'read-only';
  if (v.internal) return 'this computer';
  if (need > 0 && v.free < need * 1.01 + 64e6) return 'not enough room';
  if (isFat(v.fs)) return 'FAT32: no files over 4 GB';
  return '';
}

// What the largest ready card needs on drive v: its size, less what its
// retry clears there first, as the preflight counts it.
function roomNeed(v) {
  let need = 0;
  for (const c of cards.values()) {
    if (c.state !== 'ready' || !c.info || c.info.error) continue;
    const b = Number(c.info.bytes) - retryFrees(c, v);
    if (Number.isFinite(b) && b > need) need = b;
  }
  return need;
}

// The bytes a card's retry gives back on drive v: its unfinished copies
// there, from the preflight's answer for the options shown.
function retryFrees(c, v) {
  const pf = c.pf;
  if (!c.retry || !pf || !pf.ok || !Array.isArray(pf.retry_clears) || !Array.isArray(pf.retry_frees)) return 0;
  if (typeof v.mount !== 'string' || !v.mount) return 0;
  const root = v.mount.endsWith('/') ? v.mount : v.mount + '/';
  let freed = 0;
  pf.retry_clears.forEach((path, i) => {
    const bytes = Number(pf.retry_frees[i]);
    if (typeof path === 'string' && path.startsWith(root) && Number.isFinite(bytes) && bytes > 0) freed += bytes;
  });
  return freed;
}

function driveRow(v, need, key) {
  const on = isTicked(v);
  const total = Number(v.total) || 0, free = Number(v.free) || 0;
  const used = total ? 100 * (1 - free / total) : 0;
  let room = '';
  if (on && need && total) {
    const w = Math.min(free / total, need / total) * 100;
    room = `<b style="left:${used.toFixed(1)}%;width:${w.toFixed(1)}%"></b>`;
  }
  const warn = driveWarning(v, need);
  const cls = 'drive ' + (on ? 'on' : 'off') + (v.read_only || v.silent === true ? ' blocked' : '');
  return `<div class="${cls}" data-vol="${esc(key)}" data-name="${esc(v.name)}" role="checkbox" aria-checked="${on}" tabindex="0">
    <div class="tick">${on ? icon('check') : ''}</div>
    <div>
      <div class="drive-top">${nameHtml(v.name, 'drive-name')}
        <span class="drive-fs">${esc(v.fs)}${v.bus ? ' · ' + esc(v.bus) : ''}</span></div>
      <div class="space"><i style="width:${used.toFixed(1)}%"></i>${room}</div>
      <div class="drive-free"><span>${human(v.free)} free of ${human(v.total)}</span>${warn ? `<span class="drive-warn">${warn}</span>` : ''}</div>
      <div class="drive-actions"><button type="button" class="link" data-card="${esc(v.id)}">this is a card</button></div>
    </div></div>`;
}

function renderDrives() {
  const list = drives();
  $('#drivesEmpty').hidden = list.length > 0;
  const keys = volKeys(list);
  morphTo($('#drives'), list.map((v, i) => driveRow(v, roomNeed(v), keys[i])).join(''));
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
const quitOpen = () => !$('#quitSheet').hidden;
const openModal = () => (quitOpen() ? $('#quitSheet') : sheetOpen() ? $('#sheet') : null);

// While a sheet is open, everything behind it is inert: no focus, no click,
// no key reaches it.
function setModal() {
  const m = openModal();
  const f = document.activeElement;
  if (m && f && f !== document.body && !m.contains(f)) f.blur();
  for (const el of [$('header.top'), $('main'), $('#sheet'), $('#quitSheet')]) {
    if (m && el !== m) el.setAttribute('inert', '');
    else el.removeAttribute('inert');
  }
}

// Tab and Shift+Tab go round the controls of the open sheet.
function trapTab(e, sheet) {
  const list = $$('input, select, button, textarea, [tabindex]', sheet)
    .filter(el => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length);
  if (!list.length) { e.preventDefault(); return; }
  const at = list.indexOf(document.activeElement);
  const to = e.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : (at < 0 || at === list.length - 1 ? 0 : at + 1);
  e.preventDefault();
  list[to].focus();
}

function showQuit() {
  const panel = current ? null : [...checks.values()].find(p => !p.done);
  $('#quitTitle').textContent = panel ? `a ${panel.kind} is running` : 'an offload is running';
  $('#quitText').innerHTML = panel
    ? `quitting now stops it. the ${panel.kind} will <b>not</b> finish.`
    : 'quitting now stops it. the card will <b>not</b> be offloaded and must not be formatted.';
  $('#quitSheet').hidden = false;
  setModal();
  $('#quitNo').focus();
}

function hideQuit() {
  $('#quitSheet').hidden = true;
  setModal();
}

function openSheet() {
  $('#fProject').value = S.project;
  $('#fDate').value = day();
  $('#fOperator').value = S.operator || D.operator;
  $('#fCopies').value = String(S.minCopies);
  $('#fHash').value = S.hash;
  $('#logsAt').textContent = `Vexa Qor ${D.version} · records in ${D.logs}`;
  $('#sheet').hidden = false;
  setModal();
  setTimeout(() => { if (sheetOpen() && !quitOpen()) $('#fProject').focus(); }, 30);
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
    const needed = S.minCopies;
    const copies = Number($('#fCopies').value);
    if ([1, 2, 3, 4].includes(copies)) S.minCopies = copies;
    if (HASHES.includes($('#fHash').value)) S.hash = $('#fHash').value;
    $('#sheet').hidden = true;
    setModal();
    paintShow();
    await save();
    for (const c of [...cards.values()]) {
      if (can(c, 'edit') && !c.rollTouched) suggest(c, await suggestRoll(c));
    }
    renderCards();
    renderDrives();
    preflightAll();
    // Whether a card is safe depends on the copies needed.
    if (S.minCopies !== needed) judgeAll();
  } finally {
    closing = false;
  }
}

/* ======================================================================
   Operator actions: every click and key the page answers, and the focus
   ====================================================================== */

// Where the focus goes:
// - A button keeps the focus only while its action stays the same: each
//   card button carries its action in its key, so an update in place that
//   turns "take out of the queue" into "stop" puts a new element there, and
//   the focus does not carry over into the new action.
// - When the focused control goes away, the focus falls to the page.
// - Enter starts only the card whose tile holds the focus (the tile itself,
//   or its roll input); from the page, a field, a select or a button it does
//   what that element does and nothing more.
// - While a sheet is open, nothing behind it takes a key or a click.

function cardOf(el) {
  const tile = el.closest('article.card');
  return tile ? cards.get(tile.dataset.key) || null : null;
}

// Drive rows are keyed by volume id; two volumes sharing an id (a drive
// cloned block by block) get keys of their own by their order.
function volKeys(list) {
  const seen = new Map();
  return list.map(v => {
    const id = String(v.id);
    const n = (seen.get(id) || 0) + 1;
    seen.set(id, n);
    return n === 1 ? id : `${id}#${n}`;
  });
}

async function flipDrive(row) {
  const list = drives();
  const v = list[volKeys(list).indexOf(row.dataset.vol)];
  if (!v || v.read_only || v.silent === true) return;
  S.drives[v.name] = !isTicked(v);
  await save();
  renderDrives();
  renderCards();
  preflightAll();
}

// Volume cards the operator hid: they stay off the page, and never become
// drives, until their volume goes away.
const hiddenCards = new Set();

function closeCard(c, e) {
  // The second click of a double click lands where the first one did: on
  // the cross of the tile that moved up into the closed one's place.
  if (e && e.detail > 1) return;
  if (!can(c, 'close')) return;
  // A volume card stays hidden, whatever its state, until its volume goes.
  if (!c.folder) hiddenCards.add(c.key);
  cards.delete(c.key);
  renderCards();
  renderDrives();
}

async function ejectCard(c) {
  if (!can(c, 'eject')) return;
  try {
    await invoke('eject', { mount: c.mount });
  } catch (e) {
    toast(String(e), true);
    return;
  }
  toast(`${c.name} ejected. pull it out.`);
  cards.delete(c.key);
  renderCards();
}

const STOPPING = 'stopping. the card is not offloaded.';

// The buttons of a card tile, by their data-act.
const CARD_ACTS = {
  project: () => openSheet(),
  fix: async c => {
    const a = advice(c);
    if (a.act) await a.act();
  },
  go: c => startCard(c),
  close: (c, e) => closeCard(c, e),
  eject: c => ejectCard(c),
  stop: c => {
    if (!can(c, 'stop')) return;
    invoke('cancel', { job: c.job }).catch(() => {});
    toast(STOPPING, true);
  },
  unqueue: c => {
    if (!move(c, 'unqueue')) return;
    renderCards();
    preflight(c);
  },
  // When nothing can be opened, the operator is told where the file is.
  report: c => {
    if (c.report) invoke('open_path', { path: c.report }).catch(() => toast(`the report is at ${c.report}`));
  },
  reveal: c => {
    const path = c.verified.find(p => typeof p === 'string');
    if (path) invoke('reveal', { path }).catch(() => toast(`the copy is at ${path}`));
  },
  again: c => {
    if (!can(c, 'again') || !move(c, 'again')) return;
    renderCards();
    renderDrives();
    rereadCard(c);
  },
};

// Clicks: the first rule whose element holds the target answers.
const CLICKS = [
  ['.tabs [data-tab]', el => tab(el.dataset.tab)],
  ['#show', () => openSheet()],
  ['#seeVerdict', () => showUnseen()],
  ['#sheetDone', () => closeSheet()],
  ['#quitNo', () => hideQuit()],
  ['#quitYes', () => invoke('quit').catch(() => {})],
  ['#update', () => invoke('open_url', { url: SITE + '/tools/qor' }).catch(() => {})],
  ['#cards button[data-act]', (el, e) => {
    const c = cardOf(el);
    // A card button acts once per double click: the second click of it
    // lands on what moved under it, or opens the same report twice.
    if (e.detail > 1) return;
    if (!el.disabled && c && has(CARD_ACTS, el.dataset.act)) return CARD_ACTS[el.dataset.act](c, e);
  }],
  ['#drives [data-card]', async el => {
    S.roles[el.dataset.card] = 'card';
    await save();
    renderDrives();
    poll();
  }],
  ['#drives .drive', el => flipDrive(el)],
  ['#checkDrives [data-check]', el => doCheck(el.dataset.check)],
  ['#checkPick', () => pick('Choose a drive or roll folder to check', doCheck)],
  ['#sealPick', () => pick('Choose a folder to seal', doSeal)],
  ['#dayReport', () => dayReport()],
];

document.addEventListener('click', e => {
  const t = e.target;
  if (!t || !t.closest) return;
  // The dark backdrop, pressed and released there: a selection dragged out
  // of a field ends on the backdrop too, and must not close the sheet.
  if (t.id === 'sheet') { if (pressedOn === t) closeSheet(); return; }
  const modal = openModal();
  for (const [sel, act] of CLICKS) {
    const el = t.closest(sel);
    if (!el) continue;
    if (!modal || modal.contains(el)) act(el, e);
    return;
  }
});

// The press that began a double click: a later press of it that lands on
// something else (a field that slid under it) takes no focus there.
let pressedOn = null;
document.addEventListener('mousedown', e => {
  if (e.detail > 1 && pressedOn && pressedOn !== e.target && !(pressedOn.isConnected && pressedOn.contains(e.target))) {
    e.preventDefault();
    return;
  }
  pressedOn = e.target;
}, true);

document.addEventListener('input', e => {
  const el = e.target;
  if (!el.classList || !el.classList.contains('rollin')) return;
  const c = cardOf(el);
  if (!can(c, 'edit')) return;
  const notes = $('.notes', el.closest('article'));
  c.notesRoom = notes ? notes.getBoundingClientRect().height : 0;
  c.roll = el.value.trim();
  c.rollTouched = true;
  c.again = false;
  c.retry = false;
  c.pf = null;
  c.busyNote = '';
  c.drivesNote = '';
  c.goWhenAsked = false;
  renderCard(c);
  preflight(c);
});

// Leaving the roll gives back the room its notes kept while it was typed.
document.addEventListener('focusout', e => {
  const el = e.target;
  if (!el.classList || !el.classList.contains('rollin')) return;
  const c = cardOf(el);
  if (!c || !c.notesRoom) return;
  c.notesRoom = 0;
  renderCard(c);
});

// The card an Enter is aimed at: the one whose tile holds the focus where
// it can be seen (its roll field, or the tile reached by the keyboard). A
// tile that took the focus from a click on its text shows none: Enter
// pressed later starts nothing.
function enterTarget() {
  if (!$('#v-offload').classList.contains('on')) return null;
  const el = document.activeElement;
  if (!el || !el.matches) return null;
  if (el.matches('#cards > article.card .rollin') || (el.matches('#cards > article.card') && focusShown === el)) return cardOf(el);
  return null;
}

// The element that took the focus showing it. Taken when the focus comes:
// a key pressed later makes any focus show, so it can't be asked then.
let focusShown = null;
document.addEventListener('focusin', e => {
  focusShown = e.target && e.target.matches && e.target.matches(':focus-visible') ? e.target : null;
});

// Keys: the first rule that applies answers.
const KEYS = [
  // The quit sheet: only "keep going" closes it; Enter and Space act on its
  // own buttons.
  [() => quitOpen(), e => {
    if (e.key === 'Tab') trapTab(e, $('#quitSheet .sheet-card'));
    else if (!$('#quitSheet').contains(e.target)) e.preventDefault();
  }],
  [() => sheetOpen(), e => {
    if (e.key === 'Tab') trapTab(e, $('#sheet .sheet-card'));
    else if (e.key === 'Escape') { e.preventDefault(); closeSheet(); }
    else if (e.key === 'Enter' && !(e.target && e.target.tagName === 'SELECT')) { e.preventDefault(); closeSheet(); }
  }],
  [e => e.key === ' ' && e.target && e.target.classList && e.target.classList.contains('drive'), e => {
    e.preventDefault();
    flipDrive(e.target);
  }],
  [e => e.key === 'Enter', e => {
    const c = enterTarget();
    if (!can(c, 'queue')) return;
    e.preventDefault();
    // A held key repeats: one press starts one card.
    if (!e.repeat) startCard(c);
  }],
];

document.addEventListener('keydown', e => {
  const rule = KEYS.find(([when]) => when(e));
  if (rule) rule[1](e);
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
  // A settings file the shell cannot read is named in its sentence; the page
  // starts from the defaults rather than not at all.
  let stored = {};
  try {
    stored = await invoke('settings_load');
  } catch (e) {
    toast(String(e), true);
  }
  S = settingsFrom(stored);
  if (S.date && S.date < D.today) S.date = '';
  $('#dayPick').value = D.today;
  paintShow();
  renderDrives();
  renderCards();
  await poll();
  setInterval(poll, 1500);
  if (!S.project) setTimeout(openSheet, 400);
  runUiTest();
  updateCheck = checkUpdate();
}

/* ======================================================================
   Offload jobs: queue, job events, running and finished bodies, chime
   ====================================================================== */

const STEPS = [
  ['scan', 'read the card'],
  ['copy', 'copy to every drive'],
  ['verify', 'check every copy'],
  ['clips', 'open every clip'],
  ['report', 'write checksums'],
];
const STATE_WORDS = {
  scan: 'reading the card', copy: 'copying', verify: 'checking', clips: 'opening clips', report: 'writing checksums',
};
// How often the page asks whether the job before has let go of the busy flag.
const HANDOVER_MS = 250;

const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));
const clockSecs = () => performance.now() / 1000;
const num = v => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// Percentage of a snapshot: a total of 0 counts as 1, never past 100.
function pctOf(s) {
  return Math.max(0, Math.min(100, 100 * num(s.done) / Math.max(1, num(s.total))));
}
const pctText = p => (p < 10 ? p.toFixed(1) : p.toFixed(0)) + '%';

/* ----------------------------------------------------------------------
   A card's life. A card's state changes only through move(), and only
   along LIFE: an event its state does not list changes nothing, so a late
   or doubled event can never undo a verdict or revive an attempt. Every
   button and guard asks can(card, event), never the states themselves.

     ready    queue    -> queued   (the options are frozen here)
              edit, preflight       (the roll typed; asked about)
              leave                 (its volume went: the tile goes)
     queued   start    -> running  (the lane is free: its turn)
              unqueue  -> ready
              preflight, leave
     running  refused  -> ready    (the shell was busy: nothing was copied)
              done     -> safe, notyet or bad (the shell's word on the card)
              stopped  -> stopped
              stop                  (asks the shell to stop; the job reports)
     safe, notyet, bad
              judged   -> safe, notyet or bad (the shell asked again: the
                                     card came back, a check ended)
     bad, stopped  again -> ready  (read again, cleared, started once the
                                     shell says yes)
     finished states: close, eject (a volume card still plugged in)

   The lane: `current` is the card that holds the shell, from its start
   until the shell has let go of the busy flag after its end. Whichever
   card or tile changes meanwhile, once the shell is free the first queued
   card starts.
   ---------------------------------------------------------------------- */

const ENDED = { judged: 'verdict', close: null, eject: null };
const LIFE = {
  ready: { queue: 'queued', edit: null, preflight: null, leave: null, close: null },
  queued: { start: 'running', unqueue: 'ready', preflight: null, leave: null },
  running: { refused: 'ready', done: 'verdict', stopped: 'stopped', stop: null },
  safe: { ...ENDED },
  notyet: { ...ENDED },
  bad: { ...ENDED, again: 'ready' },
  stopped: { again: 'ready', close: null, eject: null },
};
const has = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

// Whether `event` may happen to the card now: its state lists it, and what
// lies outside the state allows it (a card pulled can't be ejected, read
// again or asked about; a card goes only on a yes for the options shown).
function can(c, event) {
  if (!c || !has(LIFE, c.state) || !has(LIFE[c.state], event)) return false;
  switch (event) {
    case 'eject': return !c.folder && !c.gone;
    case 'again': case 'judged': return !c.gone;
    case 'queue': return canGo(c);
    default: return true;
  }
}

// The shell's word on a card: how many of its copies count now, on
// separate drives, and whether that makes it safe to format. From the
// "done" event (`card_copies`, `card_safe`; the run's own verdict from a
// shell that sends neither), then from `card_info` whenever it is asked
// again. The page counts nothing itself.
const countOf = v => (typeof v === 'number' && Number.isFinite(v) ? v : Array.isArray(v) ? v.length : 0);
function wordOfDone(ev) {
  if (has(ev, 'card_safe')) return { copies: countOf(ev.card_copies), safe: ev.card_safe === true, failed: [] };
  return { copies: Array.isArray(ev.verified) ? ev.verified.length : 0, safe: ev.safe === true, failed: [] };
}
const wordOfInfo = info => ({ copies: countOf(info.copies), safe: info.safe === true,
  failed: (Array.isArray(info.failed_checks) ? info.failed_checks : []).filter(isObj) });
// The tile's state follows the shell's word; without it, the run's result.
const verdictOf = c => (c.word.safe ? 'safe' : c.done && c.done.result === 'PASS' ? 'notyet' : 'bad');

// The fields of one attempt, all set afresh when the card is queued: events
// of an earlier attempt, late or not, find no card.
function newAttempt(c) {
  c.dests = ticked().map(v => ({ name: v.name, mount: v.mount, dead: null }));
  c.opts = opts(c);
  c.job = null;
  c.snap = null;
  c.phase = null;
  c.phaseAt = null;
  c.problems = [];
  c.checked = {};
  c.times = {};
  c.scanned = null;
  c.clips = null;
  c.finished = false;
  c.done = null;
  c.log = [];
  c.message = '';
  c.busyNote = '';
  c.drivesNote = '';
}

let queueSeq = 0;
function move(c, event, ev = {}) {
  const row = LIFE[c.state];
  if (!row || !has(row, event)) return false;
  const from = c.state;
  switch (event) {
    case 'queue':
      newAttempt(c);
      c.seq = ++queueSeq;
      c.state = 'queued';
      break;
    case 'start':
      c.state = 'running';
      // The id is on the card before `start` goes out: events may come first.
      c.job = `${c.key}:${Date.now()}`;
      break;
    case 'unqueue':
      c.state = 'ready';
      break;
    case 'refused':
      c.state = 'ready';
      c.job = null;
      c.busyNote = String(ev.message || '');
      break;
    case 'done':
      c.verified = Array.isArray(ev.verified) ? ev.verified : [];
      c.message = ev.message;
      c.report = typeof ev.report === 'string' && ev.report ? ev.report : null;
      c.done = ev;
      c.finished = true;
      c.word = wordOfDone(ev);
      c.state = verdictOf(c);
      c.problems = problemLines(c);
      break;
    case 'judged':
      c.info = ev;
      c.word = wordOfInfo(ev);
      c.state = verdictOf(c);
      break;
    case 'stopped':
      c.state = 'stopped';
      c.message = ev.message;
      break;
    case 'again':
      c.state = 'ready';
      c.retry = true;
      // A copy of this run verified: the ledger now holds this card, and the
      // next preflight would refuse it as offloaded already.
      if (Array.isArray(c.verified) && c.verified.length) c.again = true;
      c.pf = null;
      c.job = null;
      // "try again" starts the run once the shell says yes to it.
      c.goWhenAsked = true;
      break;
  }
  if (from === 'running' && current === c.key) release(c.key);
  return true;
}

// The queued cards in the order they were queued.
const queued = () => [...cards.values()].filter(c => c.state === 'queued').sort((a, b) => a.seq - b.seq);

// The operator's "offload" (button or Enter): the card joins the queue and
// starts at once when the lane is free.
function startCard(c) {
  if (!can(c, 'queue')) return;
  move(c, 'queue');
  renderCards();
  pump(true);
}

// `asked`: the operator's own start, not a hand-over.
function pump(asked = false) {
  if (current) return;
  const c = queued()[0];
  if (c) run(c, asked);
}

let current = null;
async function run(c, asked) {
  current = c.key;
  move(c, 'start');
  const job = c.job;
  renderCards();
  renderDrives(); // the room marks were for the card while it was ready
  if (asked || !pointerInCards()) bringIn(c);
  else bringLater = c.key;
  try {
    await invoke('start', { job, opts: c.opts });
  } catch (e) {
    if (c.job !== job) return;
    // Refused while something else holds the busy flag (a check, a seal):
    // nothing was copied, the card stays ready, and the queue waits for the
    // shell to let go instead of being refused card by card.
    if (move(c, 'refused', { message: String(e) })) {
      renderCards();
      preflight(c);
    }
  }
}

// After the card's end the shell may still hold the busy flag for a moment;
// the lane is free only once it has let go. A rejected question counts as
// "still busy" and is asked again. Nothing the operator does to that card
// meanwhile (try again, close, eject) holds the lane.
async function release(key) {
  for (;;) {
    let busy;
    try {
      busy = await invoke('running');
    } catch (e) {
      busy = true;
    }
    if (current !== key) return;
    if (busy !== true) break;
    await sleep(HANDOVER_MS);
    if (current !== key) return;
  }
  current = null;
  pump();
  renderCards();
  renderDrives();
}

// A card that starts is brought into view, its stop button included,
// without pushing a verdict out of it: a finished card handing over to the
// next stays readable. A card that starts by itself (its turn in the
// queue) while the pointer rests on the cards waits until the pointer
// leaves them: nothing moves under the pointer.
let bringLater = null;
function pointerInCards() {
  return !!(pointerOn && pointerOn.isConnected && cardScroller().contains(pointerOn));
}
function bringInLater() {
  if (!bringLater || pointerInCards()) return;
  const c = cards.get(bringLater);
  bringLater = null;
  if (c && c.state === 'running') bringIn(c);
}
function bringIn(c) {
  const tile = tileOf(c);
  if (!tile) return;
  const above = tile.getBoundingClientRect().top - cardScroller().getBoundingClientRect().top;
  if (above < 0) scrollCards(above);
  else showFoot(c);
}

const byJob = job => [...cards.values()].find(c => c.job === job) || null;

// What a queued card waits for: the card that holds the lane, else the
// check or seal the page knows is running.
function waitingFor() {
  const c = current ? cards.get(current) : null;
  const ran = c && c.state !== 'ready' && c.state !== 'queued';
  if (ran) return c.roll ? iso(c.roll) : 'the current card';
  const panel = [...checks.values()].find(p => !p.done);
  return panel ? `the ${panel.kind}` : 'the current job';
}

const ordinal = n => n + (n % 100 >= 11 && n % 100 <= 13 ? 'th' : ['th', 'st', 'nd', 'rd'][n % 10] || 'th');

// Where a waiting card stands: the first waits for the job that holds the
// shell, each later one for the card queued before it.
function placeInLine(c) {
  const line = queued();
  const at = line.indexOf(c);
  if (at <= 0) return `starts when ${waitingFor()} is done`;
  const ahead = line[at - 1];
  return `${ordinal(at + 1)} in line: starts when ${ahead.roll ? iso(ahead.roll) : 'the card before it'} is done`;
}

function stepDetail(c, step) {
  const n = c.dests.length;
  switch (step) {
    case 'scan':
      return c.scanned ? `${esc(c.scanned.files)} ${plural(num(c.scanned.files), 'file', 'files')}, ${human(c.scanned.bytes)}` : 'listing every file';
    case 'copy':
      if ('copy' in c.times) {
        const t = c.times.copy;
        return `${dur(t)} at ${human(num(c.scanned && c.scanned.bytes) / Math.max(t, 0.001))}/s`;
      }
      if (c.phase === 'copy' && c.snap && num(c.snap.items) !== 0) return `file ${esc(c.snap.item)} of ${esc(c.snap.items)}`;
      return `${n} ${plural(n, 'drive', 'drives')} at once`;
    case 'verify':
      if ('verify' in c.times) return `card and ${n} ${plural(n, 'copy', 'copies')} in ${dur(c.times.verify)}`;
      if (c.phase === 'verify') {
        // A drive that failed is read back no more: it is not counted.
        const live = c.dests.filter(d => d.dead === null).length;
        return `${Object.values(c.checked).filter(v => v === true).length} of ${live + 1} done`;
      }
      return 'read back from disk';
    case 'clips':
      if ('clips' in c.times) {
        if (!c.clips) return 'no video clips';
        return `${c.clips} ${plural(c.clips, 'clip', 'clips')} in ${dur(c.times.clips)}`;
      }
      if (c.phase === 'clips' && c.snap && num(c.snap.items) !== 0) return `clip ${esc(c.snap.item)} of ${esc(c.snap.items)}`;
      return 'length, frame rate, codec';
    default:
      return 'ASC MHL and reports';
  }
}

function rail(c) {
  const found = STEPS.findIndex(([step]) => step === c.phase);
  const at = c.state === 'queued' ? -1 : Math.max(0, found);
  return '<ol class="rail">' + STEPS.map(([step, label], i) => {
    const cls = at < 0 || i > at ? 'next' : i < at ? 'done' : 'now';
    return `<li class="${cls}"><span class="dot">${cls === 'done' ? icon('check') : i + 1}</span>` +
      `<b>${label}</b><em>${stepDetail(c, step)}</em></li>`;
  }).join('') + '</ol>';
}

// The first seconds of a phase give no fair rate (caches fill, the drives
// spin up): the time left shows once the phase has run a while.
const ETA_AFTER_SECS = 3;
const settled = c => c.phaseAt !== null && clockSecs() - c.phaseAt >= ETA_AFTER_SECS;

function statsHtml(c) {
  if (c.state !== 'running' || !c.snap) return '';
  const s = c.snap;
  let out = '';
  if (c.phase === 'copy' && num(s.items) !== 0) out += `<span>file ${esc(s.item)} of ${esc(s.items)}</span>`;
  // The clip check counts clips, not bytes.
  if (c.phase === 'clips') out += `<span>clip ${esc(s.item)} of ${esc(s.items)}</span>`;
  else out += `<span>${human(s.done)} of ${human(s.total)}</span><span>${human(s.rate)}/s</span>`;
  out += `<span>${num(s.rate) > 0 && settled(c) ? dur(s.eta) + ' left' : ''}</span>`;
  out += `<span class="file">${esc(s.file)}</span>`;
  return out;
}

function destRow(kind, iconName, name, status) {
  const cls = kind ? ` class="${kind}"` : '';
  const ic = kind === 'dead' ? 'warning-fill' : kind === 'ok' ? 'check' : iconName;
  return `<div${cls}>${icon(ic)}<b>${nameHtml(name, 'dest-name')}</b><span>${iso(status)}</span></div>`;
}

// What became of a destination that neither failed nor verified once the
// run is over: never "writing" on a tile that has stopped.
const ENDED_AT = {
  copy: 'stopped while writing. not verified',
  verify: 'stopped while reading back. not verified',
  clips: 'stopped while opening clips. not verified',
  report: 'stopped while writing checksums',
};
function destRows(c) {
  const ended = c.state !== 'running' && c.state !== 'queued';
  // A stopped run verified nothing, whatever an earlier attempt did.
  const ok = ended && c.state !== 'stopped' ? verifiedDests(c) : new Set();
  // A copy whose later check failed no longer counts, and its row says so.
  const failedLater = c.word ? destsOf(c, c.word.failed.map(f => f.copy)) : new Set();
  let out = '';
  if (c.phase === 'verify' || c.phase === 'clips' || c.finished || c.state === 'running') {
    // A card with a problem of its own during the offload (it changed, a
    // file went missing) does not read as matching, whatever its read-back.
    const v = c.finished && c.problems.some(p => p.startsWith('card:')) ? 'trouble' : c.checked.card;
    out += destRow(v === true ? 'ok' : v === false || v === 'trouble' ? 'dead' : '', 'card-details', 'card',
      v === true ? 'matches' : v === false ? 'read problem' : v === 'trouble' ? 'problem during the offload (below)'
        : v === 'stopped' ? 'check stopped. not verified' : ended ? 'not read back'
          : c.phase === 'verify' || c.phase === 'clips' ? 'reading back' : 'read back after the copy');
  }
  c.dests.forEach((d, i) => {
    const v = c.checked['copy' + i];
    let kind = '', status;
    if (d.dead !== null) {
      kind = 'dead';
      status = d.dead;
    } else if (ended && failedLater.has(i)) {
      kind = 'dead';
      status = 'failed its check later';
    } else if (v === true && (!ended || ok.has(i))) {
      kind = 'ok';
      status = 'every file matches';
    } else if (v === true) {
      status = c.state === 'stopped' ? 'read back, but the offload stopped. not verified' : 'read back, not verified';
    } else if (v === 'stopped') {
      status = 'check stopped. not verified';
    } else if (v === false) {
      // A copy that read back wrong without its drive failing is still a
      // failed copy, never one still at work.
      kind = 'dead';
      status = 'does not match the card';
    } else if (ended) {
      status = c.state === 'stopped' ? (has(ENDED_AT, c.phase) ? ENDED_AT[c.phase] : 'not started') : 'not verified';
    } else {
      const doing = { verify: 'reading back', report: 'writing checksums', copy: 'writing' };
      status = has(doing, c.phase) ? doing[c.phase] : 'waiting';
    }
    out += destRow(kind, 'hard-drive', d.name, status);
  });
  return `<div class="dests">${out}</div>`;
}

function runBody(c) {
  const queued = c.state === 'queued';
  const s = c.snap || { done: 0, total: 1, rate: 0, eta: 0, file: '' };
  const p = pctOf(s);
  const bar = !queued && (c.phase === 'copy' || c.phase === 'verify' || c.phase === 'clips');
  const word = queued ? 'waiting' : (has(STATE_WORDS, c.phase) ? STATE_WORDS[c.phase] : 'starting');
  let line;
  if (queued) line = placeInLine(c);
  else if (c.phase === 'verify') line = 'the card and every copy are read back off the disks and compared, file by file';
  else if (c.phase === 'copy') line = 'one read of the card, written to every drive at once and hashed on the way';
  else if (c.phase === 'clips') line = 'every video clip on the card is opened for its length, picture size, frame rate and codec';
  else if (c.phase === 'report') line = 'ASC MHL, report, file list and record go into every copy';
  else line = 'listing every file and checking the drives have room';
  const key = esc(c.key);
  return rail(c) +
    `<div class="now-row"><span class="state">${word}</span><span class="big-num" id="pct-${key}">${bar ? pctText(p) : ''}</span></div>` +
    `<div class="dim sub">${line}</div>` +
    (queued && c.drivesNote ? note('warn', 'warning-fill', c.drivesNote) : '') +
    // A running tile keeps its height from phase to phase: the bar and the
    // figures keep their room while there is none to show. Each phase has
    // a bar of its own, so it never slides back from the last one's end.
    (bar ? `<div class="bar${c.phase === 'copy' ? '' : ' verify'}" data-key="bar-${esc(c.phase)}"><i id="bar-${key}" style="width:${p}%"></i></div>` +
      `<div class="stats" id="stats-${key}">${statsHtml(c)}</div>`
      : queued ? '' : '<div class="bar off" data-key="bar-none"><i></i></div><div class="stats"></div>') +
    destRows(c) +
    `<div class="card-foot">${queued
      ? '<button type="button" class="btn ghost" data-act="unqueue" data-key="act-unqueue">take out of the queue</button>'
      : `<button type="button" class="btn ghost" data-act="stop" data-key="act-stop">${icon('stop-fill')}stop</button>`}</div>`;
}

// The destinations whose copy the engine verified: those under which one of
// the "done" event's verified paths lies (the deepest mount wins, so a drive
// mounted inside another is not taken for it). Nothing else counts.
function verifiedDests(c) {
  return destsOf(c, Array.isArray(c.verified) ? c.verified : []);
}

// The destinations under which one of these copy paths lies, the deepest
// mount winning.
function destsOf(c, paths) {
  const hit = new Set();
  for (const p of paths.filter(x => typeof x === 'string')) {
    let best = -1;
    c.dests.forEach((d, i) => {
      const m = String(d.mount || '').replace(/\/+$/, '');
      if ((p === m || p.startsWith(m + '/')) && (best < 0 || m.length > c.dests[best].mount.length)) best = i;
    });
    if (best >= 0) hit.add(best);
  }
  return hit;
}

const cardTrouble = c => c.checked.card === false || c.problems.some(p => p.startsWith('card:'));

// Why a card must not be formatted. Destinations are told apart by their
// place in the job, never by name: two drives may share one. A copy counts
// as verified only when the engine said so.
function failWhy(c, advise) {
  if (c.checked.card === false) {
    return "the card itself gave a read problem while being checked. it's not offloaded. try another reader before anything else.";
  }
  const ok = verifiedDests(c);
  const failed = [], good = [];
  c.dests.forEach((d, i) => {
    if (d.dead !== null || c.checked['copy' + i] === false) failed.push(iso(d.name));
    else if (ok.has(i)) good.push(iso(d.name));
  });
  let text;
  if (failed.length) text = failed.join(' and ') + ' failed. ';
  else if (cardTrouble(c)) text = 'the card gave a problem during the offload (below). ';
  else text = 'the offload failed. ';
  if (good.length === 1) text += `the copy on ${good[0]} verified. `;
  else if (good.length > 1) text += `copies on ${good.join(' and ')} verified. `;
  else text += 'no copy verified. ';
  if (!advise) return text.trim();
  if (!failed.length && cardTrouble(c)) return text + "it's not offloaded. offload it again before formatting.";
  return text + `offload it to ${good.length ? 'another' : 'a working'} drive before formatting.`;
}

// The engine's problem texts begin "card: " or "copy {n} ({name}): ". Drive
// names hold parentheses themselves ("SSD1 (/media/SSD1)"), so the labels
// are built from the job's own destinations; a name without parentheses is
// recognised by its form as well.
function problemLines(c) {
  // The engine's warnings (a target re-read through the system's cache) are
  // logged with the same labels; they show as warnings, not as problems.
  const warned = new Set((c.done && Array.isArray(c.done.warnings) ? c.done.warnings : []).map(w => String(w).trim()));
  const labels = ['card:', ...c.dests.map((d, i) => `copy ${i + 1} (${d.name}):`)];
  const plain = /^(card|copy \d+ \([^)]*\)):/;
  const seen = new Set();
  const out = [];
  // Each log event is one line: a line feed inside it (a file name may hold
  // one) never starts a line of its own.
  for (const raw of c.log) {
    const line = raw.trim();
    if (!labels.some(l => line.startsWith(l)) && !plain.test(line)) continue;
    if (seen.has(line) || warned.has(line) || line.includes(": re-read through the system's cache")) continue;
    seen.add(line);
    out.push(line);
  }
  return out;
}

// The heading of a finished tile, by its state: its icon and its words.
const VERDICTS = {
  safe: ['check', 'safe to format'],
  notyet: ['warning-fill', "don't format yet"],
  stopped: ['warning-fill', 'stopped'],
  bad: ['warning-fill', "don't format"],
};

function doneBody(c) {
  const [vIcon, vText] = VERDICTS[c.state] || VERDICTS.bad;
  const verified = Array.isArray(c.verified) ? c.verified : [];
  const n = verified.length;
  // The heading and its reason follow the shell's count of the card's
  // copies; what this run did is said beside it.
  const w = c.word || { copies: n, safe: c.state === 'safe', failed: [] };
  const passed = !!c.done && c.done.result === 'PASS';
  let why;
  if (c.state === 'stopped') why = c.message ? esc(plainWords(c.message)) : 'the offload stopped.';
  else if (c.state === 'safe' && passed && w.copies === n) {
    why = `${iso(c.roll)} is on ${n} ${plural(n, 'drive', 'drives')}, every file checked against the card.`;
  } else if (c.state === 'safe') {
    const run = passed ? `${iso(c.roll)} verified on ${n} ${plural(n, 'drive', 'drives')}.` : failWhy(c, false);
    why = `${run} ${w.copies > n ? 'with its earlier copies this card now has' : 'this card now has'} ${w.copies} verified ` +
      `${plural(w.copies, 'copy', 'copies')} on separate drives: safe to format.`;
  } else if (c.state === 'notyet') {
    why = `${iso(c.roll)} verified, but only ${w.copies} ${plural(w.copies, 'copy', 'copies')}. offload it to another drive before formatting.`;
  } else why = failWhy(c, true);
  if (c.gone) why += ' <span class="dim">(card removed)</span>';

  let out = `<div class="verdict">${icon(vIcon)}${vText}</div><div class="why">${why}</div>` + failedNotes(w.failed);
  const d = c.done;
  if (d) {
    const nd = c.dests.length;
    const copySecs = num(d.copy_secs);
    const camera = c.scanned && typeof c.scanned.camera === 'string' && c.scanned.camera !== 'Unknown' ? c.scanned.camera : '';
    const li = (ic, text) => `<li>${icon(ic)}<span>${text}</span></li>`;
    out += '<ol class="log">' +
      li('check', `read ${esc(d.files)} ${plural(num(d.files), 'file', 'files')}, ${human(d.bytes)}${camera ? ', ' + esc(camera) : ''}`) +
      li(c.dests.some(x => x.dead !== null) ? 'warning-fill' : 'check', `copied to ${nd} ${plural(nd, 'drive', 'drives')} at once in ${dur(copySecs)} (${human(num(d.bytes) / Math.max(copySecs, 0.001))}/s)`) +
      li(passed ? 'check' : 'warning-fill', `read the card and every copy back from disk, compared every file (${esc(d.hash)}) in ${dur(d.verify_secs)}`) +
      (has(c.times, 'clips') ? li('check', c.clips
        ? `opened ${c.clips} ${plural(c.clips, 'clip', 'clips')} for length, frame rate and codec in ${dur(c.times.clips)}`
        : 'no video clips to open') : '') +
      (n > 0
        ? li('check', `wrote an ASC MHL, report and file list into ${n === 1 ? 'the copy' : 'each copy'}`)
        : li('warning-fill', 'no copy verified, so no checksums were written')) +
      '</ol>';
  }
  if (c.dests.length) out += destRows(c);
  const warnings = d && Array.isArray(d.warnings) ? d.warnings.slice(0, 6) : [];
  if (warnings.length) {
    out += '<div class="warns">' + warnings.map(w => `<div>${icon('warning-circle-fill')}<span>${esc(w)}</span></div>`).join('') + '</div>';
  }
  if ((c.state !== 'safe' || !passed) && c.problems.length) {
    out += '<ul class="problems">' + c.problems.slice(0, 50).map(p => `<li>${esc(p)}</li>`).join('') + '</ul>';
  }
  let foot = '';
  const btn = (act, cls, inner) => `<button type="button" class="btn${cls}" data-act="${act}" data-key="act-${act}">${inner}</button>`;
  if (can(c, 'eject')) foot += btn('eject', '', 'eject card');
  if (c.report) foot += btn('report', ' ghost', `${icon('file')}report`);
  if (n > 0) foot += btn('reveal', ' ghost', `${icon('folder')}show copy`);
  if (can(c, 'again')) {
    foot += btn('again', ' ghost', `${icon('arrows-clockwise')}try again`);
  }
  return out + `<div class="card-foot">${foot}</div>`;
}

function onCardProgress(c, snap) {
  if (c.state !== 'running' || !isObj(snap)) return;
  c.snap = snap;
  if (c.phase === 'clips') c.clips = num(snap.items);
  const p = pctOf(snap);
  const pct = document.getElementById('pct-' + c.key);
  if (pct) pct.textContent = pctText(p);
  const bar = document.getElementById('bar-' + c.key);
  if (bar) bar.style.width = p + '%';
  const stats = document.getElementById('stats-' + c.key);
  if (stats) stats.innerHTML = statsHtml(c);
  const tile = tileOf(c);
  const now = tile && $('ol.rail li.now em', tile);
  if (now) now.innerHTML = stepDetail(c, STEPS.some(([s]) => s === c.phase) ? c.phase : 'scan');
}

// Events count only while the card runs: a verdict, once shown, is final,
// and nothing a job sends after its end changes the tile.
function onCardEvent(c, ev) {
  if (c.state !== 'running') return;
  switch (ev.type) {
    case 'phase': {
      const now = clockSecs();
      if (c.phase && c.phaseAt !== null) c.times[c.phase] = now - c.phaseAt;
      c.phase = typeof ev.phase === 'string' ? ev.phase : null;
      c.phaseAt = now;
      c.snap = null;
      renderCard(c);
      break;
    }
    case 'scanned':
      c.scanned = ev;
      renderCard(c);
      break;
    case 'checked':
      // A read-back the stop cut short found nothing wrong: not a failure,
      // and not verified either.
      c.checked[ev.index === null || ev.index === undefined ? 'card' : 'copy' + ev.index] =
        ev.ok === true ? true : ev.stopped === true ? 'stopped' : false;
      renderCard(c);
      break;
    case 'dest_failed':
      if (Number.isInteger(ev.index) && ev.index >= 0 && ev.index < c.dests.length) {
        c.dests[ev.index].dead = typeof ev.why === 'string' ? ev.why : String(ev.why);
      }
      renderCard(c);
      break;
    case 'done':
    case 'stopped':
      move(c, ev.type, ev);
      // The run ended before the stop took: the verdict says what holds.
      if (ev.type === 'done') untoast(STOPPING);
      chime(c.state === 'safe');
      renderCard(c);
      unseen = c.key;
      paintUnseen();
      // An open history shows the offload that just ended.
      if ($('#v-history').classList.contains('on')) renderHistory();
      break;
  }
}

// One audio context for the page, made on the first chime.
let actx = null;
function chime(good) {
  try {
    if (!actx) actx = new (window.AudioContext || window.webkitAudioContext)();
    if (actx.state === 'suspended' && actx.resume) actx.resume().catch(() => {});
    const t0 = actx.currentTime;
    const tones = good ? [[660, 0], [990, 0.16]] : [[220, 0], [220, 0.28], [220, 0.56]];
    const peak = good ? 0.25 : 0.08;
    const fall = good ? 0.5 : 0.22;
    for (const [freq, at] of tones) {
      const t = t0 + at;
      const osc = actx.createOscillator();
      const gain = actx.createGain();
      osc.type = good ? 'sine' : 'square';
      osc.frequency.setValueAtTime(freq, t);
      gain.gain.setValueAtTime(0.0001, t);
      gain.gain.exponentialRampToValueAtTime(peak, t + 0.02);
      gain.gain.exponentialRampToValueAtTime(0.0001, t + fall);
      osc.connect(gain);
      gain.connect(actx.destination);
      osc.start(t);
      osc.stop(t + 0.6);
    }
  } catch (e) {
    // no audio output: no sound, no message
  }
}

// Job events go to the check or seal panel with their id first, else to
// the card whose current attempt has it; others are dropped.
function routeJob(payload, toPanel, toCard) {
  if (!isObj(payload) || typeof payload.job !== 'string') return;
  const panel = checks.get(payload.job);
  if (panel) { toPanel(panel); return; }
  const c = byJob(payload.job);
  if (c) toCard(c);
}

listen('qor-progress', e => {
  const p = e && e.payload;
  routeJob(p, panel => onCheckProgress(panel, p.snap), c => onCardProgress(c, p.snap));
});
listen('qor-log', e => {
  const p = e && e.payload;
  // Log lines of checks and seals are not shown anywhere.
  routeJob(p, () => {}, c => { if (c.state === 'running') c.log.push(typeof p.text === 'string' ? p.text : ''); });
});
listen('qor-event', e => {
  const p = e && e.payload;
  if (!p || !isObj(p.event)) return;
  routeJob(p, panel => onCheckEvent(panel, p.event), c => onCardEvent(c, p.event));
});

/* ======================================================================
   Check and seal
   ====================================================================== */

let checkN = 0;

function checkPanel(kind, path) {
  checkN += 1;
  const p = { job: `${kind}-${checkN}`, kind, path, snap: null, cur: null, done: null, stopping: false, seen: false };
  checks.set(p.job, p);
  const el = document.createElement('div');
  el.id = 'ck-' + p.job;
  el.addEventListener('click', e => {
    if (p.done) p.seen = true;
    if (e.target.closest('[data-stop]')) stopPanelJob(p);
  });
  // Newest on top, but never above a failure the operator has not clicked
  // yet: a new panel would push it out of view.
  const unseen = $$('#checkOut > div').filter(d => {
    const q = checks.get(d.id.slice(3));
    return q && q.done && !q.seen && endKind(q.done) === 'bad';
  }).at(-1);
  if (unseen) unseen.after(el);
  else $('#checkOut').prepend(el);
  paintCheck(p);
  return p;
}

// A running check or seal is the one job that runs: the shell's cancel of
// its id stops it. The panel stays running until the job reports its end.
function stopPanelJob(p) {
  if (p.done || p.stopping) return;
  p.stopping = true;
  invoke('cancel', { job: p.job }).catch(() => {});
  paintCheck(p);
}

function startPanelJob(kind, path) {
  if (current) {
    toast('wait for the offload to finish', true);
    return;
  }
  const p = checkPanel(kind, path);
  invoke(kind, { job: p.job, path }).catch(e => {
    if (p.done) return;
    p.done = { ok: false, message: String(e), results: null };
    paintCheck(p);
  });
}
const doCheck = path => startPanelJob('check', path);
const doSeal = path => startPanelJob('seal', path);

function paintCheck(p) {
  const el = document.getElementById('ck-' + p.job);
  if (!el) return;
  if (!p.done) {
    const s = p.snap;
    const pc = s ? pctOf(s) : 0;
    // Updated in place, so the stop button keeps the pointer and the focus
    // through the progress (once pressed it says so, and stays focusable);
    // floated first, it stays put as the lines below it change.
    morphTo(el, `<div class="result run">` +
      `<button type="button" class="btn ghost stop" data-stop="${esc(p.job)}"${p.stopping ? ' aria-disabled="true"' : ''}>` +
      `${icon('stop-fill')}${p.stopping ? 'stopping' : 'stop'}</button>` +
      `<h4>${p.kind === 'check' ? 'checking' : 'sealing'}${s ? ' ' + pc.toFixed(0) + '%' : ''}</h4>` +
      `<div class="path">${esc(p.cur || p.path)}</div>` +
      `<div class="bar verify"><i style="width:${pc}%"></i></div>` +
      (s ? `<div class="stats"><span>${human(s.done)} of ${human(s.total)}</span><span>${human(s.rate)}/s</span><span>${dur(s.eta)} left</span></div>` : '') +
      '</div>');
    return;
  }
  const d = p.done;
  const results = Array.isArray(d.results) ? d.results : [];
  const kind = endKind(d);
  el.innerHTML = `<div class="result ${kind}"><h4>${icon(d.ok ? 'check' : 'warning-fill')}<span>${esc(plainWords(d.message))}</span></h4>` +
    `<div class="path">${esc(p.path)}</div>` +
    (d.notRecorded ? `<div class="note warn">${icon('warning-fill')}<span>${esc(d.notRecorded)}</span></div>` : '') +
    results.map(r => {
      const ok = isObj(r) && r.ok === true;
      const rr = isObj(r) ? r : {};
      const more = ok
        ? ` <span class="dim">${esc(num(rr.files))} ${plural(num(rr.files), 'file', 'files')}, ${human(rr.bytes)}</span>`
        : '<ul class="problems">' + (Array.isArray(rr.problems) ? rr.problems : []).slice(0, 20).map(t => `<li>${esc(t)}</li>`).join('') + '</ul>';
      return `<div style="margin-top:10px"><b>${ok ? 'ok' : 'FAILED'}</b> <span class="path">${esc(rr.roll)}</span>${more}</div>`;
    }).join('') +
    '</div>';
}

// Passed, found nothing to check, or failed.
function endKind(d) {
  const results = Array.isArray(d.results) ? d.results : [];
  return d.ok ? 'ok' : results.length === 0 && d.found === false ? 'none' : 'bad';
}

function onCheckProgress(p, snap) {
  if (p.done || !isObj(snap)) return;
  p.snap = snap;
  paintCheck(p);
}

function onCheckEvent(p, ev) {
  if (p.done) return;
  switch (ev.type) {
    case 'check_roll':
      p.cur = ev.roll;
      p.snap = null;
      paintCheck(p);
      break;
    case 'check_done': {
      // Passed only when at least one roll was checked and every one is
      // clean: a check stopped before its first folder has passed nothing.
      const results = Array.isArray(ev.results) ? ev.results : [];
      const ok = results.length > 0 && results.every(r => isObj(r) && r.ok === true);
      p.done = { ok, message: ev.message, results, found: results.length > 0,
        notRecorded: typeof ev.not_recorded === 'string' ? ev.not_recorded : '' };
      chime(ok);
      paintCheck(p);
      // A check changes which copies count: every card is judged again.
      judgeAll();
      break;
    }
    case 'seal_done':
      p.done = { ok: ev.ok === true, message: ev.message, results: null };
      paintCheck(p);
      break;
  }
}

// Updated in place, so a chip with the focus keeps it through the polls of
// a running copy.
function renderCheckDrives() {
  const keys = volKeys(vols);
  morphTo($('#checkDrives'), vols.map((v, i) =>
    `<button type="button" class="btn ghost chk" data-key="chk-${esc(keys[i])}" data-check="${esc(v.mount)}" title="${esc(v.name)}">` +
    `${icon('hard-drive')}<span>${iso(v.name)}</span></button>`).join(''));
}

async function pick(title, then) {
  let path;
  try {
    path = await window.__QOR__.pickFolder(title);
  } catch (e) {
    return;
  }
  if (typeof path === 'string' && path) then(path);
}

/* ======================================================================
   Folders dropped on the window
   ====================================================================== */

function folderName(path) {
  const trimmed = path.replace(/[\\/]+$/, '');
  const parts = trimmed.split(/[\\/]/);
  return parts[parts.length - 1] || path;
}

window.__QOR__.onDragDrop(e => {
  const p = (e && e.payload) || {};
  const view = $('.view.on');
  const shown = view ? view.id : '';
  if (p.type === 'enter' || p.type === 'over') {
    if (shown === 'v-offload') $('#veil').classList.add('on');
    else if (shown === 'v-check') $('#checkDrop').classList.add('hot');
    return;
  }
  $('#veil').classList.remove('on');
  $('#checkDrop').classList.remove('hot');
  if (p.type !== 'drop' || !Array.isArray(p.paths)) return;
  for (const path of p.paths) {
    if (typeof path !== 'string' || !path) continue;
    if (shown === 'v-check') {
      doCheck(path);
    } else if (shown === 'v-offload') {
      const key = 'f:' + path;
      if (!cards.has(key)) addCard({ key, mount: path, name: folderName(path), folder: true });
    }
  }
});

/* ======================================================================
   History and day report
   ====================================================================== */

function historyCopies(entry) {
  if (Array.isArray(entry.verified)) return entry.verified;
  if (entry.result === 'PASS' && Array.isArray(entry.dests)) return entry.dests;
  return [];
}

function historyCamera(camera) {
  const text = typeof camera === 'string' ? camera : '';
  const cut = text.indexOf(' (');
  return cut >= 0 && text.endsWith(')') ? text.slice(0, cut) : text;
}

// A ledger field shown as text: a text or a number, anything else blank.
const field = v => (typeof v === 'string' ? v : typeof v === 'number' && Number.isFinite(v) ? String(v) : '');

// One entry that is not what the page expects blanks that row alone.
function historyRow(entry) {
  try {
    return historyRowOf(entry);
  } catch (e) {
    return '<tr><td></td><td></td><td></td><td></td><td></td><td class="r"></td></tr>';
  }
}

// Each row says what the shell says of its roll now: how many of its
// copies still count, which failed a later check, and whether it is safe.
function historyRowOf(entry) {
  const e = isObj(entry) ? entry : {};
  const copies = historyCopies(e);
  const n = has(e, 'copies_now') ? countOf(e.copies_now) : copies.length;
  const failed = new Set((Array.isArray(e.failed_checks) ? e.failed_checks : [])
    .map(f => (isObj(f) ? field(f.copy) : field(f))).filter(Boolean));
  let chip;
  if (e.result !== 'PASS') chip = '<span class="res fail">FAIL</span>';
  else if (e.safe_now === true) chip = '<span class="res safe">safe</span>';
  else chip = `<span class="res pass">${n} ${plural(n, 'copy', 'copies')}</span>`;
  const copy = p => `<div class="sub">${iso(field(p))}${failed.has(field(p)) ? ' <b class="failed">failed its check</b>' : ''}</div>`;
  return '<tr>' +
    `<td>${esc(field(e.end_local).slice(0, 16))}</td>` +
    `<td class="roll-cell">${iso(field(e.roll))}<div class="sub">${iso(field(e.project))}</div></td>` +
    `<td>${iso(historyCamera(e.camera))}</td>` +
    `<td>${human(num(e.bytes))}<div class="sub">${esc(num(e.files))} ${plural(num(e.files), 'file', 'files')}</div></td>` +
    `<td>${copies.length ? copies.map(copy).join('') : '<div class="sub">none verified</div>'}</td>` +
    `<td class="r">${chip}</td></tr>`;
}

// The table is built once and grows: the ledger only ever adds entries at
// its newest end, so a later opening adds the rows above the ones shown.
// Anything else (an entry changed or gone: a copy that failed a check
// since) builds it again.
let histAsked = 0;
let histShown = null; // { keys }

// Rows go in chunks of tables that share the head's column widths: the
// browser lays out only the chunks in view, and a new row lays out one chunk.
const HIST_CHUNK = 200;
// The rows of the first screen (of the tallest window) go in at once, the
// rest below them a chunk a frame, so the first screen paints at once and
// the page answers clicks and keys while the rest goes in.
const HIST_FIRST = 80;
const HIST_HEAD = '<table class="hist-top"><thead><tr><th>finished</th><th>roll</th><th>camera</th><th>size</th>' +
  '<th>copies</th><th class="r">result</th></tr></thead></table>';
function histChunks(entries) {
  let out = '';
  for (let i = 0; i < entries.length; i += HIST_CHUNK) {
    out += '<div class="hist-chunk"><table><tbody>' + entries.slice(i, i + HIST_CHUNK).map(historyRow).join('') +
      '</tbody></table></div>';
  }
  return out;
}

// The next frame: the page paints and takes input between two of them.
const nextFrame = () => new Promise(resolve => requestAnimationFrame(() => resolve()));

const histKey = e => {
  try {
    return JSON.stringify(e);
  } catch (err) {
    return '';
  }
};

async function renderHistory() {
  const ask = ++histAsked;
  let list;
  try {
    list = await invoke('history');
  } catch (e) {
    return; // the view keeps what it showed
  }
  if (ask !== histAsked || !Array.isArray(list)) return;
  if (!list.length) {
    histShown = null;
    $('#hist').innerHTML = '<div class="empty"><h3>nothing yet</h3><p>every card offloaded on this computer shows up here.</p></div>';
    return;
  }
  const was = histShown;
  const head = $('#hist .hist-top');
  if (head && was) {
    const keys = list.map(histKey);
    const added = keys.length - was.keys.length;
    if (added >= 0 && keys.slice(added).every((k, i) => k === was.keys[i])) {
      if (added > 0) head.insertAdjacentHTML('afterend', histChunks(list.slice(0, added)));
      histShown = { keys };
      return;
    }
  }
  // Built afresh: counted as shown only once every row is in, so an opening
  // overtaken by a newer one is built again by that one.
  histShown = null;
  const hist = $('#hist');
  hist.innerHTML = HIST_HEAD + histChunks(list.slice(0, HIST_FIRST));
  const keys = list.slice(0, HIST_FIRST).map(histKey);
  for (let i = HIST_FIRST; i < list.length; i += HIST_CHUNK) {
    await nextFrame();
    if (ask !== histAsked) return;
    const part = list.slice(i, i + HIST_CHUNK);
    hist.insertAdjacentHTML('beforeend', histChunks(part));
    for (const e of part) keys.push(histKey(e));
  }
  histShown = { keys };
}

async function dayReport() {
  const d = $('#dayPick').value || D.today;
  let path;
  try {
    path = await invoke('day_report', { day: d });
  } catch (e) {
    toast(String(e), true);
    return;
  }
  $('#dayNote').textContent = `saved ${path} and a .csv next to it`;
}

document.addEventListener('change', e => {
  if (e.target && e.target.id === 'dayPick') $('#dayNote').textContent = '';
});

/* ======================================================================
   Quit sheet, update notice, clicks of the check and history views
   ====================================================================== */

// Asked by the window when it is closed while a job runs. Only "keep going"
// closes the sheet; Escape and clicks beside it leave it open.
listen('qor-confirm-quit', () => showQuit());

// The maker's site root, put in when the page is built into the program.
const SITE = '@VQ_SITE@';

// "2.1.10" -> [2, 1, 10]; a part without leading digits counts 0.
function versionParts(v) {
  return String(v).split('.').map(part => {
    const m = /^\d+/.exec(part);
    return m ? parseInt(m[0], 10) : 0;
  });
}

function newerVersion(latest, installed) {
  const a = versionParts(latest), b = versionParts(installed);
  for (let i = 0; i < 3; i++) {
    const x = a[i] || 0, y = b[i] || 0;
    if (x !== y) return x > y;
  }
  return false;
}

// At most `limit` bytes of a reply: a version text is a few characters, and
// whatever answers at that address is not read whole.
async function capped(res, limit) {
  if (!res.body || !res.body.getReader) return (await res.text()).slice(0, limit);
  const reader = res.body.getReader();
  const parts = [];
  let size = 0;
  while (size <= limit) {
    const { done, value } = await reader.read();
    if (done) break;
    parts.push(value);
    size += value.length;
  }
  reader.cancel().catch(() => {});
  if (size > limit) return '';
  const all = new Uint8Array(size);
  let at = 0;
  for (const p of parts) { all.set(p, at); at += p.length; }
  return new TextDecoder().decode(all);
}

// The update check once started: nothing in the page waits for it, but its
// end is a moment others can wait for instead of guessing a delay.
let updateCheck = null;

async function checkUpdate() {
  try {
    const res = await fetch(SITE + '/qor/version.txt', { cache: 'no-store' });
    if (!res.ok) return;
    const latest = (await capped(res, 64)).trim();
    if (!/^\d+\.\d+\.\d+$/.test(latest) || !newerVersion(latest, D.version)) return;
    const b = $('#update');
    b.textContent = `update to ${latest}`;
    b.hidden = false;
  } catch (e) {
    // offline or blocked: nothing to say
  }
}

/* ======================================================================
   Test script
   ====================================================================== */

const UNTIL_MS = 600000;

// Runs the line-based script the shell hands over, one line after another.
async function runUiTest() {
  let script;
  try {
    script = await invoke('ui_test');
  } catch (e) {
    return;
  }
  if (typeof script !== 'string') return;
  try {
    for (const raw of script.split('\n')) {
      const line = raw.trim();
      if (!line || line.startsWith('#')) continue;
      const words = line.split(' ');
      const rest = words.slice(1).join(' ');
      switch (words[0]) {
        case 'wait':
          await sleep(Number(words[1]) || 0);
          break;
        case 'until': {
          const began = Date.now();
          while (!document.querySelector(rest)) {
            if (Date.now() - began >= UNTIL_MS) {
              console.warn(`ui test: gave up after ${UNTIL_MS} ms waiting for ${rest}`);
              break;
            }
            await sleep(200);
          }
          break;
        }
        case 'click': {
          const el = document.querySelector(rest);
          if (el) el.click();
          break;
        }
        case 'tab':
          tab(words[1]);
          break;
        case 'type': {
          const el = document.querySelector(words[1]);
          if (!el) break;
          el.focus();
          el.value = words.slice(2).join(' ');
          el.dispatchEvent(new Event('input', { bubbles: true }));
          break;
        }
        case 'key':
          (document.activeElement || document.body).dispatchEvent(new KeyboardEvent('keydown', { key: words[1], bubbles: true }));
          break;
      }
    }
  } catch (e) {
    console.warn(`ui test: stopped at a line that failed: ${e}`);
  }
}

boot();
