// What the operator aims at is what happens: the queue moves on whatever
// the order of events, a verdict stays in view, a click or a key acts once
// and only on its own target, and only the newest answer counts.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('../harness');
const { vol, cardInfo } = h;

before(h.setUp);
after(h.tearDown);

const A = vol('1:1', 'A');
const B = vol('2:2', 'B');
const CARDS = ['CAM1', 'CAM2', 'CAM3'].map((n, i) => vol(`${7 + i}:${7 + i}`, n, { card: 'ARRI' }));
const KEYS = CARDS.map(v => 'v:' + v.id);

function setup({ cards = 2, more = {} } = {}) {
  return {
    replies: {
      settings_load: { project: 'SHOW', drives: { [A.name]: true, [B.name]: true } },
      volumes: [...CARDS.slice(0, cards), A, B],
      ...(more.replies || {}),
    },
    rules: CARDS.map((v, i) => ({ cmd: 'card_info', when: { mount: v.mount }, reply: cardInfo({ roll: `A00${i + 1}` }) })),
    hold: more.hold || {},
  };
}

async function openReady(opts, view) {
  const page = await h.open(setup(opts), view);
  await h.tick(page, 300);
  return page;
}

const sel = (key, act) => `#cards article[data-key="${key}"] [data-act="${act}"]`;
const stateOf = (page, key) => page.evaluate(k => cards.get(k) && cards.get(k).state, key);
const jobOf = (page, key) => page.evaluate(k => cards.get(k).job, key);
const ev = (page, job, event) => h.emit(page, 'qor-event', { event, job });
const starts = async page => (await h.callsOf(page, 'start')).length;
const busy = (page, yes) => page.evaluate(v => { window.__fake.replies.running = v; }, yes);
const done = roll => ({ type: 'done', result: 'PASS', safe: true, verified: [`/media/A/SHOW/2025-06-14/${roll}`, `/media/B/SHOW/2025-06-14/${roll}`],
  message: `PASS: ${roll} is on 2 drives`, report: `/home/op/vexa-qor-logs/${roll}.txt`, files: 412, bytes: 64e9, copy_secs: 100,
  verify_secs: 50, hash: 'xxHash64', warnings: [] });

test('the queue moves on once the shell is free, whatever the order of events', async () => {
  const cases = [
    // "try again" starts the card itself once the shell says yes to it.
    ['stopped while the shell still holds its flag, then "try again"', async page => {
      await page.click(sel(KEYS[0], 'go'));
      await busy(page, true);
      await ev(page, await jobOf(page, KEYS[0]), { type: 'stopped', message: 'stopped by the operator' });
      await page.click(sel(KEYS[0], 'again'));
      await h.tick(page, 300);
      return KEYS[0];
    }],
    ['a start refused while a check runs, then offloaded again', async page => {
      await page.evaluate(() => { window.__fake.rules.unshift({ cmd: 'start', reject: 'another offload is running' }); });
      await busy(page, true);
      await page.click(sel(KEYS[0], 'go'));
      await h.tick(page, 300);
      await page.evaluate(() => { window.__fake.rules.shift(); });
      await page.click(sel(KEYS[0], 'go'));
      return KEYS[0];
    }],
    ['done, the card ejected during the hand-over, the next card queued', async page => {
      await page.click(sel(KEYS[0], 'go'));
      await busy(page, true);
      await ev(page, await jobOf(page, KEYS[0]), done('A001'));
      await page.click(sel(KEYS[0], 'eject'));
      await page.click(sel(KEYS[1], 'go'));
      return KEYS[1];
    }],
  ];
  for (const [name, act] of cases) {
    const page = await openReady();
    const key = await act(page);
    const before = await starts(page);
    await h.tick(page, 2000);
    assert.equal(await starts(page), before, `${name}: nothing starts while the shell is busy`);
    assert.equal(await stateOf(page, key), 'queued', name);
    await busy(page, false);
    await h.tick(page, 250);
    assert.equal(await starts(page), before + 1, `${name}: the queue moved on`);
    assert.equal(await stateOf(page, key), 'running', name);
    assert.deepEqual(await h.problems(page), [], name);
    await h.close(page);
  }
});

