// Card tiles: card information, roll, preflight with its advice and fixes,
// the offload button and the keys that start a card.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('../harness');
const { vol, cardInfo } = h;

before(h.setUp);
after(h.tearDown);

const CARD = vol('7:7', 'CARD', { card: 'ARRI' });
const A = vol('1:1', 'A');
const B = vol('2:2', 'B');
const base = (more = {}) => ({
  replies: {
    settings_load: { project: 'SHOW', drives: { 'A (/media/A)': true, 'B (/media/B)': true } },
    volumes: [CARD, A, B],
    card_info: cardInfo(),
    ...more,
  },
});

const tile = page => page.evaluate(() => {
  const t = $('#cards article');
  const go = $('.go', t);
  return {
    cls: t.className,
    go: go ? [go.textContent, go.disabled] : null,
    dest: $('.dest-path', t) && !$('.dest-path', t).classList.contains('off') ? $('.dest-path', t).textContent : '',
    notes: $$('.card-main > .notes > .note', t).map(n => `${n.classList.contains('warn') ? 'warn' : 'info'}: ${n.textContent.trim()}`),
    chip: $('.chip', t) ? $('.chip', t).textContent : null,
    meta: $('.card-meta', t).textContent,
  };
});

test('a card is read, its roll suggested and preflighted with the options of the page', async () => {
  const page = await h.open(base({ suggest_roll: 'B007' }), { settle: false });
  await h.tick(page, 0);
  assert.deepEqual((await h.callsOf(page, 'suggest_roll')), [{ project: 'SHOW' }]);
  assert.deepEqual(await h.callsOf(page, 'card_info'), [{ mount: '/media/CARD', min_copies: 2 }]);
  assert.deepEqual(await h.callsOf(page, 'preflight'), [], 'not before 250 ms');
  await h.tick(page, 249);
  assert.deepEqual(await h.callsOf(page, 'preflight'), []);
  await h.tick(page, 1);
  const pf = await h.callsOf(page, 'preflight');
  assert.equal(pf.length, 1);
  assert.equal(JSON.stringify(pf[0].opts), JSON.stringify({
    source: '/media/CARD', dests: ['/media/A', '/media/B'], project: 'SHOW', roll: 'B007', date: null, operator: null,
    hash: 'xxh64', min_copies: 2, again: false, retry: false }), 'all ten keys, in order');
  const t = await tile(page);
  assert.deepEqual(t.go, ['offload B007', false]);
  assert.equal(t.dest, 'goes to SHOW / 2025-06-14 / B007 on 2 drives');
  assert.equal(t.chip, 'ARRI');
  assert.equal(t.meta, '64.0 GB · 412 files');
  assert.deepEqual(t.notes, []);
  await h.close(page);
});

test('roll suggestion: from the clips, A001 without a project, else from the shell, A001 when it fails', async () => {
  const cases = [
    [{ roll: 'C012' }, 'SHOW', {}, 'C012'],
    [{}, '', {}, 'A001'],
    [{}, 'SHOW', { replies: { suggest_roll: 'A004' } }, 'A004'],
    [{}, 'SHOW', { rejects: { suggest_roll: 'no' } }, 'A001'],
    [{}, 'SHOW', { replies: { suggest_roll: null } }, 'A001'],
    [{ roll: null }, 'SHOW', { replies: { suggest_roll: '  ' } }, 'A001'],
  ];
  for (const [info, project, bridge, want] of cases) {
    const page = await h.open({ replies: { settings_load: { project }, volumes: [CARD, A], card_info: cardInfo(info),
      ...(bridge.replies || {}) }, rejects: bridge.rejects || {} });
    assert.equal(await page.evaluate(() => cards.get('v:7:7').roll), want, JSON.stringify([info, project, bridge]));
    await h.close(page);
  }
  // A roll input focused before its suggestion arrives shows the suggestion.
  const page = await h.open({ replies: { settings_load: { project: 'SHOW' }, volumes: [CARD, A], card_info: cardInfo() },
    hold: { suggest_roll: true } });
  await page.focus('#cards .rollin');
  await page.evaluate(() => window.__fake.release(window.__fake.held.findIndex(x => x.cmd === 'suggest_roll'), 'A007'));
  await h.tick(page, 0);
  assert.deepEqual(await page.evaluate(() => [$('#cards .rollin').value, $('#cards .go').textContent, document.activeElement.id]),
    ['A007', 'offload A007', 'roll-v:7:7']);
  await h.close(page);
});

