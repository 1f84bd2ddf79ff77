// Every listener of the page, by table: the clicks, keys, typing, focus,
// pointer, scroll and layout changes the page answers, and what each does.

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
  ['#checkOut > div', (el, e) => panelClicked(el, e)],
];

function clicked(e) {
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
}

// The press that began a double click: a later press of it that lands on
// something else (a field that slid under it) takes no focus there.
let pressedOn = null;
function pressed(e) {
  if (e.detail > 1 && pressedOn && pressedOn !== e.target && !(pressedOn.isConnected && pressedOn.contains(e.target))) {
    e.preventDefault();
    return;
  }
  pressedOn = e.target;
}

// A roll typed: its card is asked about again for the new name.
function rollTyped(el) {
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
}

// Leaving the roll gives back the room its notes kept while it was typed.
function rollLeft(el) {
  const c = cardOf(el);
  if (!c || !c.notesRoom) return;
  c.notesRoom = 0;
  renderCard(c);
}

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
function focusCame(e) {
  focusShown = e.target && e.target.matches && e.target.matches(':focus-visible') ? e.target : null;
}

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

function keyed(e) {
  const rule = KEYS.find(([when]) => when(e));
  if (rule) rule[1](e);
}

// Typing, leaving a field and changing a control: the first rule whose
// selector the target itself matches answers.
const INPUTS = [
  ['.rollin', el => rollTyped(el)],
];
const FOCUS_OUT = [
  ['.rollin', el => rollLeft(el)],
];
const CHANGES = [
  // Another day picked: the note on the last report saved goes.
  ['#dayPick', () => { $('#dayNote').textContent = ''; }],
];
function answer(rules, e) {
  const t = e.target;
  if (!t || !t.matches) return;
  const rule = rules.find(([sel]) => t.matches(sel));
  if (rule) rule[1](t, e);
}

// Every listener of the page: [target, event, handler, options]. Nothing
// else in the page listens to the document, the window or an element.
const PASSIVE = { passive: true };
const LISTENERS = [
  [document, 'click', clicked],
  [document, 'mousedown', pressed, true],
  [document, 'keydown', keyed],
  [document, 'input', e => answer(INPUTS, e)],
  [document, 'focusout', e => answer(FOCUS_OUT, e)],
  [document, 'focusin', focusCame],
  [document, 'change', e => answer(CHANGES, e)],
  // What the pointer rests on, for what must not move under it.
  [document, 'mousemove', pointerMoved, PASSIVE],
  [document, 'mouseout', pointerOut, PASSIVE],
  [window, 'resize', keepStopInView],
  // The cards scroll in their column, or with the drives in one column.
  [$('.col.cards'), 'scroll', cardsScrolled, PASSIVE],
  [$('#v-offload'), 'scroll', cardsScrolled, PASSIVE],
  // The words that point at the drives change; what was in view stays.
  [ONE_COLUMN, 'change', () => { renderCards(); keepShown(); }],
  // Names and labels cut to fit are fitted again in the letters they are drawn in.
  [document.fonts, 'loadingdone', () => fitCuts()],
];
for (const [target, type, handler, options] of LISTENERS) target.addEventListener(type, handler, options);

// Names and labels cut to fit are fitted again when the room of the cards
// or the drives changes (the window resized, the layout switched, the view
// shown again).
const ROOM = new ResizeObserver(entries => { for (const e of entries) fitCuts(e.target); });
for (const el of [$('#cards'), $('#drives')]) ROOM.observe(el);