test('a finished card handing over to the next keeps its verdict in view', async () => {
  for (const [width, height] of [[1180, 780], [900, 700]]) {
    const page = await openReady({ cards: 2 }, { width, height });
    for (const key of KEYS.slice(0, 2)) await page.click(sel(key, 'go'));
    // The operator looks at the running card, the pointer resting on it.
    await page.evaluate(() => { $('.col.cards').scrollTop = 0; $('#v-offload').scrollTop = 0; });
    await page.hover('#cards article .state');
    await busy(page, true);
    const job = await jobOf(page, KEYS[0]);
    for (const index of [null, 0, 1]) await ev(page, job, { type: 'checked', index, label: '', ok: true, problems: 0 });
    await ev(page, job, done('A001'));
    await busy(page, false);
    await h.tick(page, 250);
    assert.equal(await stateOf(page, KEYS[1]), 'running');
    const seen = await page.evaluate(() => {
      const col = $('.col.cards');
      const scroller = col.scrollHeight > col.clientHeight ? col : $('#v-offload');
      const view = scroller.getBoundingClientRect();
      const r = $('#cards .verdict').getBoundingClientRect();
      return { top: r.top - view.top, bottom: view.bottom - r.bottom };
    });
    assert.ok(seen.top >= 0 && seen.bottom >= 0, `${width}x${height}: verdict in view ${JSON.stringify(seen)}`);
    await h.shot(page, `handover-${width}x${height}`);
    await h.close(page);
  }
});

test('a card started from below the fold shows its stop button', async () => {
  const page = await openReady({ cards: 3 }, { height: 700 });
  await page.click(sel(KEYS[2], 'go'));
  const r = await page.evaluate(k => {
    const b = $(`#cards article[data-key="${k}"] [data-act="stop"]`).getBoundingClientRect();
    return { bottom: b.bottom, inner: innerHeight };
  }, KEYS[2]);
  assert.ok(r.bottom <= r.inner, JSON.stringify(r));
  await h.close(page);
});

test('a control whose action changes does not keep the focus; Enter then starts nothing', async () => {
  const cases = [
    ['"take out of the queue" turning into "stop"', async page => {
      await page.click(sel(KEYS[0], 'go'));
      await page.click(sel(KEYS[1], 'go'));
      await page.focus(sel(KEYS[1], 'unqueue'));
      await ev(page, await jobOf(page, KEYS[0]), done('A001'));
      await h.tick(page, 250);
      assert.equal(await stateOf(page, KEYS[1]), 'running');
    }],
    ['Enter in a roll input', async page => {
      await page.focus(`#roll-${KEYS[0].replace(/:/g, '\\:')}`);
      await page.keyboard.press('Enter');
      assert.equal(await stateOf(page, KEYS[0]), 'running');
    }],
    ['Enter on "offload"', async page => {
      await page.focus(sel(KEYS[0], 'go'));
      await page.keyboard.press('Enter');
      assert.equal(await stateOf(page, KEYS[0]), 'running');
    }],
    ['closing the project sheet with Enter', async page => {
      await page.click('#show');
      await h.tick(page, 30);
      await page.keyboard.press('Enter');
      await h.tick(page, 300);
    }],
    ['"keep going" on the quit sheet', async page => {
      await h.emit(page, 'qor-confirm-quit', null);
      await page.keyboard.press('Enter');
      assert.equal(await page.evaluate(() => $('#quitSheet').hidden), true);
    }],
    ['"stop" of a card that then stopped', async page => {
      await page.click(sel(KEYS[0], 'go'));
      await page.focus(sel(KEYS[0], 'stop'));
      await page.keyboard.press('Enter');
      await ev(page, await jobOf(page, KEYS[0]), { type: 'stopped', message: 'stopped by the operator' });
    }],
  ];
  for (const [name, act] of cases) {
    const page = await openReady();
    await act(page);
    const focused = await page.evaluate(() => document.activeElement.dataset.act || document.activeElement.id || document.activeElement.tagName);
    assert.ok(!['stop', 'unqueue', 'go'].includes(focused), `${name}: focus on ${focused}`);
    const before = [await starts(page), (await h.callsOf(page, 'cancel')).length];
    const states = await page.evaluate(() => [...cards.values()].map(c => c.state));
    await page.keyboard.press('Enter');
    await h.tick(page, 0);
    assert.deepEqual([await starts(page), (await h.callsOf(page, 'cancel')).length], before, `${name}: Enter did nothing`);
    assert.deepEqual(await page.evaluate(() => [...cards.values()].map(c => c.state)), states, name);
    assert.deepEqual(await h.problems(page), [], name);
    await h.close(page);
  }
});

