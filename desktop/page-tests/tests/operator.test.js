// The operator's side of the page: what the operator holds survives a poll,
// sheets keep every key to themselves, Enter starts only what is on screen,
// what is drawn is what is recorded, and each verdict line tells the truth.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('../harness');
const { vol, cardInfo } = h;

before(h.setUp);
after(h.tearDown);

const A = vol('1:1', 'A');
const B = vol('2:2', 'B');
const CARDS = ['CAM1', 'CAM2'].map((n, i) => vol(`${7 + i}:${7 + i}`, n, { card: 'ARRI' }));
const KEYS = CARDS.map(v => 'v:' + v.id);
const NAMES = { [A.name]: true, [B.name]: true };

function setup({ cards = 2, drives = [A, B], settings = { project: 'SHOW', drives: NAMES }, rolls = true, more = {} } = {}) {
  return {
    replies: { settings_load: settings, volumes: [...CARDS.slice(0, cards), ...drives], ...(more.replies || {}) },
    rules: rolls
      ? CARDS.map((v, i) => ({ cmd: 'card_info', when: { mount: v.mount }, reply: cardInfo({ roll: `A00${i + 1}` }) }))
      : [],
  };
}

async function openReady(opts) {
  const page = await h.open(setup(opts));
  await h.tick(page, 300);
  return page;
}

const sel = (key, act) => `#cards article[data-key="${key}"] [data-act="${act}"]`;
const jobOf = (page, key) => page.evaluate(k => cards.get(k).job, key);
const ev = (page, job, event) => h.emit(page, 'qor-event', { event, job });
const stateOf = (page, key) => page.evaluate(k => cards.get(k) && cards.get(k).state, key);
const dests = (page, key) => page.evaluate(k => $$(`#cards article[data-key="${k}"] .dests > div`)
  .map(d => `${d.className || '-'}|${$('b', d).textContent}|${$(':scope > span', d).textContent}`), key);
const why = (page, key) => page.evaluate(k => $(`#cards article[data-key="${k}"] .why`).textContent, key);
const focusMark = page => page.evaluate(() => {
  const el = document.activeElement;
  if (!el || el === document.body) return null;
  el.__mark = (el.__mark || 0) + 1;
  return el.__mark;
});
const markedFocus = page => page.evaluate(() => (document.activeElement ? document.activeElement.__mark || null : null));
// A poll at which only free space moved, as it does while a card copies.
async function busyPoll(page) {
  await page.evaluate(() => { window.__fake.replies.volumes = vols.map(v => (isCard(v) ? v : { ...v, free: v.free - 1e9 })); });
  await h.tick(page, 1500);
}

test('a poll never takes what the operator holds: focus, a press, a roll being typed', async () => {
  const page = await openReady();
  await page.click(sel(KEYS[0], 'go'));
  assert.equal(await stateOf(page, KEYS[0]), 'running');

  // The focus on "stop" stays there through polls; Enter then stops, it
  // does not queue the ready card.
  await page.focus(sel(KEYS[0], 'stop'));
  assert.equal(await focusMark(page), 1);
  await busyPoll(page);
  await busyPoll(page);
  assert.equal(await markedFocus(page), 1, 'the same stop button keeps the focus');
  await page.keyboard.press('Enter');
  assert.equal((await h.callsOf(page, 'cancel')).length, 1);
  assert.equal(await stateOf(page, KEYS[1]), 'ready', 'nothing queued');

  // A press begun before a poll and released after it is a click.
  const box = await page.locator(sel(KEYS[0], 'stop')).boundingBox();
  await page.mouse.move(box.x + 5, box.y + 5);
  await page.mouse.down();
  await busyPoll(page);
  await page.mouse.up();
  assert.equal((await h.callsOf(page, 'cancel')).length, 2);

  // A roll typed across polls keeps its space and its caret.
  const roll = `#roll-${KEYS[1].replace(/:/g, '\\:')}`;
  await page.click(roll, { clickCount: 3 });
  await page.keyboard.type('DAY ');
  await busyPoll(page);
  await page.keyboard.type('2');
  await busyPoll(page);
  assert.deepEqual(await page.evaluate(k => [$('#roll-' + CSS.escape(k)).value, cards.get(k).roll,
    document.activeElement.id], KEYS[1]), ['DAY 2', 'DAY 2', 'roll-' + KEYS[1]]);

  // Space on a drive row ticks it and leaves the focus on it.
  await page.focus('#drives .drive[data-vol="2:2"]');
  const mark = await focusMark(page);
  await page.keyboard.press('Space');
  await h.tick(page, 0);
  assert.deepEqual(await page.evaluate(() => [document.activeElement.getAttribute('aria-checked')]), ['false']);
  assert.equal(await markedFocus(page), mark);
  assert.deepEqual(await h.problems(page), []);
  await h.close(page);
});

test('a waiting card is preflighted again only when its answer could change', async () => {
  const page = await openReady({ cards: 1 });
  const count = async () => (await h.callsOf(page, 'preflight')).length;
  const first = await count();
  for (let i = 0; i < 8; i++) await busyPoll(page);
  await h.tick(page, 300);
  assert.equal(await count(), first, 'free space alone sends nothing');
  // The room the engine asks for (64 GB + 1 % + 64 KB a file + 64 MB) runs out on A.
  await h.setVolumes(page, [CARDS[0], { ...A, free: 64.5e9 }, B]);
  await h.tick(page, 1500 + 300);
  assert.equal(await count(), first + 1, 'the room verdict of a destination changed');
  await h.setVolumes(page, [CARDS[0], { ...A, free: 64.5e9, read_only: true }, B]);
  await h.tick(page, 1500 + 300);
  assert.equal(await count(), first + 2, 'the destinations changed');
  await h.close(page);
});

