// What the operator aims at stays put: the column scrolls by what a tile
// above the pointer or the focus grew, a verdict out of view gets a marker,
// and a card that starts is brought into view.

// What the operator aims at stays where it is when a tile above it grows
// or shrinks (another card finishes, a note comes or goes, a running card
// shows its bar): the column scrolls by the difference, so a click aimed at
// it lands on it, as far as no verdict in view is pushed out of it. That is
// the element under the pointer, else the roll being typed; when an update
// draws it anew, the control with its key in its place (an action that
// changed has another key), else its tile. With neither, a running card's
// stop button that was in view stays in view as its tile grows.
let pointerOn = null;
function pointerMoved(e) {
  pointerOn = e.target;
  bringInLater();
}
// The pointer left the window: it rests on nothing of the page.
function pointerOut(e) {
  if (!e.relatedTarget) { pointerOn = null; bringInLater(); }
}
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
  noteShown();
}

// The layout of one column (the drives below the cards), as the style
// sheet switches it; the words that point at the drives follow it.
const ONE_COLUMN = window.matchMedia('(max-width: 980px)');
const oneColumn = () => ONE_COLUMN.matches;

// A verdict that lands out of view is not scrolled to: that would move the
// field being typed in or what the pointer rests on. A marker in the
// cards' heading says where it is until it has been in view.
let unseen = null;
function verdictPlace(c) {
  const tile = c ? tileOf(c) : null;
  const v = tile && $('.verdict', tile);
  if (!v) return 0;
  const view = cardView();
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
  b.className = 'see-verdict' + (c.state === 'safe' ? ' safe' : '');
  b.hidden = false;
}
function showUnseen() {
  const c = unseen ? cards.get(unseen) : null;
  const v = c && tileOf(c) && $('.verdict', tileOf(c));
  if (v) scrollCards(v.getBoundingClientRect().top - cardView().top - 12);
  paintUnseen();
}

function cardScroller() {
  const col = $('.col.cards');
  return getComputedStyle(col).overflowY === 'visible' ? $('#v-offload') : col;
}

// The part of the scroller that shows the cards: below their heading,
// which stays at its top while they scroll under it.
function cardView() {
  const view = cardScroller().getBoundingClientRect();
  const head = $('.col.cards > .col-head').getBoundingClientRect();
  return { top: Math.max(view.top, head.bottom), bottom: view.bottom };
}

function stopInView(c) {
  const tile = tileOf(c);
  const stop = tile && $('[data-act="stop"]', tile);
  if (!stop) return false;
  const view = cardView();
  const box = stop.getBoundingClientRect();
  return box.top >= view.top && box.bottom <= view.bottom;
}

// A window made smaller keeps the stop button of the running card in view,
// while its tile's head is in view: the operator was looking at it.
function keepStopInView() {
  const c = current ? cards.get(current) : null;
  const tile = c && c.state === 'running' ? tileOf(c) : null;
  if (!tile || stopInView(c)) return;
  const view = cardView();
  const box = tile.getBoundingClientRect();
  // A tile taller than the window keeps its stop button, not its head.
  if (box.top >= view.top && box.top < view.bottom) scrollCards(box.bottom - view.bottom);
}

// What the cards' view shows, tile by tile, noted as the cards scroll or
// change. A switch between one column and two hands the scrolling to
// another element, which shows the top of the list: what was noted is then
// shown again (keepShown). The layout has switched by the time any handler
// runs, so the note is taken before, in the layout it describes.
let shown = null;
const offloadShown = () => $('#v-offload').classList.contains('on');
function noteShown() {
  if (!offloadShown()) return;
  const scroller = cardScroller();
  if (shown && shown.scroller !== scroller) { keepShown(); return; }
  const view = cardView();
  const at = new Map();
  for (const tile of $$('#cards > article')) {
    const r = tile.getBoundingClientRect();
    at.set(tile.dataset.key, { top: r.top - view.top, bottom: r.bottom - view.top });
  }
  shown = { scroller, height: view.bottom - view.top, at };
}

// After a switch of layout, the tile the operator was looking at is where
// it was in the view: the one holding the focus, else the running card,
// else the one at the top of the view; as far as the new scroller goes.
function keepShown() {
  const was = shown;
  if (!was || !offloadShown() || was.scroller === cardScroller()) return;
  shown = null;
  const seen = key => {
    const r = key && was.at.get(key);
    return r && r.bottom > 0 && r.top < was.height ? key : null;
  };
  const f = document.activeElement;
  const held = f && f.closest && f.closest('#cards > article');
  const running = current && cards.get(current) && cards.get(current).state === 'running' ? current : null;
  const top = [...was.at.keys()].find(seen);
  const key = seen(held && held.dataset.key) || seen(running) || top;
  const c = key ? cards.get(key) : null;
  const tile = c ? tileOf(c) : null;
  if (tile) {
    const scroller = cardScroller();
    // The cards' heading sticks only once the view scrolls: a second step
    // takes up what that moved.
    for (let i = 0; i < 2; i++) {
      const by = tile.getBoundingClientRect().top - cardView().top - was.at.get(key).top;
      if (Math.abs(by) < 1) break;
      scroller.scrollTop += by;
    }
  }
  // The focused field whole in view, else the running card's stop button,
  // as after any resize.
  if (tile && held === tile) showWhole(f);
  else keepStopInView();
  noteShown();
}

// Scrolls the least that brings an element whole into view, its top first.
function showWhole(el) {
  const view = cardView();
  const box = el.getBoundingClientRect();
  const by = box.top < view.top ? box.top - view.top : Math.max(0, Math.min(box.bottom - view.bottom, box.top - view.top));
  if (by) cardScroller().scrollTop += by;
}

// Scrolls a tile's foot into view without pushing its head out of it.
function showFoot(c) {
  const tile = tileOf(c);
  if (!tile) return;
  const view = cardView();
  const box = tile.getBoundingClientRect();
  // A head already out of view is not brought back: that would scroll the
  // other way.
  const by = Math.min(box.bottom - view.bottom, box.top - view.top);
  if (by > 0) scrollCards(by);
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
function cardsScrolled() {
  trimRoom();
  if (unseen) paintUnseen();
  noteShown();
}

// Scrolls the cards by `by` pixels; down only as far as keeps the top of
// every verdict in view where the operator reads it.
function scrollCards(by) {
  const scroller = cardScroller();
  if (by > 0) {
    const view = cardView();
    for (const v of $$('#cards > article .verdict')) {
      const r = v.getBoundingClientRect();
      if (r.bottom > view.top && r.top < view.bottom) by = Math.min(by, Math.max(0, Math.floor(r.top - view.top)));
    }
    const short = by - spareBelow(scroller);
    if (short > 0) setRoom(room + short);
  }
  if (by) scroller.scrollTop += by;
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
  const above = tile.getBoundingClientRect().top - cardView().top;
  if (above < 0) scrollCards(above);
  else showFoot(c);
}