test('status line and head from the card information', async () => {
  const offloads = (verified) => [
    { end: '', project: 'OLD', result: 'FAIL', roll: 'X', verified: [] },
    { end: '', project: 'SHOW', result: 'PASS', roll: 'A001', verified },
  ];
  const cases = [
    ['card_info pending', null, null, ['info: reading the card ...'], '', null],
    ['card_info rejected', null, 'cannot read folder /media/CARD: gone', ['warn: cannot read folder /media/CARD: gone'], '', null],
    ['empty card', cardInfo({ empty: true, camera: 'Unknown', size: '0 B', files: 0 }), null, ['warn: this card is empty'], '0 B · 0 files', null],
    ['enough copies', cardInfo({ copies: 2, safe: true, offloads: offloads(['a', 'b']), camera: 'Blackmagic (BRAW)' }), null,
      ['info: already offloaded as SHOW/A001, 2 verified copies. safe to format.'], '64.0 GB · 412 files', 'Blackmagic'],
    ['too few copies', cardInfo({ copies: 1, offloads: offloads(['a']), camera: 'Canon (C70) (x)' }), null,
      ['info: already offloaded as SHOW/A001, 1 verified copy. not safe to format yet.'], '64.0 GB · 412 files', 'Canon'],
    // The shell's word decides, never the count against the setting.
    ['two copies the shell does not call safe', cardInfo({ copies: 2, safe: false, offloads: offloads(['a', 'b']) }), null,
      ['info: already offloaded as SHOW/A001, 2 verified copies. not safe to format yet.'], '64.0 GB · 412 files', 'ARRI'],
    ['one copy the shell calls safe', cardInfo({ copies: 1, safe: true, offloads: offloads(['a']) }), null,
      ['info: already offloaded as SHOW/A001, 1 verified copy. safe to format.'], '64.0 GB · 412 files', 'ARRI'],
    ['camera without parentheses at its end', cardInfo({ camera: 'RED (V-RAPTOR) 8K' }), null, [], '64.0 GB · 412 files', 'RED (V-RAPTOR) 8K'],
    // The same files offloaded from another volume protect that card only.
    ['a twin offloaded from another volume', cardInfo({ same_files: [{ ...offloads(['a'])[1], card_uuid: '9:9' }] }), null,
      ['info: a card with the same files was offloaded as SHOW/A001 from another volume. this card has no copy yet.'], '64.0 GB · 412 files', 'ARRI'],
    ['a twin whose volume was not recorded', cardInfo({ same_files: [{ ...offloads(['a'])[1], card_uuid: null }] }), null,
      ["info: a card with the same files was offloaded as SHOW/A001, but its card's volume was not recorded. this card has no provable copy yet."],
      '64.0 GB · 412 files', 'ARRI'],
    ['a copy whose check failed', cardInfo({ copies: 1, offloads: offloads(['a', 'b']),
      failed_checks: [{ copy: '/media/B/SHOW/2025-06-14/A001', drive: 'B (/media/B)', end: '2025-03-07 14:05:09' }] }), null,
      ['warn: the copy on B (/media/B) failed its check (2025-03-07 14:05:09). it no longer counts.',
        'info: already offloaded as SHOW/A001, 1 verified copy. not safe to format yet.'], '64.0 GB · 412 files', 'ARRI'],
  ];
  for (const [name, info, reject, notes, meta, chip] of cases) {
    const setup = base(info ? { card_info: info } : {});
    if (reject) setup.rejects = { card_info: reject };
    if (!info && !reject) setup.hold = { card_info: true };
    const page = await h.open(setup);
    await h.tick(page, 300);
    const t = await tile(page);
    assert.deepEqual(t.notes, notes, name);
    assert.equal(t.meta, meta, name);
    assert.equal(t.chip, chip, name);
    const sent = (await h.callsOf(page, 'preflight')).length;
    assert.equal(sent, info ? 1 : 0, name + ': preflight only with card information');
    if (reject) assert.equal(await page.evaluate(() => cards.get('v:7:7').roll), 'A001', 'the roll is still suggested');
    await h.close(page);
  }
});