test('sheets are modal: the focus stays inside, no key or stray click reaches behind', async () => {
  const page = await openReady();
  // The project sheet: Tab goes round its own controls; Space starts nothing.
  await page.click('#show');
  await h.tick(page, 30);
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press(i % 3 ? 'Tab' : 'Shift+Tab');
    assert.ok(await page.evaluate(() => $('#sheet .sheet-card').contains(document.activeElement)), `Tab ${i}`);
  }
  await page.keyboard.press('Space');
  assert.equal((await h.callsOf(page, 'start')).length, 0);
  assert.equal(await page.evaluate(() => sheetOpen()), true);

  // A selection dragged out of a field onto the backdrop does not close it.
  await page.fill('#fProject', 'NEW SHOW');
  const f = await page.locator('#fProject').boundingBox();
  await page.mouse.move(f.x + 5, f.y + f.height / 2);
  await page.mouse.down();
  await page.mouse.move(f.x - 40, 700, { steps: 4 });
  await page.mouse.up();
  assert.equal(await page.evaluate(() => [sheetOpen(), S.project]).then(JSON.stringify), JSON.stringify([true, 'SHOW']));
  // A click on the backdrop itself still closes and applies it.
  await page.mouse.click(20, 700);
  await h.tick(page, 300);
  assert.equal(await page.evaluate(() => [sheetOpen(), S.project]).then(JSON.stringify), JSON.stringify([false, 'NEW SHOW']));

  // The quit sheet takes the focus on "keep going"; Enter keeps going and
  // queues nothing behind it.
  await page.click(sel(KEYS[0], 'go'));
  await h.emit(page, 'qor-confirm-quit', null);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'quitNo');
  for (let i = 0; i < 3; i++) {
    await page.keyboard.press('Tab');
    assert.ok(await page.evaluate(() => $('#quitSheet').contains(document.activeElement)), `quit Tab ${i}`);
  }
  await page.evaluate(() => $('#quitNo').focus());
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => $('#quitSheet').hidden), true);
  assert.equal((await h.callsOf(page, 'start')).length, 1);
  assert.equal(await stateOf(page, KEYS[1]), 'ready');
  assert.deepEqual(await h.problems(page), []);
  await h.close(page);
});

test('Enter starts only what is on screen, once per press', async () => {
  const cases = [
    ['the history view', async page => { await page.evaluate(() => tab('history')); await page.keyboard.press('Enter'); }, 0],
    ['the check view', async page => { await page.evaluate(() => tab('check')); await page.keyboard.press('Enter'); }, 0],
    ['behind the quit sheet', async page => {
      await page.evaluate(() => { $('#quitSheet').hidden = false; document.activeElement.blur(); });
      await page.keyboard.press('Enter');
    }, 0],
    ['a held key', async page => {
      await page.focus('#cards article');
      await page.keyboard.down('Enter');
      await page.keyboard.down('Enter');
      await page.keyboard.down('Enter');
      await page.keyboard.up('Enter');
    }, 1],
    ['two presses on one tile', async page => {
      await page.focus('#cards article');
      await page.keyboard.press('Enter');
      await page.keyboard.press('Enter');
    }, 1],
    ['a press on each tile', async page => {
      for (const key of KEYS) {
        await page.focus(`#cards article[data-key="${key}"]`);
        await page.keyboard.press('Enter');
      }
    }, 2],
  ];
  for (const [name, act, started] of cases) {
    const page = await openReady();
    await act(page);
    const states = await page.evaluate(k => k.map(x => cards.get(x).state), KEYS);
    assert.equal(states.filter(s => s !== 'ready').length, started, `${name}: ${states}`);
    await h.close(page);
  }
});

test('what is drawn is what is recorded', async () => {
  // A ticked drive turning read-only is drawn unticked at the next poll.
  let page = await openReady({ cards: 1 });
  await h.setVolumes(page, [CARDS[0], A, { ...B, read_only: true }]);
  await h.tick(page, 1500);
  assert.deepEqual(await page.evaluate(() => [$$('#drives .drive').map(d => d.getAttribute('aria-checked')),
    $('#copies').textContent]), [['true', 'false'], "1 copy per card. a card needs 2 verified copies before it's safe to format."]);
  await h.close(page);

  // Fresh install: a hidden card is recorded unticked, never a destination.
  page = await h.open(setup({ cards: 1, drives: [], settings: { project: 'SHOW' } }));
  await h.tick(page, 300);
  await page.click(sel(KEYS[0], 'close'));
  await h.setVolumes(page, [CARDS[0], A]);
  await h.tick(page, 1500);
  assert.deepEqual(await page.evaluate(n => [S.drives[n], $$('#drives .drive').map(d => d.getAttribute('aria-checked')),
    ticked().map(v => v.mount)], CARDS[0].name), [undefined, ['true'], ['/media/A']]);
  await h.close(page);

  // First run: a volume with a warning is not ticked; plain drives are.
  const fat = vol('3:3', 'NO NAME', { fs: 'vfat', free: 3e9, total: 4e9 });
  const ro = vol('4:4', 'RO', { read_only: true });
  const own = vol('5:5', 'HOME', { internal: true });
  page = await h.open(setup({ cards: 1, drives: [fat, ro, own, A, B], settings: { project: 'SHOW' } }));
  await h.tick(page, 300);
  assert.deepEqual(await page.evaluate(() => S.drives),
    { 'NO NAME (/media/NO NAME)': false, 'RO (/media/RO)': false, 'HOME (/media/HOME)': false, [A.name]: true, [B.name]: true });
  await h.close(page);
});