test('a preflight answer counts only for the options shown', async () => {
  const cases = [
    ['a new roll typed while the answer for the old one was out', async page => {
      await page.focus(`#roll-${KEYS[0].replace(/:/g, '\\:')}`);
      await page.keyboard.press('End');
      await page.keyboard.type('9');
    }, 'A0019', 'SHOW'],
    ['the project changed in the sheet', async page => {
      await page.click('#show');
      await h.tick(page, 30);
      await page.fill('#fProject', 'OTHER');
      await page.click('#sheetDone');
      await h.tick(page, 0);
    }, 'A001', 'OTHER'],
  ];
  for (const [name, change, roll, project] of cases) {
    const page = await openReady({ cards: 1 });
    // The card is ready; its options are asked about again and the answer held.
    await page.evaluate(() => { window.__fake.hold.preflight = true; });
    await page.evaluate(() => preflight(cards.get($('#cards article').dataset.key)));
    await h.tick(page, 300);
    await change(page);
    // The answer for the old options comes back within the pause.
    await page.evaluate(() => window.__fake.release(window.__fake.held.length - 1));
    await h.tick(page, 100);
    assert.equal(await page.evaluate(() => $('#cards .go').disabled), true, `${name}: not for these options`);
    await page.keyboard.press('Enter');
    await page.click(sel(KEYS[0], 'go'), { force: true });
    assert.equal(await starts(page), 0, name);
    // The answer for the options shown enables it.
    await h.tick(page, 300);
    const held = await page.evaluate(() => window.__fake.held.map(x => [x.done, x.args.opts.roll, x.args.opts.project]));
    assert.deepEqual(held.at(-1), [false, roll, project], name);
    await page.evaluate(() => window.__fake.release(window.__fake.held.length - 1));
    await h.tick(page, 0);
    await page.click(sel(KEYS[0], 'go'));
    const [start] = await h.callsOf(page, 'start');
    assert.deepEqual([start.opts.roll, start.opts.project], [roll, project], name);
    await h.close(page);
  }
});

test('volumes answers in reverse order: only the newest is applied', async () => {
  const page = await openReady({ cards: 1 });
  await page.evaluate(() => { window.__fake.hold.volumes = true; });
  await h.tick(page, 1500);
  await h.tick(page, 1500);
  // The newer answer (B pulled) comes first, the older (B still there) after it.
  const answer = (i, list) => page.evaluate(([j, l]) => window.__fake.release(window.__fake.held.length - j, l), [i, list]);
  await answer(1, [CARDS[0], A]);
  await h.tick(page, 0);
  await answer(2, [CARDS[0], A, B]);
  await h.tick(page, 0);
  assert.deepEqual(await page.evaluate(() => $$('#drives .drive').map(d => d.dataset.name)), ['A (/media/A)']);
  assert.deepEqual(await page.evaluate(() => ticked().map(v => v.mount)), ['/media/A']);
  await h.close(page);
});

test('a focused drive chip in the check view keeps the focus through the polls of a copy', async () => {
  const page = await openReady({ cards: 1 });
  await page.click('.tabs [data-tab="check"]');
  await page.focus('#checkDrives [data-check="/media/B"]');
  await page.evaluate(() => { document.activeElement.__mark = 1; });
  for (let i = 1; i <= 3; i++) {
    await page.evaluate(n => { window.__fake.replies.volumes = vols.map(v => (isCard(v) ? v : { ...v, free: v.free - n * 1e9 })); }, i);
    await h.tick(page, 1500);
  }
  assert.deepEqual(await page.evaluate(() => [document.activeElement.dataset.check, document.activeElement.__mark]), ['/media/B', 1]);
  await page.keyboard.press('Enter');
  assert.deepEqual(await h.callsOf(page, 'check'), [{ job: 'check-1', path: '/media/B' }]);
  await h.close(page);
});

