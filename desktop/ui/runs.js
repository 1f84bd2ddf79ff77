// The running and finished bodies of a card tile, and the offload's job
// events as they reach the tile, and the chime at its end.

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

// Percentage of a snapshot: a total of 0 counts as 1, never past 100.
function pctOf(s) {
  return Math.max(0, Math.min(100, 100 * num(s.done) / Math.max(1, num(s.total))));
}
const pctText = p => (p < 10 ? p.toFixed(1) : p.toFixed(0)) + '%';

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