test('rolls are unique on screen: a suggestion skips the rolls other tiles hold', async () => {
  // Two cards plugged together, the shell suggesting the same next roll.
  let page = await h.open({ ...setup({ rolls: false }), replies: { ...setup().replies, card_info: cardInfo(), suggest_roll: 'A001' } });
  await h.tick(page, 300);
  assert.deepEqual(await page.evaluate(k => k.map(x => cards.get(x).roll), KEYS), ['A001', 'A002']);
  await h.close(page);

  // A card plugged while another copies.
  page = await h.open({ ...setup({ cards: 1, rolls: false }), replies: { ...setup({ cards: 1 }).replies, card_info: cardInfo(), suggest_roll: 'B009' } });
  await h.tick(page, 300);
  await page.click(sel(KEYS[0], 'go'));
  await h.setVolumes(page, [...CARDS, A, B]);
  await h.tick(page, 1500 + 300);
  assert.deepEqual(await page.evaluate(k => k.map(x => [cards.get(x).state, cards.get(x).roll]), KEYS),
    [['running', 'B009'], ['ready', 'B010']]);
  await h.close(page);
});

test('the reason for a failure is true to what the engine verified', async () => {
  const cacheLine = "copy 1 (A (/media/A)): re-read through the system's cache, not straight from the drive (no answer)";
  const cases = [
    {
      name: 'a card file changed during the copy',
      log: ['card: A001/C001.MXF changed during the copy (size 10 -> 12)'],
      checked: [0, 1], dead: [],
      done: { result: 'FAIL', safe: false, verified: [], warnings: [] },
      why: "the card gave a problem during the offload (below). no copy verified. it's not offloaded. offload it again before formatting.",
      // The card read back, but it changed: it does not read "matches".
      dests: ['dead|card|problem during the offload (below)', '-|A (/media/A)|read back, not verified', '-|B (/media/B)|read back, not verified'],
      problems: ['card: A001/C001.MXF changed during the copy (size 10 -> 12)'],
    },
    {
      name: 'one drive failed, the other verified, the first re-read through the cache',
      log: [cacheLine, 'copy 2 (B (/media/B)): write failed: no space left'],
      checked: [0], dead: [1],
      done: { result: 'FAIL', safe: false, verified: ['/media/A/SHOW/2025-06-14/A001'], warnings: [cacheLine] },
      why: 'B (/media/B) failed. the copy on A (/media/A) verified. offload it to another drive before formatting.',
      dests: ['ok|card|matches', 'ok|A (/media/A)|every file matches', 'dead|B (/media/B)|no space left'],
      problems: ['copy 2 (B (/media/B)): write failed: no space left'],
      warns: [cacheLine],
    },
  ];
  for (const c of cases) {
    const page = await openReady({ cards: 1 });
    await page.click(sel(KEYS[0], 'go'));
    const job = await jobOf(page, KEYS[0]);
    await ev(page, job, { type: 'phase', phase: 'verify' });
    for (const t of c.log) await h.emit(page, 'qor-log', { job, style: 'warn', text: t });
    await ev(page, job, { type: 'checked', index: null, ok: true });
    for (const i of c.checked) await ev(page, job, { type: 'checked', index: i, ok: true });
    for (const i of c.dead) await ev(page, job, { type: 'dest_failed', index: i, why: 'no space left' });
    await ev(page, job, { type: 'done', message: 'FAIL', report: null, files: 1, bytes: 1, copy_secs: 1, verify_secs: 1, hash: 'xxHash64', ...c.done });
    assert.equal(await why(page, KEYS[0]), c.why, c.name);
    assert.deepEqual(await dests(page, KEYS[0]), c.dests, c.name);
    assert.deepEqual(await page.evaluate(() => $$('ul.problems li').map(l => l.textContent)), c.problems, c.name);
    assert.deepEqual(await page.evaluate(() => $$('.warns > div').map(l => l.textContent)), c.warns || [], c.name);
    await h.close(page);
  }
});

test('old events stay with their attempt; a stopped tile says what became of each drive', async () => {
  const page = await openReady();
  await page.click(sel(KEYS[0], 'go'));
  const old = await jobOf(page, KEYS[0]);
  await ev(page, old, { type: 'phase', phase: 'copy' });
  await ev(page, old, { type: 'stopped', message: 'stopped by the operator' });
  assert.deepEqual(await dests(page, KEYS[0]),
    ['-|A (/media/A)|stopped while writing. not verified', '-|B (/media/B)|stopped while writing. not verified']);
  await h.tick(page, 300); // the hand-over

  // CAM2 runs; CAM1 is tried again and waits in the queue.
  await page.click(sel(KEYS[1], 'go'));
  await page.click(sel(KEYS[0], 'again'));
  await h.tick(page, 300);
  assert.equal(await stateOf(page, KEYS[0]), 'queued');
  // Late events of the stopped attempt land nowhere.
  await ev(page, old, { type: 'checked', index: 0, ok: true });
  await ev(page, old, { type: 'done', result: 'PASS', safe: true, verified: ['/media/A/SHOW/2025-06-14/A001'], message: 'PASS' });
  assert.equal(await stateOf(page, KEYS[0]), 'queued');
  assert.deepEqual(await dests(page, KEYS[0]), ['-|A (/media/A)|waiting', '-|B (/media/B)|waiting']);
  assert.deepEqual(await h.problems(page), []);
  await h.close(page);
});