test('what keeps the offload button disabled and which note says why', async () => {
  const cases = [
    ['no project', { project: '', drives: { 'A (/media/A)': true } }, {},
      ['warn: set the project first. set it'], ['offload A001', true], ''],
    ['no drive ticked', { project: 'SHOW', drives: { 'A (/media/A)': false, 'B (/media/B)': false } }, {},
      ['warn: tick at least one drive on the right.'], ['offload A001', true], 'goes to SHOW / 2025-06-14 / A001 on 0 drives'],
    ['refused', { project: 'SHOW', drives: { 'A (/media/A)': true, 'B (/media/B)': true } },
      { preflight: { ok: false, error: 'A001 is not a valid roll name', lines: [] } },
      ['warn: A001 is not a valid roll name'], ['offload A001', true], 'goes to SHOW / 2025-06-14 / A001 on 2 drives'],
    ['one drive, two needed', { project: 'SHOW', drives: { 'A (/media/A)': true, 'B (/media/B)': false } }, {},
      ["info: only 1 drive ticked. the card won't be safe to format until it has 2 verified copies."], ['offload A001', false],
      'goes to SHOW / 2025-06-14 / A001 on 1 drive'],
    ['a later shoot date', { project: 'SHOW', date: '2025-07-01', drives: { 'A (/media/A)': true, 'B (/media/B)': true } }, {},
      [], ['offload A001', false], 'goes to SHOW / 2025-07-01 / A001 on 2 drives'],
  ];
  for (const [name, settings, replies, notes, go, dest] of cases) {
    const page = await h.open({ replies: { volumes: [CARD, A, B], card_info: cardInfo(), settings_load: settings, ...replies } });
    await h.tick(page, 300);
    if (!settings.project) await page.evaluate(() => closeSheet()); // it opens by itself without a project
    await h.tick(page, 300);
    const t = await tile(page);
    assert.deepEqual(t.notes, notes, name);
    assert.deepEqual(t.go, go, name);
    assert.equal(t.dest, dest, name);
    await h.close(page);
  }
  // "set it" opens the project sheet
  const page = await h.open({ replies: { volumes: [CARD, A], card_info: cardInfo(), settings_load: { project: '' } } });
  await h.tick(page, 500);
  await page.evaluate(() => closeSheet());
  await h.tick(page, 0);
  await page.click('#cards [data-act="project"]');
  assert.equal(await page.evaluate(() => $('#sheet').hidden), false);
  await h.close(page);
});

test('the offload button says queue while another card runs, card while the roll is empty', async () => {
  const page = await h.open(base());
  await h.tick(page, 300);
  await page.evaluate(() => { current = 'v:other'; renderCards(); });
  assert.deepEqual((await tile(page)).go, ['queue A001', false]);
  await page.evaluate(() => { current = 'v:7:7'; renderCards(); });
  assert.deepEqual((await tile(page)).go, ['offload A001', false]);
  await page.fill('#cards .rollin', '');
  assert.deepEqual((await tile(page)).go, ['offload card', true]);
  assert.equal((await tile(page)).dest, '');
  await h.close(page);
});