test('a lit offload button starts its card while the same options are asked about again', async () => {
  const page = await openReady({ cards: 1 });
  await page.evaluate(() => { window.__fake.hold.preflight = true; });
  // A drive unticked and ticked again: the options are those of the last
  // answer, and they are asked about again.
  const drive = `#drives [data-vol="${B.id}"]`;
  await page.click(drive);
  await h.tick(page, 0);
  assert.equal(await page.evaluate(() => $('#cards .go').disabled), true, 'one drive less: not these options');
  await page.click(drive);
  await h.tick(page, 300);
  assert.ok(await page.evaluate(() => window.__fake.held.some(x => x.cmd === 'preflight' && !x.done)), 'the question is out');
  assert.equal(await page.evaluate(() => $('#cards .go').disabled), false, 'the answer for these options still holds');
  await page.click(sel(KEYS[0], 'go'));
  assert.equal(await starts(page), 1, 'a lit button started nothing');
  await h.close(page);
});

// Six cards, so the column scrolls at every size.
const SIX = ['S1', 'S2', 'S3', 'S4', 'S5', 'S6'].map((n, i) => vol(`${20 + i}:${20 + i}`, n, { card: 'ARRI' }));
const SIX_KEYS = SIX.map(v => 'v:' + v.id);
const sixSetup = () => ({
  replies: { settings_load: { project: 'SHOW', drives: { [A.name]: true, [B.name]: true } }, volumes: [...SIX, A, B] },
  rules: SIX.map((v, i) => ({ cmd: 'card_info', when: { mount: v.mount }, reply: cardInfo({ roll: `A00${i + 1}` }) })),
});

test('the hand-over to the next card moves nothing under the pointer, at every size and every ending', async () => {
  const endings = [
    ['pass', done('A001')],
    ['fail', { ...done('A001'), result: 'FAIL', safe: false, verified: [] }],
    ['stop', { type: 'stopped', message: 'stopped by the operator' }],
  ];
  for (const [width, height] of [[1180, 780], [900, 700], [1920, 1080]]) {
    for (const [ending, event] of endings) {
      const name = `${width}x${height} ${ending}`;
      const page = await h.open(sixSetup(), { width, height });
      await h.tick(page, 300);
      await page.evaluate(k => { startCard(cards.get(k[0])); startCard(cards.get(k[1])); }, SIX_KEYS);
      await busy(page, true);
      // The operator has scrolled down to the last card and aims at its button.
      await page.evaluate(() => { const s = cardScroller(); s.scrollTop = s.scrollHeight; });
      const aim = sel(SIX_KEYS[5], 'go');
      const box = await page.locator(aim).boundingBox();
      const x = box.x + box.width / 2, y = box.y + box.height / 2;
      await page.mouse.move(x, y);
      const above = await page.evaluate(k => tileOf(cards.get(k)).getBoundingClientRect().top < cardScroller().getBoundingClientRect().top, SIX_KEYS[1]);
      assert.ok(above, `${name}: the next card lies above the view`);
      await ev(page, await jobOf(page, SIX_KEYS[0]), event);
      await busy(page, false);
      await h.tick(page, 250);
      assert.equal(await stateOf(page, SIX_KEYS[1]), 'running', name);
      if (width === 1180 && ending === 'pass') await h.shot(page, 'handover-pointer-1180x780');
      if (ending === 'pass') await h.shot(page, `handover-${width}x${height}-after`);
      const under = await page.evaluate(([px, py]) => {
        const el = document.elementFromPoint(px, py);
        const b = el && el.closest('button');
        return b ? `${b.closest('article').dataset.key} ${b.textContent}` : String(el && el.className);
      }, [x, y]);
      assert.equal(under, `${SIX_KEYS[5]} queue A006`, name);
      await page.mouse.click(x, y);
      assert.equal(await stateOf(page, SIX_KEYS[5]), 'queued', name);
      assert.equal(await stateOf(page, SIX_KEYS[2]), 'ready', name);
      // Once the pointer leaves the cards, the started card is brought in.
      await page.mouse.move(width / 2, 20);
      const seen = await page.evaluate(k => {
        const view = cardScroller().getBoundingClientRect();
        const stop = $(`#cards article[data-key="${k}"] [data-act="stop"]`).getBoundingClientRect();
        return stop.top >= view.top && stop.bottom <= view.bottom;
      }, SIX_KEYS[1]);
      assert.ok(seen, `${name}: the running card's stop button is in view once the pointer left`);
      assert.deepEqual(await h.problems(page), [], name);
      await h.close(page);
    }
  }
});