test('history says "safe" only where the shell says the roll is safe now', async () => {
  const p = r => [`/media/A/SHOW/2025-06-14/${r}`, `/media/B/SHOW/2025-06-14/${r}`];
  const entries = [
    ['the shell says not safe now', { result: 'PASS', safe: true, verified: p('A1'), copies_now: 2, safe_now: false }, '2 copies'],
    ['the shell says safe now', { result: 'PASS', safe: false, verified: p('A2').slice(0, 1), copies_now: 1, safe_now: true }, 'safe'],
    ['a copy failed a later check', { result: 'PASS', safe: true, verified: p('A3'), copies_now: 1, safe_now: false,
      failed_checks: [{ copy: p('A3')[1], drive: 'B', end: '' }] }, '1 copy'],
    ['the shell said nothing of it now', { result: 'PASS', safe: true, verified: p('A4'), verified_volumes: ['X', 'Y'] }, '2 copies'],
    ['failed', { result: 'FAIL', safe: true, verified: p('A6'), copies_now: 2, safe_now: true }, 'FAIL'],
  ];
  const page = await h.open({ replies: { history: entries.map(([, e], i) => ({ end_local: '2025-06-14 10:00', roll: 'R' + i, ...e })) } });
  await page.evaluate(() => tab('history'));
  await h.tick(page, 0);
  const got = await page.evaluate(() => $$('#hist .res').map(r => r.textContent));
  entries.forEach(([name, , want], i) => assert.equal(got[i], want, name));
  await h.close(page);
});

test('history of 10,000 rows: the first screen at once, the rest below it a frame at a time, built once', async () => {
  const entry = i => ({ end_local: `2025-06-14 10:${String(i % 60).padStart(2, '0')}:00`, roll: `A${i}`, project: 'SHOW',
    camera: 'ARRI (ALEXA 35)', bytes: 64e9, files: 400, result: 'PASS', safe: true, verified: [`/media/A/SHOW/d/A${i}`, `/media/B/SHOW/d/A${i}`] });
  const list = Array.from({ length: 10000 }, (_, i) => entry(10000 - i));
  for (const [width, height] of [[1180, 780], [1920, 1080]]) {
    const size = `${width}x${height}`;
    const page = await h.open({ replies: { history: list } }, { width, height });
    // The rows in, whether the view is filled, and where the first row sits.
    const seen = () => page.evaluate(() => {
      const rows = $$('#hist tbody tr');
      const view = $('#v-history').getBoundingClientRect();
      return { n: rows.length, filled: rows.length > 0 && rows.at(-1).getBoundingClientRect().bottom >= view.bottom,
        top: rows.length ? rows[0].getBoundingClientRect().top : null, done: histShown !== null };
    });
    // The answer comes at once; no timer or frame has run yet.
    await page.click('.tabs [data-tab="history"]');
    const first = await seen();
    assert.ok(first.filled && first.n < 10000 && !first.done, `${size}: the first screen at once: ${JSON.stringify(first)}`);
    // The rest goes in below, a frame at a time, and nothing above it moves.
    let now = first;
    for (let i = 0; i < 1000 && !now.done; i++) {
      await h.tick(page, 16);
      const next = await seen();
      assert.ok(next.n - now.n <= 200, `${size}: ${next.n - now.n} rows in one frame`);
      assert.equal(next.top, first.top, size);
      now = next;
    }
    assert.deepEqual([now.n, now.done], [10000, true], size);
    await page.evaluate(() => { $('#v-history').scrollTop = 3000; });
    await h.shot(page, `history-10000-scrolled-${size}`);
    // Opened again, the rows shown stay; a new entry goes in on top.
    await page.evaluate(() => { $('#hist tbody tr').__mark = 1; });
    await page.click('.tabs [data-tab="offload"]');
    await page.click('.tabs [data-tab="history"]');
    await page.evaluate(e => { window.__fake.replies.history.unshift(e); }, entry(10001));
    await page.evaluate(() => renderHistory());
    assert.deepEqual(await page.evaluate(() => { const r = $$('#hist tbody tr'); return [r.length,
      $('.roll-cell', r[0]).firstChild.textContent, r[1].__mark]; }), [10001, 'A10001', 1], size);
    assert.deepEqual(await h.problems(page), [], size);
    await h.close(page);
  }
});

test('a tile whose card is gone never reads as an empty card', async () => {
  const page = await openReady({ cards: 1 });
  await page.click(sel(KEYS[0], 'go'));
  await ev(page, await jobOf(page, KEYS[0]), { type: 'stopped', message: 'card: stopped answering' });
  await h.tick(page, 300);
  await h.setVolumes(page, [A, B]);
  await h.setReply(page, 'card_info', cardInfo({ empty: true, files: 0 }));
  await h.tick(page, 1500);
  assert.deepEqual(await page.evaluate(() => $$('#cards .card-foot button').map(b => b.textContent)), []);
  await page.evaluate(k => CARD_ACTS.again(cards.get(k)), KEYS[0]);
  await h.tick(page, 300);
  assert.equal(await stateOf(page, KEYS[0]), 'stopped');
  // Back again: "try again" reads the card afresh.
  await h.setVolumes(page, [CARDS[0], A, B]);
  await h.setReply(page, 'card_info', cardInfo());
  await h.tick(page, 1500);
  const reads = (await h.callsOf(page, 'card_info')).length;
  await page.click(sel(KEYS[0], 'again'));
  await h.tick(page, 300);
  assert.equal((await h.callsOf(page, 'card_info')).length, reads + 1);
  assert.equal(await page.evaluate(() => $$('#cards .note').map(n => n.textContent).join('')), '');
  await h.close(page);
});