test('preflight advice and its one-click fixes', async () => {
  const cases = [
    { error: 'this card was already offloaded. Re-run with --again to copy it again anyway.',
      text: 'This exact card was already offloaded. copy it again anyway', sends: { again: true, retry: false } },
    { error: 'SHOW/2025-06-14/A001 already exists and is not empty. Never overwriting. It looks like an unfinished attempt: re-run with --retry to clear it and start over.',
      text: 'A001 has an unfinished copy on a drive from an earlier try. clear it and start over', sends: { again: false, retry: true } },
    { error: 'roll A001 was already used for a DIFFERENT card in SHOW. Pick another roll.',
      text: 'A001 was already used for a different card on SHOW. use the next roll name', sends: { roll: 'A002', again: false, retry: false } },
    { error: 'SHOW/2025-06-14/A001 already exists and is not empty. Never overwriting.',
      text: 'A001 already exists on a drive and is finished. Pick another roll name.' },
    // The drive of a finished roll folder is named; when the folder is this
    // card's own verified copy, the way out is to untick that drive.
    { error: '/media/B/SHOW/2025-06-14/A001 already exists and is not empty. Never overwriting.',
      text: 'A001 already exists on B (/media/B) and is finished. Pick another roll name.' },
    { error: '/media/B/SHOW/2025-06-14/A001 already exists and is not empty. Never overwriting.',
      info: { offloads: [{ end: '', project: 'SHOW', result: 'FAIL', roll: 'A001', verified: ['/media/B/SHOW/2025-06-14/A001'] }] },
      text: 'A001 is already finished on B (/media/B), verified. to copy it to the other drives, untick that drive, or give it another roll name. use the next roll name',
      sends: { roll: 'A002', again: false, retry: false } },
    // "copy it again anyway" on a card finished on both ticked drives: what works is said.
    { error: '/media/A/SHOW/2025-06-14/A001 already exists and is not empty. Never overwriting.',
      info: { offloads: [{ end: '', project: 'SHOW', result: 'PASS', roll: 'A001',
        verified: ['/media/A/SHOW/2025-06-14/A001', '/media/B/SHOW/2025-06-14/A001'] }] },
      text: 'A001 is already finished on A (/media/A) and B (/media/B), verified. to copy it again, give it another roll name or tick other drives. use the next roll name',
      sends: { roll: 'A002', again: false, retry: false } },
    { error: 'bad --date: not a date', text: 'bad date: not a date' },
    { error: 'drive B is FAT32. use --again or --retry, not -- alone or --', text: 'drive B is FAT32. use again or retry, not -- alone or --' },
    // The room asked for is more than the card: the margin is said.
    { error: 'B (/media/B) has 0 B free and needs 85.1 MB', text: 'B (/media/B) has 0 B free and needs 85.1 MB (the card plus a safety margin for checksums and reports)' },
  ];
  for (const c of cases) {
    const page = await h.open(base({ preflight: { ok: false, error: c.error, lines: [] }, card_info: cardInfo(c.info || {}) }), { settle: false });
    await h.tick(page, 300);
    assert.deepEqual((await tile(page)).notes, ['warn: ' + c.text], c.error + (c.info ? ' (its own copy)' : ''));
    const fix = await page.$('#cards [data-act="fix"]');
    assert.equal(!!fix, !!c.sends, c.error);
    if (!c.sends) { await h.close(page); continue; }
    await h.setReply(page, 'suggest_roll', 'A002');
    await h.setReply(page, 'preflight', { ok: true, bytes: 1, date: '2025-06-14', files: 1, lines: [], retry_clears: ['/media/A/SHOW/2025-06-14/A001'] });
    await fix.click();
    await h.tick(page, 300);
    const last = (await h.callsOf(page, 'preflight')).at(-1).opts;
    for (const [k, v] of Object.entries(c.sends)) assert.equal(last[k], v, `${c.error}: ${k}`);
    const t = await tile(page);
    assert.equal(t.go[1], false, 'the fixed card can go');
    assert.deepEqual(t.notes, c.sends.retry ? ['info: will clear the unfinished copy first'] : []);
    if (c.sends.roll) {
      assert.equal(await page.evaluate(() => [$('#cards .rollin').value, cards.get('v:7:7').rollTouched].join()), 'A002,true');
    }
    await h.close(page);
  }
});

test('"use the next roll name" keeps the roll when the shell gives none', async () => {
  const page = await h.open(base({ preflight: { ok: false, error: 'a DIFFERENT card', lines: [] } }));
  await h.tick(page, 300);
  await page.evaluate(() => { window.__fake.rejects.suggest_roll = 'ledger unreadable'; });
  await page.click('#cards [data-act="fix"]');
  await h.tick(page, 300);
  assert.equal(await page.evaluate(() => cards.get('v:7:7').roll), 'A001');
  assert.equal((await h.callsOf(page, 'preflight')).length, 1, 'nothing new to ask');
  await h.close(page);
});

test('typing a roll: one preflight per pause, the tile patched in place, fixes reset', async () => {
  const page = await h.open(base({ preflight: { ok: false, error: 'already offloaded', lines: [] } }));
  await h.tick(page, 300);
  await page.click('#cards [data-act="fix"]');
  await h.tick(page, 300);
  assert.equal((await h.callsOf(page, 'preflight')).at(-1).opts.again, true);
  await h.setReply(page, 'preflight', { ok: true, bytes: 1, date: '2025-06-14', files: 1, lines: [], retry_clears: [] });
  const input = await page.$('#cards .rollin');
  await input.click();
  await page.keyboard.press('End');
  const n = (await h.callsOf(page, 'preflight')).length;
  for (const k of ['X', 'Y', 'Z']) { await page.keyboard.type(k); await h.tick(page, 100); }
  await h.tick(page, 250);
  const pf = await h.callsOf(page, 'preflight');
  assert.equal(pf.length, n + 1, 'one request for the whole word');
  assert.equal(pf.at(-1).opts.roll, 'A001XYZ');
  assert.equal(pf.at(-1).opts.again, false, 'editing the roll drops the fix');
  const r = await page.evaluate(i => ({ same: $('#cards .rollin') === i, focused: document.activeElement === i, caret: i.selectionStart }), input);
  assert.deepEqual(r, { same: true, focused: true, caret: 7 });
  assert.deepEqual((await tile(page)).go, ['offload A001XYZ', false]);
  assert.equal((await tile(page)).dest, 'goes to SHOW / 2025-06-14 / A001XYZ on 2 drives');
  // the roll takes at most 40 characters
  await page.keyboard.type('x'.repeat(50));
  assert.equal((await page.evaluate(() => $('#cards .rollin').value)).length, 40);
  await h.close(page);
});