test('a ready card\'s offload button stays lit while another card is plugged in', async () => {
  const page = await openReady({ cards: 1 });
  assert.equal(await page.evaluate(() => $('#cards .go').disabled), false);
  const mine = async () => (await h.callsOf(page, 'preflight')).filter(a => a.opts.source === CARDS[0].mount).length;
  const asked = await mine();
  await page.evaluate(() => { window.__fake.hold.preflight = true; window.__fake.hold.card_info = true; });
  await h.setVolumes(page, [CARDS[0], CARDS[1], A, B]);
  await h.tick(page, 1500 + 300);
  assert.equal(await page.evaluate(k => $(`#cards article[data-key="${k}"] .go`).disabled, KEYS[0]), false, 'still lit');
  assert.equal(await mine(), asked, 'its answer still holds: not asked again');
  await page.click(sel(KEYS[0], 'go'));
  assert.equal(await starts(page), 1);
  await h.close(page);
});

test('Enter starts a card only where the focus can be seen', async () => {
  const page = await openReady({ cards: 1 });
  // A click on the tile's text: no visible focus, Enter does nothing.
  await page.click(`#cards article[data-key="${KEYS[0]}"] .dest-path`);
  await page.keyboard.press('Enter');
  await h.tick(page, 0);
  assert.equal(await starts(page), 0, 'a click on text then Enter');
  // The roll field shows its focus: Enter starts the card.
  await page.click(`#roll-${KEYS[0].replace(/:/g, '\\:')}`);
  await page.keyboard.press('Enter');
  await h.tick(page, 0);
  assert.equal(await starts(page), 1, 'Enter in the roll field');
  await h.close(page);
});

test('a refused start is worded by its cause', async () => {
  const cases = [
    ['the shell busy with another offload', 'another offload is running', 'another offload is running. it must finish first; then offload this card.'],
    ['the shell busy with something else', 'something else is running', 'something else is running. it must finish first; then offload this card.'],
    ['a destination gone', 'destination /media/B is not mounted', 'A001 did not start: destination /media/B is not mounted.'],
    ['the system refused a thread', 'the job could not be started: the system refused a new thread',
      'A001 did not start: the job could not be started: the system refused a new thread.'],
  ];
  for (const [name, refusal, note] of cases) {
    const page = await openReady({ cards: 1 });
    await page.evaluate(r => { window.__fake.rules.unshift({ cmd: 'start', reject: r }); }, refusal);
    await page.click(sel(KEYS[0], 'go'));
    await h.tick(page, 300);
    assert.equal(await stateOf(page, KEYS[0]), 'ready', name);
    assert.ok((await page.evaluate(() => $$('#cards .note.warn').map(n => n.textContent))).includes(note), name);
    if (name === 'a destination gone') await h.shot(page, 'refused-start');
    await h.close(page);
  }
});