test('words and looks: names, time left, the quit sheet, files that open nothing, a blank project', async () => {
  // A drive name cut to fit keeps its differing end, with the whole name on hover.
  const U1 = vol('3:3', 'x', { name: 'Untitled (/media/op/Untitled)', mount: '/media/op/Untitled' });
  const U2 = vol('4:4', 'x', { name: 'Untitled \u202Eevil (/media/op/Untitled1)', mount: '/media/op/Untitled1' });
  let page = await openReady({ cards: 1, drives: [U1, U2], settings: { project: 'SHOW', drives: { [U1.name]: true, [U2.name]: true } } });
  // What is inside the brackets may be cut to its end that fits.
  assert.deepEqual(await page.evaluate(() => $$('#drives .drive-name').map(n => [n.title, $('.cut-mid', n).dataset.cut,
    /^ \((…|\/).*op\/Untitled1?\)$/.test($('.cut-tail', n).textContent) && $('.cut-tail', n).textContent.slice(-11), $('.cut-head', n).tagName])), [
    ['Untitled (/media/op/Untitled)', '/media/op/Untitled', 'p/Untitled)', 'BDI'],
    ['Untitled \u202Eevil (/media/op/Untitled1)', '/media/op/Untitled1', '/Untitled1)', 'BDI'],
  ]);
  await h.close(page);
  // A long mount gives way before the label does: the end of it that fits
  // shows after a real ellipsis, fitted again whenever its room changes.
  const L1 = vol('5:5', 'x', { name: 'SSD1 (/tmp/tmp.xtGn6TWUKC/mnt/a/long/way/down/SSD1)', mount: '/tmp/tmp.xtGn6TWUKC/mnt/a/long/way/down/SSD1' });
  const L2 = vol('6:6', 'x', { name: 'SSD2 (/tmp/tmp.xtGn6TWUKC/mnt/a/long/way/down/SSD2)', mount: '/tmp/tmp.xtGn6TWUKC/mnt/a/long/way/down/SSD2' });
  page = await openReady({ cards: 1, drives: [L1, L2], settings: { project: 'SHOW', drives: { [L1.name]: true, [L2.name]: true } } });
  const cuts = () => page.evaluate(() => $$('#drives .drive-name').map(n => {
    const head = $('.cut-head', n), mid = $('.cut-mid', n);
    // The brackets stay whole around the cut: never an unbalanced ")".
    const tail = $('.cut-tail', n).getBoundingClientRect(), box = n.getBoundingClientRect();
    const whole = head.scrollWidth <= head.clientWidth && mid.scrollWidth <= mid.clientWidth && tail.right <= box.right + 0.5;
    return [n.title, whole, $('.cut-tail', n).textContent];
  }));
  const cutTo = shown => shown.map(([name, whole, tail]) => {
    const mount = name.slice(name.indexOf('(') + 1, -1);
    return [whole, tail.startsWith(' (…') && tail.endsWith(')') && mount.endsWith(tail.slice(3, -1)) && tail.length > 12];
  });
  const cut = await cuts();
  assert.deepEqual(cutTo(cut), [[true, true], [true, true]], JSON.stringify(cut));
  await h.shot(page, 'names-cut');
  // In one column the drives have the room for the whole name, and back in
  // two it is cut as before.
  await page.setViewportSize({ width: 900, height: 780 });
  await h.until(async () => (await cuts()).every(([name, whole, tail]) => whole && name.endsWith(tail)), 'the whole names shown');
  await page.setViewportSize({ width: 1180, height: 780 });
  await h.until(async () => JSON.stringify(await cuts()) === JSON.stringify(cut), 'the names cut as before');
  // The check view's chips cut them the same way: two drives alike but for
  // the end of their mount are told apart, and each keeps its whole name on hover.
  await page.click('.tabs [data-tab="check"]');
  const chips = await page.evaluate(ms => ms.map(m => $(`#checkDrives .chk[data-check="${m}"]`))
    .map(b => [b.title, b.textContent.trim()]), [L1.mount, L2.mount]);
  assert.deepEqual(chips.map(([title, shown]) => [title, /^SSD\d \(….*down\/SSD\d\)$/.test(shown), shown.slice(-6)]),
    [[L1.name, true, '/SSD1)'], [L2.name, true, '/SSD2)']], JSON.stringify(chips));
  await h.shot(page, 'names-cut-check');
  await page.click('.tabs [data-tab="offload"]');

  // The time left shows once the phase has run a while; a dead drive is
  // not counted among those read back; report and copy say where they are.
  await page.click(sel(KEYS[0], 'go'));
  const job = await jobOf(page, KEYS[0]);
  await ev(page, job, { type: 'phase', phase: 'copy' });
  const snap = { done: 1e9, total: 64e9, rate: 500e6, eta: 126, file: 'A001/C001.MXF', item: 1, items: 412 };
  await h.emit(page, 'qor-progress', { job, snap });
  const left = () => page.evaluate(() => $$('.stats span').map(s => s.textContent).find(t => t.endsWith('left')) || '');
  assert.equal(await left(), '');
  await h.tick(page, 3000);
  await h.emit(page, 'qor-progress', { job, snap });
  assert.equal(await left(), '2m 06s left');
  await ev(page, job, { type: 'dest_failed', index: 1, why: 'gone' });
  await ev(page, job, { type: 'phase', phase: 'verify' });
  await ev(page, job, { type: 'checked', index: null, ok: true });
  assert.equal(await page.evaluate(() => $('ol.rail li.now em').textContent), '1 of 2 done');
  await ev(page, job, { type: 'done', result: 'FAIL', safe: false, verified: ['/media/op/Untitled/SHOW/2025-06-14/A001'], message: 'FAIL',
    report: '/home/op/vexa-qor-logs/A001.txt', files: 1, bytes: 1, copy_secs: 1, verify_secs: 1, hash: 'xxHash64', warnings: [] });
  await page.evaluate(() => { window.__fake.rejects.open_path = 'no viewer'; window.__fake.rejects.reveal = 'no file manager'; });
  await page.click(sel(KEYS[0], 'report'));
  await h.tick(page, 0);
  assert.equal(await page.evaluate(() => $('#toast').textContent), 'the report is at /home/op/vexa-qor-logs/A001.txt');
  await page.click(sel(KEYS[0], 'reveal'));
  await h.tick(page, 0);
  assert.equal(await page.evaluate(() => $('#toast').textContent), 'the copy is at /media/op/Untitled/SHOW/2025-06-14/A001');
  await h.close(page);

  // The quit sheet names what runs.
  page = await h.open({ picks: ['/media/B'] });
  await page.evaluate(() => tab('check'));
  await page.click('#checkPick');
  await h.tick(page, 0);
  await h.emit(page, 'qor-confirm-quit', null);
  assert.equal(await page.evaluate(() => $('#quitTitle').textContent), 'a check is running');
  await h.close(page);

  // A stored project of spaces is no project.
  page = await h.open({ replies: { settings_load: { project: '   ' } } });
  await h.tick(page, 400);
  assert.deepEqual(await page.evaluate(() => [S.project, $('#showName').textContent, sheetOpen()]), ['', 'set the project', true]);
  await h.close(page);
});

