// A card's life and the queue of offloads: the states a card goes through
// (LIFE, can, move), the one lane a card holds while it runs, the hand-over
// to the next queued card, and where a waiting card stands.

// How often the page asks whether the job before has let go of the busy flag.
const HANDOVER_MS = 250;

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