test('a double click on a card button acts once, and its second click takes nothing that slid under it', async () => {
  const cases = [
    ['stop', async page => {
      await page.click(sel(KEYS[0], 'go'));
      await page.dblclick(sel(KEYS[0], 'stop'));
      assert.equal((await h.callsOf(page, 'cancel')).length, 1);
    }],
    ['take out of the queue', async page => {
      await page.click(sel(KEYS[0], 'go'));
      await page.click(sel(KEYS[1], 'go'));
      await page.dblclick(sel(KEYS[1], 'unqueue'));
      assert.equal(await stateOf(page, KEYS[1]), 'ready');
      assert.equal(await page.evaluate(() => document.activeElement.matches('.rollin')), false, 'no roll field took the focus');
    }],
    ['report and show copy', async page => {
      await page.click(sel(KEYS[0], 'go'));
      await ev(page, await jobOf(page, KEYS[0]), done('A001'));
      await page.dblclick(sel(KEYS[0], 'report'));
      await page.dblclick(sel(KEYS[0], 'reveal'));
      assert.equal((await h.callsOf(page, 'open_path')).length, 1);
      assert.equal((await h.callsOf(page, 'reveal')).length, 1);
    }],
  ];
  for (const [name, act] of cases) {
    const page = await openReady({ cards: 2 });
    await act(page);
    assert.deepEqual(await h.problems(page), [], name);
    await h.close(page);
  }
});

test('shrinking the window during a copy keeps the stop button in view', async () => {
  for (const [width, height] of [[1180, 520], [900, 480]]) {
    const page = await openReady({ cards: 2 });
    await page.click(sel(KEYS[1], 'go'));
    await ev(page, await jobOf(page, KEYS[1]), { type: 'phase', phase: 'copy' });
    await page.mouse.move(5, 5);
    // The window's resize event comes in its own time, outside the page's clock.
    await page.evaluate(() => { window.__rs = 0; addEventListener('resize', () => { window.__rs++; }); });
    await page.setViewportSize({ width, height });
    await h.until(() => page.evaluate(() => window.__rs > 0), 'a resize event');
    await h.tick(page, 100);
    const r = await page.evaluate(k => {
      const view = cardScroller().getBoundingClientRect();
      const stop = $(`#cards article[data-key="${k}"] [data-act="stop"]`).getBoundingClientRect();
      return [stop.top >= view.top, stop.bottom <= view.bottom];
    }, KEYS[1]);
    assert.deepEqual(r, [true, true], `${width}x${height}`);
    await h.close(page);
  }
});

test('a verdict that lands out of view is shown where it is, without moving the field being typed in', async () => {
  for (const [width, height] of [[1180, 700], [900, 700]]) {
    const name = `${width}x${height}`;
    const page = await h.open(sixSetup(), { width, height });
    await h.tick(page, 300);
    await page.evaluate(k => startCard(cards.get(k)), SIX_KEYS[0]);
    const field = `#roll-${SIX_KEYS[4].replace(/:/g, '\\:')}`;
    await page.evaluate(() => { const s = cardScroller(); s.scrollTop = s.scrollHeight; });
    await page.focus(field);
    await page.keyboard.press('End');
    const top = () => page.evaluate(f => document.querySelector(f).getBoundingClientRect().top, field);
    const before = await top();
    await ev(page, await jobOf(page, SIX_KEYS[0]), { ...done('A001'), result: 'FAIL', safe: false, verified: [] });
    await page.keyboard.type('9');
    await h.tick(page, 0);
    assert.ok(Math.abs((await top()) - before) < 1, `${name}: the field stays put`);
    assert.deepEqual(await page.evaluate(() => [$('#seeVerdict').hidden, $('#seeVerdict').textContent]), [false, "↑ A001: don't format"], name);
    await h.shot(page, `verdict-above-${name}`);
    // The marker covers nothing: the name of a tile brought to the top of
    // what the column shows takes a click aimed at it, the marker still up.
    await page.evaluate(k => $(`#cards article[data-key="${k}"] .card-name`).scrollIntoView({ block: 'start' }), SIX_KEYS[2]);
    await h.tick(page, 0);
    await h.until(() => page.evaluate(() => !$('#seeVerdict').hidden), 'the marker shown again after the scroll');
    const hit = await page.evaluate(k => {
      const el = $(`#cards article[data-key="${k}"] .card-name`);
      const r = el.getBoundingClientRect();
      const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return [$('#seeVerdict').hidden, !!at && el.contains(at), at ? at.id || at.className : null];
    }, SIX_KEYS[2]);
    assert.deepEqual(hit.slice(0, 2), [false, true], `${name}: the click lands on ${hit[2]}`);
    await h.shot(page, `verdict-above-top-name-${name}`);
    await page.click('#seeVerdict');
    const seen = await page.evaluate(() => {
      const view = cardScroller().getBoundingClientRect();
      const r = $('#cards .verdict').getBoundingClientRect();
      return r.top >= view.top && r.bottom <= view.bottom;
    });
    assert.ok(seen, `${name}: the verdict in view`);
    assert.equal(await page.evaluate(() => $('#seeVerdict').hidden), true, name);
    assert.deepEqual(await h.problems(page), [], name);
    await h.close(page);
  }
});