// Four cards, CAM1 to CAM4, each with a roll of its own (A001 ...).
const CAMS = ['CAM1', 'CAM2', 'CAM3', 'CAM4'].map((n, i) => vol(`${7 + i}:${7 + i}`, n, { card: 'ARRI' }));
const camKey = i => 'v:' + CAMS[i].id;
function camSetup(n, more = {}) {
  return { replies: { settings_load: { project: 'SHOW', drives: NAMES }, volumes: [...CAMS.slice(0, n), A, B] },
    rules: [...(more.rules || []),
      ...CAMS.map((v, i) => ({ cmd: 'card_info', when: { mount: v.mount }, reply: cardInfo({ roll: `A00${i + 1}` }) }))] };
}
const phase = (page, key, name) => jobOf(page, key).then(job => ev(page, job, { type: 'phase', phase: name }));

test('a card that starts below the fold is scrolled into view, its stop button kept there as its tile grows', async () => {
  const page = await h.open(camSetup(4));
  await h.tick(page, 300);
  const inView = () => page.evaluate(k => {
    const col = $('.col.cards').getBoundingClientRect();
    const t = $$('#cards > article').find(a => a.dataset.key === k);
    const stop = $('[data-act="stop"]', t);
    const top = t.getBoundingClientRect().top;
    return { top: top >= col.top && top < col.bottom, stop: !!stop && stop.getBoundingClientRect().bottom <= col.bottom };
  }, camKey(3));
  assert.equal((await inView()).top, false, 'the fourth tile starts below the fold');
  await page.evaluate(k => startCard(cards.get(k)), camKey(3));
  assert.deepEqual(await inView(), { top: true, stop: true });
  // The bar, the figures and the card's own row come as the phases pass.
  for (const name of ['scan', 'copy', 'verify', 'report']) {
    await phase(page, camKey(3), name);
    await h.tick(page, 0);
    assert.deepEqual(await inView(), { top: true, stop: true }, name);
  }
  assert.deepEqual(await h.problems(page), []);
  await h.close(page);
});

