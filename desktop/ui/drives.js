// The volumes the shell lists, sorted into cards and drives and polled, and
// the drives view: each drive's row, its warnings, and the copies a card
// gets from the drives ticked.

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
  fitCuts($('#drives'));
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