// The web view keeps a tooltip up after a click has drawn its button away,
// until the pointer moves: one that only repeats its button's label hangs
// over what came in the button's place. A title is for words the button
// does not show: an icon's, or a label cut to fit.
test('no button carries a title that only repeats its label, in any state of the tiles', async () => {
  const LONG = vol('3:3', 'LONG', { name: 'a drive whose name is far too long to fit on its chip (/media/op/LONG)', mount: '/media/op/LONG' });
  const s = setup({ cards: 3 });
  s.replies.volumes.push(LONG);
  const page = await h.open(s);
  await h.tick(page, 300);
  const look = () => page.evaluate(() => $$('button').filter(b => b.getClientRects().length).map(b => {
    const label = b.innerText.replace(/\s+/g, ' ').trim();
    // a name cut by the page shows only a part of itself
    const cut = [b, ...$$('*', b)].some(n => n.scrollWidth > n.clientWidth + 1) ||
      $$('.cut-mid[data-cut]', b).some(n => n.textContent !== n.dataset.cut);
    return { label, whole: b.dataset.whole ?? label, title: b.title, cut };
  }));
  const repeats = list => list.filter(b => b.title && b.title === b.label && !b.cut).map(b => b.label);
  const cutBare = list => list.filter(b => b.cut && b.label && b.title !== b.whole).map(b => b.label);
  const states = [
    ['ready, one lit', async () => {}],
    ['running, queued, and a card that would queue', async () => {
      await page.click(sel(KEYS[0], 'go'));
      await page.click(sel(KEYS[1], 'go'));
      await busy(page, true);
    }],
    ['safe, the next running', async () => {
      await ev(page, await jobOf(page, KEYS[0]), done('A001'));
      await busy(page, false);
      await h.tick(page, 250);
    }],
    ['stopped, failed, and a roll cut to fit', async () => {
      await ev(page, await jobOf(page, KEYS[1]), { type: 'stopped', message: 'stopped by the operator' });
      await page.fill(`#roll-${KEYS[2].replace(/:/g, '\\:')}`, 'W'.repeat(40));
      await h.tick(page, 300);
    }],
    ['the check view', async () => {
      await page.click('.tabs [data-tab="check"]');
      await h.tick(page, 0);
    }],
  ];
  for (const [name, act] of states) {
    await act();
    const list = await look();
    await h.shot(page, `titles-${name.replace(/\W+/g, '-')}`);
    assert.deepEqual(repeats(list), [], `${name}: titles that repeat the label`);
    assert.deepEqual(cutBare(list), [], `${name}: labels cut without their whole text on hover`);
  }
  // The cut labels were there to be seen: the roll's button and the chip.
  await page.click('.tabs [data-tab="offload"]');
  assert.equal(await page.evaluate(k => tileOf(cards.get(k)).querySelector('.go').title, KEYS[2]), `offload ${'W'.repeat(40)}`);
  await page.click('.tabs [data-tab="check"]');
  assert.equal(await page.evaluate(() => $$('#checkDrives .chk').map(b => b.title).filter(Boolean).join()), LONG.name);
  // A tab put away keeps its buttons' titles: the way back shows them at once.
  await h.tick(page, 300);
  assert.equal(await page.evaluate(k => tileOf(cards.get(k)).querySelector('.go').title, KEYS[2]), `offload ${'W'.repeat(40)}`);
  assert.deepEqual(await h.problems(page), []);
  await h.close(page);
});

