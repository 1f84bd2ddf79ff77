// The cards view: a tile for each card, its roll, the preflight that asks
// the shell whether it may go, the advice for a refusal, and the ready body.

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
      <button type="button" class="btn primary big go may-cut" data-act="go" data-key="act-go"${canGo(c) ? '' : ' disabled'}><span>${esc(goLabel(c))}</span></button>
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
    fitCuts($('#cards'));
    $('#cardsEmpty').hidden = cards.size > 0;
    $('#cardHint').hidden = cards.size === 0;
  });
}

function renderCard(c) {
  const tile = tileOf(c);
  if (!tile) { renderCards(); return; }
  const t = document.createElement('template');
  t.innerHTML = cardHtml(c);
  keepUnderPointer(() => {
    morphNode(tile, t.content.firstElementChild);
    fitCuts(tile);
  });
}