// Each case: the window's height, the cards, a set-up that returns what the
// pointer rests on (its middle) and anything else that must not move, and
// the change. Every element named keeps its place on screen to the pixel.
test('what the pointer rests on stays put when the tiles change above it', async () => {
  const refused = { ok: false, error: 'not enough room on /media/A: has 0 B free and needs 85.1 MB' };
  const stopOf = i => sel(camKey(i), 'stop');
  const copying = async (page, i) => {
    await page.click(sel(camKey(i), 'go'));
    await phase(page, camKey(i), 'copy');
  };
  // The first tile's drive fills up: a refusal note appears on it.
  const noteAbove = async page => {
    await h.setReply(page, 'preflight', refused);
    await h.setVolumes(page, [CAMS[0], CAMS[1], { ...A, free: 1e9 }, B]);
    await h.tick(page, 1500 + 300);
  };
  const cases = [
    ['a tile above stops, in a scrolled column', { cams: 4 }, async page => {
      await page.evaluate(k => startCard(cards.get(k)), camKey(0));
      await page.evaluate(() => { $('.col.cards').scrollTop = 300; });
      return [`#cards article[data-key="${camKey(2)}"] .card-top`];
    }, page => jobOf(page, camKey(0)).then(job => ev(page, job, { type: 'stopped', message: 'stopped' }))],
    ['a note appears on a ready tile above a running one, in a column that cannot scroll', { cams: 2, height: 1000 }, async page => {
      await copying(page, 1);
      return [stopOf(1)];
    }, async page => {
      await noteAbove(page);
      assert.equal(await page.evaluate(k => $(`#cards article[data-key="${k}"] .note.warn`).textContent, camKey(0)),
        'not enough room on /media/A: has 0 B free and needs 85.1 MB (the card plus a safety margin for checksums and reports)');
    }],
    ['the note comes and goes again: the room it took is given back', { cams: 2, height: 1000 }, async page => {
      await copying(page, 1);
      return [stopOf(1), '.col.cards h2'];
    }, async page => {
      await noteAbove(page);
      await h.setReply(page, 'preflight', { ok: true, bytes: 0, date: '2025-06-14', files: 0, lines: [], retry_clears: [] });
      await h.setVolumes(page, [CAMS[0], CAMS[1], A, B]);
      await h.tick(page, 1500 + 300);
      assert.deepEqual(await page.evaluate(() => [$$('#cards .note').length, room, $('.col.cards').scrollTop]), [0, 0, 0]);
    }],
    ['the same in one column', { cams: 2, height: 1500, width: 900 }, async page => {
      await copying(page, 1);
      return [stopOf(1)];
    }, async page => {
      await noteAbove(page);
    }],
    ['the bar of the copy appears above the stop button', { cams: 1, height: 1000 }, async page => {
      await page.click(sel(camKey(0), 'go'));
      await phase(page, camKey(0), 'scan');
      return [stopOf(0)];
    }, page => phase(page, camKey(0), 'copy')],
    // The pointer rests on the drives: the roll being typed stays put.
    ['a running tile above grows while a roll is typed', { cams: 2 }, async page => {
      await page.click(sel(camKey(0), 'go'));
      await phase(page, camKey(0), 'scan');
      await page.focus('#cards .rollin');
      return ['.col.drives h2', '#cards .rollin'];
    }, async page => {
      await page.keyboard.type('7');
      await phase(page, camKey(0), 'copy');
      await phase(page, camKey(0), 'verify');
    }],
    // Each key drops the refusal until the next answer; the answer for the
    // new roll then has no note at all.
    ['a roll typed in a ready tile above a running one', { cams: 2,
      rules: [{ cmd: 'preflight', when: { 'opts.roll': 'A001' }, reply: refused }] }, async page => {
      await page.click(sel(camKey(1), 'go'));
      await phase(page, camKey(1), 'copy');
      await page.focus('#cards .rollin');
      return [stopOf(1), '#cards .rollin'];
    }, async page => {
      for (const key of ['End', 'Backspace', '7']) {
        await page.keyboard.press(key);
        await h.tick(page, 300);
      }
      assert.deepEqual(await page.evaluate(k => [cards.get(k).roll, $$('#cards .note').length], camKey(0)), ['A007', 0]);
    }],
  ];
  for (const [name, { cams, height = 780, width = 1180, rules = [] }, prepare, change] of cases) {
    const page = await h.open(camSetup(cams, { rules }), { width, height });
    await h.tick(page, 300);
    const held = await prepare(page);
    await h.tick(page, 0);
    const box = await page.locator(held[0]).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    const tops = () => page.evaluate(list => list.map(s => $(s).getBoundingClientRect().top), held);
    const before = await tops();
    const slug = name.replace(/\W+/g, '-');
    await h.shot(page, `pointer-${slug}-before`);
    await change(page);
    await h.tick(page, 0);
    await h.shot(page, `pointer-${slug}-after`);
    const after = await tops();
    // A scroll moves by whole pixels.
    after.forEach((top, i) => assert.ok(Math.abs(top - before[i]) < 1, `${name}: ${held[i]} from ${before[i]} to ${top}`));
    assert.deepEqual(await h.problems(page), [], name);
    await h.close(page);
  }
});