test('an answer overtaken by a newer request is dropped', async () => {
  const cases = [
    ['roll changed', async page => { await page.fill('#cards .rollin', 'A002'); }, 'ok'],
    ['roll emptied', async page => { await page.fill('#cards .rollin', ''); }, 'none'],
    // Another volume plugged in changes nothing of this card's answer; a
    // destination's volume changing does.
    ['a destination changed', async page => { await h.setVolumes(page, [CARD, A, { ...B, fs: 'exFAT' }]); await h.tick(page, 1200); }, 'ok'],
  ];
  for (const [name, change, after] of cases) {
    const page = await h.open(base({ card_info: cardInfo() }), { settle: false });
    await page.evaluate(() => { window.__fake.hold.preflight = true; });
    await h.tick(page, 300);
    await change(page);
    await h.tick(page, 300);
    // the first answer says no, the newer one yes; the first arrives last
    const held = await page.evaluate(() => window.__fake.held.filter(x => x.cmd === 'preflight').length);
    if (held > 1) await page.evaluate(() => window.__fake.release(1, { ok: true, retry_clears: [] }));
    await page.evaluate(() => window.__fake.release(0, { ok: false, error: 'stale answer', lines: [] }));
    await h.tick(page, 0);
    const pf = await page.evaluate(() => cards.get('v:7:7').pf);
    assert.equal(pf ? (pf.ok ? 'ok' : pf.error) : 'none', after, name);
    await h.close(page);
  }
});

test('a rejected preflight leaves the last answer', async () => {
  const page = await h.open(base());
  await h.tick(page, 300);
  await page.evaluate(() => { window.__fake.rejects.preflight = 'task failed'; preflight(cards.get('v:7:7')); });
  await h.tick(page, 300);
  assert.equal(await page.evaluate(() => cards.get('v:7:7').pf.ok), true);
  assert.deepEqual(await h.problems(page), []);
  await h.close(page);
});

test('Enter starts only the card whose tile or roll input holds the focus', async () => {
  const two = { ...base(), replies: { ...base().replies, volumes: [CARD, vol('8:8', 'CARD2', { card: 'Sony' }), A, B] } };
  const cases = [
    // where the focus is, what is started
    ['page', () => document.body.focus(), []],
    ['first tile', () => $$('#cards article')[0].focus(), ['v:7:7']],
    ['roll input of the second card', () => document.getElementById('roll-v:8:8').focus(), ['v:8:8']],
    ['second tile', () => $$('#cards article')[1].focus(), ['v:8:8']],
    ['history day picker', () => { tab('history'); $('#dayPick').focus(); }, []],
    ['drive row', () => $('#drives .drive').focus(), []],
    ['close cross of a tile', () => $('#cards .card-x').focus(), []],
    ['roll input of a card that may not go', () => { cards.get('v:8:8').pf = { ok: false, error: 'x' }; renderCards(); document.getElementById('roll-v:8:8').focus(); }, []],
    ['the offload button itself: its own click, once', () => $('#cards .go').focus(), ['v:7:7']],
  ];
  for (const [name, focus, want] of cases) {
    const page = await h.open(two);
    await h.tick(page, 300);
    await page.evaluate(() => { window.__started = []; window.startCard = c => window.__started.push(c.key); });
    await page.evaluate(focus);
    await page.keyboard.press('Enter');
    await h.tick(page, 0);
    assert.deepEqual(await page.evaluate(() => window.__started), want, name);
    await h.close(page);
  }
  // nothing without a project or without a ticked drive
  for (const settings of [{ project: '', drives: { 'A (/media/A)': true } }, { project: 'SHOW', drives: { 'A (/media/A)': false } }]) {
    const page = await h.open({ replies: { ...base().replies, settings_load: settings } });
    await h.tick(page, 500);
    await page.evaluate(() => { $('#sheet').hidden = true; setModal(); const c = cards.get('v:7:7'); c.pf = { ok: true }; c.pfFor = pfInputs(c); });
    await page.evaluate(() => { window.__started = []; window.startCard = c => window.__started.push(c.key); $('#cards article').focus(); });
    await page.keyboard.press('Enter');
    assert.deepEqual(await page.evaluate(() => window.__started), [], JSON.stringify(settings));
    await h.close(page);
  }
});