// Below 980 px the drives go under the cards and the whole view scrolls in
// place of the cards' column: what the operator was looking at stays in view
// across the switch, either way.
test('switching between one column and two keeps in view what the operator was looking at', async () => {
  const view = page => page.evaluate(() => cardView());
  const boxOf = (page, q) => page.evaluate(s => document.querySelector(s).getBoundingClientRect().toJSON(), q);
  const tileSel = k => `#cards article[data-key="${k}"]`;
  const field = `#roll-${SIX_KEYS[4].replace(/:/g, '\\:')}`;
  const inView = (v, r) => r.top >= v.top - 1 && r.bottom <= v.bottom + 1;
  // Something the operator does that may scroll the cards; once it did, the
  // page hears of it (a frame later) before the operator does anything else.
  const scrolling = async (page, fn, arg) => {
    await page.evaluate(() => { window.__heard = false; window.__from = cardScroller().scrollTop; });
    await page.evaluate(fn, arg);
    if (await page.evaluate(() => cardScroller().scrollTop !== window.__from)) {
      await h.until(() => page.evaluate(() => window.__heard), 'the page heard the cards scroll');
    }
  };
  // The cards scrolled until an edge of a tile lies at that edge of the
  // view; twice, as the cards' heading sticks once the view scrolls.
  const scrollTill = async (page, key, edge) => {
    for (let i = 0; i < 2; i++) {
      await scrolling(page, ([k, e]) => {
        cardScroller().scrollTop += tileOf(cards.get(k)).getBoundingClientRect()[e] - cardView()[e];
      }, [key, edge]);
    }
  };
  const cases = [
    ['the running card at the bottom', async page => {
      await scrolling(page, k => startCard(cards.get(k)), SIX_KEYS[5]);
      await ev(page, await jobOf(page, SIX_KEYS[5]), { type: 'phase', phase: 'copy' });
      await scrollTill(page, SIX_KEYS[5], 'bottom');
      return async () => {
        const v = await view(page);
        const tile = await boxOf(page, tileSel(SIX_KEYS[5]));
        const stop = await boxOf(page, sel(SIX_KEYS[5], 'stop'));
        return tile.top >= v.top - 1 && inView(v, stop) ? null : { v, tile, stop };
      };
    }],
    ['the tile at the top of the view', async page => {
      await scrollTill(page, SIX_KEYS[2], 'top');
      return async () => {
        const v = await view(page);
        const tile = await boxOf(page, tileSel(SIX_KEYS[2]));
        return Math.abs(tile.top - v.top) <= 1 ? null : { v, tile };
      };
    }],
    ['the roll field with the focus', async page => {
      await scrollTill(page, SIX_KEYS[5], 'bottom');
      await scrolling(page, f => document.querySelector(f).focus(), field);
      return async () => {
        const v = await view(page);
        const r = await boxOf(page, field);
        return inView(v, r) ? null : { v, r };
      };
    }],
  ];
  const resize = async (page, width) => {
    const was = await page.evaluate(() => window.__switches);
    await page.setViewportSize({ width, height: 780 });
    await h.until(() => page.evaluate(n => window.__switches > n, was), `the layout switched at ${width}`);
    await h.tick(page, 0);
  };
  for (const [name, prepare] of cases) {
    for (const [from, to] of [[1180, 900], [900, 1180]]) {
      const page = await h.open(sixSetup(), { width: from, height: 780 });
      await h.tick(page, 300);
      await page.evaluate(() => {
        window.__switches = 0;
        matchMedia('(max-width: 980px)').addEventListener('change', () => { window.__switches++; });
        document.addEventListener('scroll', () => { window.__heard = true; }, { capture: true, passive: true });
      });
      await page.mouse.move(5, 5);
      const check = await prepare(page);
      assert.equal(await check(), null, `${name} at ${from}: in view to begin with`);
      for (const [i, width] of [to, from].entries()) {
        await resize(page, width);
        await h.shot(page, `layout-${name.replace(/\W+/g, '-')}-${from}-${i ? 'back' : 'to'}-${width}`);
        assert.equal(await check(), null, `${name}: ${from} to ${to}${i ? ' and back' : ''}`);
      }
      assert.deepEqual(await h.problems(page), [], name);
      await h.close(page);
    }
  }
});