test('names and values the page does not expect, and words and looks', async () => {
  const cases = [
    ['two drives with one id: each row ticks its own drive', async () => {
      const A2 = vol('1:1', 'A2');
      const page = await openReady({ cards: 1, drives: [A, A2], settings: { project: 'SHOW', drives: { [A.name]: true } } });
      await page.click('#drives .drive[data-name="A2 (/media/A2)"]');
      await h.tick(page, 0);
      assert.deepEqual(await page.evaluate(() => ticked().map(v => v.mount)), ['/media/A', '/media/A2']);
      await page.click('#drives .drive[data-name="A (/media/A)"]');
      await h.tick(page, 0);
      assert.deepEqual(await page.evaluate(() => ticked().map(v => v.mount)), ['/media/A2']);
      return page;
    }],
    ['a dropped folder and a mount holding a carriage return', async () => {
      const CR = vol('5:5', 'x', { name: 'CR (/media/C\rR)', mount: '/media/C\rR' });
      const page = await openReady({ cards: 0, drives: [A, B, CR] });
      await h.fake(page, () => window.__fake.drop('drop', ['/data/A\r001', '/data/A\r002']));
      await h.tick(page, 300);
      await page.click('#cards article:nth-child(2) .card-x');
      await page.click('#cards article:nth-child(1) [data-act="go"]');
      assert.deepEqual((await h.callsOf(page, 'start')).map(s => s.opts.source), ['/data/A\r001']);
      assert.deepEqual(await page.evaluate(() => [...cards.keys()]), ['f:/data/A\r001']);
      await ev(page, await jobOf(page, 'f:/data/A\r001'), { type: 'stopped', message: '' });
      await h.tick(page, 250);
      await page.click('.tabs [data-tab="check"]');
      await page.click('#checkDrives button:nth-child(3)');
      assert.deepEqual((await h.callsOf(page, 'check')).map(c => c.path), ['/media/C\rR']);
      return page;
    }],
    ['a 255-character volume label leaves every check chip in reach', async () => {
      const LONG = vol('5:5', 'x', { name: `${'L'.repeat(255)} (/media/L)`, mount: '/media/L' });
      const page = await openReady({ cards: 1, drives: [LONG, A, B] });
      await page.click('.tabs [data-tab="check"]');
      const right = await page.evaluate(() => $$('#checkDrives button').map(b => b.getBoundingClientRect().right));
      assert.ok(right.every(r => r <= 1180), JSON.stringify(right));
      await page.click('#checkDrives button:nth-child(4)');
      assert.deepEqual((await h.callsOf(page, 'check')).map(c => c.path), ['/media/B']);
      return page;
    }],
    ['a ledger field of the wrong type blanks its row alone', async () => {
      const good = { end_local: '2025-06-14 10:00:00', roll: 'A001', project: 'SHOW', camera: 'ARRI', bytes: 1, files: 1, result: 'PASS', safe: true,
        verified: ['/media/A/SHOW/d/A001'] };
      const page = await h.open({ replies: { history: [{ ...good, roll: { toString: 1 }, verified_volumes: [{ toString: 1 }] },
        { ...good, roll: { a: 1 }, end_local: 7 }, good] } });
      await page.click('.tabs [data-tab="history"]');
      await h.tick(page, 0);
      assert.deepEqual(await page.evaluate(() => $$('#hist tbody tr').map(r => $('td:nth-child(2)', r).textContent)), ['SHOW', 'SHOW', 'A001SHOW']);
      assert.deepEqual(await h.problems(page), []);
      return page;
    }],
    ['an engine phase named like an object key', async () => {
      const page = await openReady({ cards: 1 });
      await page.click(sel(KEYS[0], 'go'));
      const job = await jobOf(page, KEYS[0]);
      await ev(page, job, { type: 'phase', phase: 'constructor' });
      assert.equal(await page.evaluate(() => $('#cards .state').textContent), 'starting');
      assert.deepEqual(await page.evaluate(() => $$('#cards .dests > div > span').map(s => s.textContent)),
        ['read back after the copy', 'waiting', 'waiting']);
      return page;
    }],
    ['an offload that ends while the history is open shows there', async () => {
      const page = await openReady({ cards: 1 });
      await page.click(sel(KEYS[0], 'go'));
      await page.click('.tabs [data-tab="history"]');
      await h.tick(page, 0);
      await h.setReply(page, 'history', [{ end_local: '2025-06-14 10:05:00', roll: 'A001', project: 'SHOW', result: 'PASS', safe: true,
        verified: ['/media/A/SHOW/2025-06-14/A001', '/media/B/SHOW/2025-06-14/A001'] }]);
      await ev(page, await jobOf(page, KEYS[0]), { type: 'done', result: 'PASS', safe: true, message: 'PASS',
        verified: ['/media/A/SHOW/2025-06-14/A001', '/media/B/SHOW/2025-06-14/A001'], files: 1, bytes: 1, copy_secs: 1, verify_secs: 1,
        hash: 'xxHash64', warnings: [] });
      await h.tick(page, 0);
      assert.deepEqual(await page.evaluate(() => $$('#hist tbody tr').map(r => $('.roll-cell bdi', r).textContent)), ['A001']);
      // The day report's line is not covered by the table's head.
      await page.click('#dayReport');
      await h.tick(page, 0);
      // (The head's shadow covers the 28 px above it while it sticks.)
      const covered = await page.evaluate(() => {
        const note = $('#dayNote'), r = note.getBoundingClientRect(), head = $('#hist .hist-top').getBoundingClientRect();
        return r.bottom > head.top - 28 && !(Number(getComputedStyle(note).zIndex) > 1);
      });
      assert.equal(covered, false);
      assert.equal(await page.evaluate(() => $('#dayNote').textContent),
        'saved /home/op/vexa-qor-logs/vexa-qor_2025-06-14.html and a .csv next to it');
      return page;
    }],
    ['a 40-character roll and a long project: cut with an ellipsis, the roll and the drive count in view', async () => {
      const page = await openReady({ cards: 1, settings: { project: 'THE LONGEST SHOW NAME ANYONE EVER GAVE A FEATURE FILM IN THIS TOWN', drives: NAMES } });
      await page.fill('#cards .rollin', 'W'.repeat(40));
      await h.tick(page, 300);
      await h.shot(page, 'long-roll');
      const look = await page.evaluate(() => {
        const label = $('#cards .go > span');
        const dp = $('#cards .dest-path').getBoundingClientRect();
        const last = $('#cards .dest-path > span:last-child').getBoundingClientRect();
        const rollPart = $('#cards .dest-path .dp-roll').getBoundingClientRect();
        return { cut: label.scrollWidth > label.clientWidth, ellipsis: getComputedStyle(label).textOverflow,
          inView: last.right <= dp.right + 1 && rollPart.right <= dp.right + 1, title: $('#cards .go').title };
      });
      assert.deepEqual(look, { cut: true, ellipsis: 'ellipsis', inView: true, title: `offload ${'W'.repeat(40)}` });
      return page;
    }],
    ['the roll field stays put while a roll is typed and cleared', async () => {
      const page = await openReady({ cards: 1 });
      const at = () => page.evaluate(() => [$('#cards .rollin').getBoundingClientRect().top, $('#cards .note, #cards .card-main').getBoundingClientRect().bottom]);
      const before = await at();
      await page.fill('#cards .rollin', '');
      await h.tick(page, 300);
      await page.fill('#cards .rollin', 'B002');
      await h.tick(page, 300);
      assert.deepEqual(await at(), before);
      return page;
    }],
  ];
  for (const [name, run] of cases) {
    const page = await run();
    assert.deepEqual(await h.problems(page), [], name);
    await h.close(page);
  }
});
