// The history view of every offload on this computer, and the day report.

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
