// The check view (check and seal panels), folders dropped on the window, the
// history with its day report, the quit sheet, the update notice and the
// test script handed over by the shell.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('../harness');
const { vol, cardInfo } = h;

before(h.setUp);
after(h.tearDown);

const A = vol('1:1', 'A');
const B = vol('2:2', 'B');
const CARD = vol('7:7', 'CAM1', { card: 'ARRI' });
const base = (more = {}) => ({
  replies: { settings_load: { project: 'SHOW', drives: { 'A (/media/A)': true, 'B (/media/B)': true } }, volumes: [A, B], ...more },
});
const ev = (page, job, event) => h.emit(page, 'qor-event', { event, job });
const panels = page => page.evaluate(() => $$('#checkOut > div').map(d => {
  const r = $('.result', d);
  return {
    id: d.id,
    cls: r.className,
    head: $('h4', r).textContent,
    icon: $('h4 svg', r) ? ($('h4 svg', r).innerHTML.includes('M8 1.25') ? 'warning' : 'check') : null,
    path: $('.path', r).textContent,
    bar: $('.bar i', r) ? $('.bar i', r).style.width : null,
    stats: $$('.stats span', r).map(s => s.textContent),
    rolls: $$(':scope > div[style]', r).map(x => x.textContent),
    problems: $$(':scope > div[style]', r).map(x => $$('li', x).length),
  };
}));
const chimes = page => page.evaluate(() => window.__audio.tones.map(t => t.type));

test('check and seal panels: one counter, newest on top, painted from their events', async () => {
  const page = await h.open({ ...base(), picks: ['/home/op/SOUND'] });
  await page.click('.tabs [data-tab="check"]');
  assert.deepEqual(await page.evaluate(() => $$('#checkDrives button').map(b => [b.dataset.check, b.textContent])),
    [['/media/A', 'A (/media/A)'], ['/media/B', 'B (/media/B)']]);
  await page.click('#checkDrives [data-check="/media/B"]');
  await page.click('#sealPick');
  await h.tick(page, 0);
  assert.deepEqual(await h.callsOf(page, 'check'), [{ job: 'check-1', path: '/media/B' }]);
  assert.deepEqual(await h.callsOf(page, 'seal'), [{ job: 'seal-2', path: '/home/op/SOUND' }]);
  assert.deepEqual(await h.callsOf(page, 'pickFolder'), ['Choose a folder to seal']);
  let p = await panels(page);
  assert.deepEqual(p.map(x => [x.id, x.cls, x.head, x.path, x.bar]), [
    ['ck-seal-2', 'result run', 'sealing', '/home/op/SOUND', '0%'],
    ['ck-check-1', 'result run', 'checking', '/media/B', '0%'],
  ]);

  await ev(page, 'check-1', { type: 'check_roll', roll: '/media/B/SHOW/2025-06-14/A001' });
  await h.emit(page, 'qor-progress', { job: 'check-1', snap: { done: 424, total: 1000, rate: 100, eta: 5.6, file: 'x', item: 1, items: 3 } });
  await h.emit(page, 'qor-log', { job: 'check-1', style: 'plain', text: 'card: not for any card' });
  p = await panels(page);
  assert.deepEqual([p[1].head, p[1].path, p[1].bar, p[1].stats],
    ['checking 42%', '/media/B/SHOW/2025-06-14/A001', '42.4%', ['424 B of 1.0 KB', '100 B/s', '6s left']]);
  await ev(page, 'check-1', { type: 'check_roll', roll: '/media/B/SHOW/2025-06-14/A002' });
  p = await panels(page);
  assert.deepEqual([p[1].head, p[1].path, p[1].bar, p[1].stats], ['checking', '/media/B/SHOW/2025-06-14/A002', '0%', []]);

  const many = Array.from({ length: 25 }, (_, i) => `A002/C${i}.mov: hash 1, expected 2`);
  await ev(page, 'check-1', { type: 'check_done', message: '1 of 2 failed. Don\'t trust those copies.', results: [
    { bytes: 64e9, files: 412, ok: true, problems: [], roll: '/media/B/SHOW/2025-06-14/A001', source: 'ASC MHL' },
    { bytes: 0, files: 0, ok: false, problems: many, roll: '/media/B/SHOW/2025-06-14/A002' },
  ] });
  await ev(page, 'seal-2', { type: 'seal_done', ok: true, message: 'Sealed. Wrote ascmhl/0001_SOUND_2025-06-14_100000Z.mhl.' });
  p = await panels(page);
  assert.deepEqual(p.map(x => [x.cls, x.icon, x.head, x.path]), [
    ['result ok', 'check', 'Sealed. Wrote ascmhl/0001_SOUND_2025-06-14_100000Z.mhl.', '/home/op/SOUND'],
    ['result bad', 'warning', '1 of 2 failed. Don\'t trust those copies.', '/media/B'],
  ]);
  assert.deepEqual(p[1].rolls, ['ok /media/B/SHOW/2025-06-14/A001 412 files, 64.0 GB',
    'FAILED /media/B/SHOW/2025-06-14/A002' + many.slice(0, 20).join('')]);
  assert.deepEqual(p[1].problems, [0, 20]);
  assert.deepEqual(await chimes(page), ['square', 'square', 'square'], 'a failed check chimes; a seal never does');
  assert.deepEqual(await h.problems(page), []);
  await h.close(page);
});

test('how a check ends: passed only with at least one roll and every roll clean', async () => {
  const roll = (ok, name = 'A001') => ({ bytes: 1000, files: 2, ok, problems: ok ? [] : ['x'], roll: `/media/B/${name}` });
  const cases = [
    ['one roll passed', { results: [roll(true)], message: 'The copy checks out.' }, 'result ok', ['sine', 'sine']],
    // Nothing checked is not passed, but nothing failed either: not drawn as a failed check.
    ['nothing to check', { results: [], message: 'No offloads in here: no ASC MHL, no .mhl and no vexa-qor record. Use Seal to make one.' },
      'result none', ['square', 'square', 'square']],
    ['cancelled before its first folder', { results: [], message: 'All 0 copies check out.' }, 'result none', ['square', 'square', 'square']],
    ['one of two failed', { results: [roll(true), roll(false, 'A002')], message: '1 of 2 failed.' }, 'result bad', ['square', 'square', 'square']],
    ['a result without ok', { results: [{ roll: '/media/B/A001' }], message: 'odd' }, 'result bad', ['square', 'square', 'square']],
    ['a seal that failed', { seal: true, ok: false, message: 'cannot read /x: Permission denied' }, 'result bad', []],
    ['a seal', { seal: true, ok: true, message: 'Sealed. Wrote ascmhl/0001.mhl.' }, 'result ok', []],
  ];
  for (const [name, end, cls, chime] of cases) {
    const page = await h.open({ ...base(), picks: ['/media/B'] });
    await page.click('.tabs [data-tab="check"]');
    await page.click(end.seal ? '#sealPick' : '#checkPick');
    await h.tick(page, 0);
    const job = end.seal ? 'seal-1' : 'check-1';
    await ev(page, job, end.seal ? { type: 'seal_done', ok: end.ok, message: end.message }
      : { type: 'check_done', message: end.message, results: end.results });
    const [p] = await panels(page);
    assert.equal(p.cls, cls, name);
    assert.equal(p.head, end.message, name);
    assert.deepEqual(await chimes(page), chime, name);
    // Nothing after the end changes the panel.
    await ev(page, job, { type: 'check_roll', roll: '/late' });
    assert.deepEqual((await panels(page))[0], p, name);
    await h.close(page);
  }
});

test('a failed check stays in view: later checks and seals go below it until it is clicked', async () => {
  const page = await h.open({ ...base(), picks: ['/home/op/SOUND'] });
  await page.click('.tabs [data-tab="check"]');
  await page.click('#checkDrives [data-check="/media/B"]');
  await ev(page, 'check-1', { type: 'check_done', message: '1 of 1 failed.', results: [
    { ok: false, problems: Array.from({ length: 20 }, (_, i) => `C${i}.mov: hash 1, expected 2`), roll: '/media/B/SHOW/A001' }] });
  const fail = () => page.evaluate(() => {
    const r = $('#ck-check-1').getBoundingClientRect();
    return [Math.round(r.top), r.bottom <= innerHeight];
  });
  const at = await fail();
  assert.ok(at[1], 'the failure is in view');
  await page.click('#checkDrives [data-check="/media/A"]');
  await ev(page, 'check-2', { type: 'check_done', message: 'All copies check out.', results: [{ ok: true, files: 1, bytes: 1, roll: '/media/A/x' }] });
  await page.click('#sealPick');
  await h.tick(page, 0);
  assert.deepEqual((await panels(page)).map(x => x.id), ['ck-check-1', 'ck-seal-3', 'ck-check-2']);
  assert.deepEqual(await fail(), at, 'nothing was put above it');
  await h.shot(page, 'check-view-failure-kept');
  // Once clicked, it has been seen: the newest goes on top again.
  await page.click('#ck-check-1 h4');
  await page.click('#checkDrives [data-check="/media/B"]');
  assert.deepEqual((await panels(page)).map(x => x.id), ['ck-check-4', 'ck-check-1', 'ck-seal-3', 'ck-check-2']);
  assert.deepEqual(await h.problems(page), []);
  await h.close(page);
});

test('a running check or seal has a stop: it stays put and keeps the focus through the progress, sends one cancel', async () => {
  for (const kind of ['check', 'seal']) {
    const page = await h.open({ ...base(), picks: ['/media/B/SHOW/2025-06-14/A001'] });
    await page.click('.tabs [data-tab="check"]');
    await page.click(kind === 'seal' ? '#sealPick' : '#checkPick');
    await h.tick(page, 0);
    const job = kind + '-1';
    const stop = `#ck-${job} [data-stop]`;
    const box = () => page.evaluate(s => { const r = $(s).getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; }, stop);
    assert.equal(await page.textContent(stop), 'stop', kind);
    await page.hover(stop);
    await page.evaluate(s => { window.__stop = $(s); $(s).focus(); }, stop);
    const at = await box();
    // A new folder, progress, a long path: the same button, where it was, hovered and focused.
    await ev(page, job, { type: 'check_roll', roll: '/media/B/SHOW/2025-06-14/' + 'A001/'.repeat(40) });
    for (const done of [100, 500, 900]) {
      await h.emit(page, 'qor-progress', { job, snap: { done, total: 1000, rate: 100, eta: 1, file: 'x', item: 1, items: 1 } });
    }
    assert.deepEqual(await page.evaluate(s => [$(s) === window.__stop, document.activeElement === window.__stop, window.__stop.matches(':hover')], stop),
      [true, true, true], kind);
    assert.deepEqual(await box(), at, kind);
    if (kind === 'check') await h.shot(page, 'check-running-stop');

    await page.click(stop);
    await page.click(stop, { force: true });  // pressed again while it says "stopping"
    await h.tick(page, 0);
    assert.deepEqual(await h.callsOf(page, 'cancel'), [{ job }], kind);
    assert.deepEqual(await page.evaluate(s => [$(s) === window.__stop, $(s).textContent, $(s).getAttribute('aria-disabled'), document.activeElement === $(s)], stop),
      [true, 'stopping', 'true', true], kind);
    // Still running until the job reports its end; then no stop.
    assert.equal((await panels(page))[0].cls, 'result run', kind);
    await ev(page, job, kind === 'seal' ? { type: 'seal_done', ok: false, message: 'Stopped. Nothing was sealed.' }
      : { type: 'check_done', message: 'Stopped before any copy was checked.', results: [{ ok: false, problems: ['not checked: the check was stopped'], roll: '/media/B/SHOW/2025-06-14/A001' }] });
    const [p] = await panels(page);
    assert.deepEqual([p.cls, p.head], ['result bad', kind === 'seal' ? 'Stopped. Nothing was sealed.' : 'Stopped before any copy was checked.'], kind);
    assert.equal(await page.evaluate(() => $$('#checkOut [data-stop]').length), 0, kind);
    assert.deepEqual(await h.problems(page), [], kind);
    await h.close(page);
  }
});

test('checks refused: during an offload by the page, while a job runs by the shell', async () => {
  const page = await h.open(base({ volumes: [CARD, A, B], card_info: cardInfo() }));
  await h.tick(page, 300);
  await page.click('#cards [data-act="go"]');
  await page.click('.tabs [data-tab="check"]');
  await page.click('#checkDrives [data-check="/media/A"]');
  assert.deepEqual(await page.evaluate(() => [$('#toast').textContent, $('#toast').className, $('#checkOut').children.length]),
    ['wait for the offload to finish', 'toast on bad', 0]);
  // Also during the hand-over after the card's end.
  await page.evaluate(() => { window.__fake.replies.running = true; });
  await ev(page, await page.evaluate(() => cards.get('v:7:7').job), { type: 'stopped', message: 'x' });
  await page.click('#checkDrives [data-check="/media/A"]');
  assert.equal(await page.evaluate(() => $('#checkOut').children.length), 0);
  assert.deepEqual(await h.callsOf(page, 'check'), []);
  await page.evaluate(() => { window.__fake.replies.running = false; });
  await h.tick(page, 300);

  await page.evaluate(() => { window.__fake.rejects.check = 'something else is running'; });
  await page.click('#checkDrives [data-check="/media/A"]');
  await h.tick(page, 0);
  const [p] = await panels(page);
  assert.deepEqual([p.id, p.cls, p.head, p.path, p.rolls], ['ck-check-1', 'result bad', 'something else is running', '/media/A', []]);
  assert.equal(await page.evaluate(() => window.__audio.tones.length), 3, 'only the stopped card chimed');
  await h.close(page);
});

test('drops: the view that is shown decides', async () => {
  const state = page => page.evaluate(() => [$('#veil').className, $('#checkDrop').className]);
  const cases = [
    ['offload', ['/home/op/clips/DAY2/', '/home/op/clips/DAY2/', 'C:\\clips\\B003\\'], 'dropveil on', 'drop',
      { cards: [['f:/home/op/clips/DAY2/', 'DAY2', true], ['f:C:\\clips\\B003\\', 'B003', true]], checks: [] }],
    ['check', ['/media/A', '/media/B'], 'dropveil', 'drop hot',
      { cards: [], checks: [['ck-check-2', 'something else is running'], ['ck-check-1', 'checking']] }],
    ['history', ['/media/A'], 'dropveil', 'drop', { cards: [], checks: [] }],
  ];
  for (const [view, paths, veil, zone, want] of cases) {
    const page = await h.open({ ...base(), rules: [{ cmd: 'check', when: { job: 'check-2' }, reject: 'something else is running' }] });
    await page.click(`.tabs [data-tab="${view}"]`);
    await h.fake(page, () => window.__fake.drop('enter'));
    await h.fake(page, () => window.__fake.drop('over'));
    assert.deepEqual(await state(page), [veil, zone], view);
    await h.fake(page, () => window.__fake.drop('leave'));
    assert.deepEqual(await state(page), ['dropveil', 'drop'], view);
    await h.fake(page, () => window.__fake.drop('enter'));
    await h.fake(page, p => window.__fake.drop('drop', p), paths);
    await h.tick(page, 300);
    assert.deepEqual(await state(page), ['dropveil', 'drop'], view);
    assert.deepEqual(await page.evaluate(() => [...cards.values()].map(c => [c.key, c.name, c.folder])), want.cards, view);
    assert.deepEqual(await page.evaluate(() => $$('#checkOut > div').map(d => [d.id, $('h4', d).textContent])), want.checks, view);
    if (view === 'offload') {
      assert.deepEqual((await h.callsOf(page, 'card_info')).map(a => a.mount), ['/home/op/clips/DAY2/', 'C:\\clips\\B003\\']);
    }
    await h.close(page);
  }
});

test('history: one row per ledger entry, as the shell judges each roll now', async () => {
  const entries = [
    { end_local: '2025-06-14 10:42:17', roll: 'A003', project: 'SHOW', camera: 'ARRI (ALEXA 35)', bytes: 502e9, files: 1284,
      result: 'PASS', safe: true, verified: ['/media/A/SHOW/2025-06-14/A003', '/media/B/SHOW/2025-06-14/A003'], dests: ['/media/A', '/media/B'],
      copies_now: 2, failed_checks: [], safe_now: true },
    { end_local: '2025-06-14 09:12:00', roll: 'A002', project: 'SHOW', camera: 'Sony (VENICE 2)', bytes: 1e9, files: 3,
      result: 'PASS', verified: ['/media/A/SHOW/2025-06-14/A002'], copies_now: 1, failed_checks: [], safe_now: false },
    { end_local: '2025-06-13 22:00:59', roll: 'A001', project: 'SHOW', camera: 'RED (V-RAPTOR) 8K', result: 'PASS', verified: [],
      copies_now: 0, safe_now: false },
    // An entry from before the shell judged rolls: never called safe.
    { end_local: '2025-06-13 21:00:00', roll: 'OLD', project: 'SHOW', camera: 'Unknown', bytes: 5, files: 1, result: 'PASS', safe: true,
      dests: ['/media/A/SHOW/2025-06-13/OLD'] },
    { end_local: '2025-06-13 20:00:00', roll: '<img src=x onerror=alert(1)>', project: 'P', camera: '', result: 'FAIL',
      dests: ['/media/A'], copies_now: 0, safe_now: false },
    // Safe when the run ended; a copy failed a later check: named, and the
    // roll is no longer safe.
    { end_local: '2025-06-13 19:00:00', roll: 'D1', project: 'P', camera: '', result: 'PASS', safe: true, verified: ['/a/D1', '/b/D1'],
      copies_now: 1, failed_checks: [{ copy: '/b/D1', drive: 'B (/b)', end: '2025-06-14 08:00:00' }], safe_now: false },
  ];
  const rows = page => page.evaluate(() => [
    $$('#hist th').map(th => th.textContent + (th.className ? '.' + th.className : '')),
    ...$$('#hist tbody tr').map(tr => $$('td', tr).map(td => (td.className ? td.className + ':' : '') +
      [...td.childNodes].map(n => n.textContent).join('|'))),
  ]);
  const page = await h.open(base({ history: entries }));
  await page.click('.tabs [data-tab="history"]');
  await h.tick(page, 0);
  assert.deepEqual(await rows(page), [
    ['finished', 'roll', 'camera', 'size', 'copies', 'result.r'],
    ['2025-06-14 10:42', 'roll-cell:A003|SHOW', 'ARRI', '502.0 GB|1284 files', '/media/A/SHOW/2025-06-14/A003|/media/B/SHOW/2025-06-14/A003', 'r:safe'],
    ['2025-06-14 09:12', 'roll-cell:A002|SHOW', 'Sony', '1.0 GB|3 files', '/media/A/SHOW/2025-06-14/A002', 'r:1 copy'],
    ['2025-06-13 22:00', 'roll-cell:A001|SHOW', 'RED (V-RAPTOR) 8K', '0 B|0 files', 'none verified', 'r:0 copies'],
    ['2025-06-13 21:00', 'roll-cell:OLD|SHOW', 'Unknown', '5 B|1 file', '/media/A/SHOW/2025-06-13/OLD', 'r:1 copy'],
    ['2025-06-13 20:00', 'roll-cell:<img src=x onerror=alert(1)>|P', '', '0 B|0 files', 'none verified', 'r:FAIL'],
    ['2025-06-13 19:00', 'roll-cell:D1|P', '', '0 B|0 files', '/a/D1|/b/D1 failed its check', 'r:1 copy'],
  ]);
  assert.deepEqual(await page.evaluate(() => $$('#hist .res').map(r => r.className)),
    ['res safe', 'res pass', 'res pass', 'res pass', 'res fail', 'res pass']);
  assert.equal(await page.evaluate(() => $$('#hist img').length), 0);

  // Each showing reads again; a failed read keeps the table; a roll the
  // shell judges otherwise since shows its new word.
  await page.evaluate(() => { window.__fake.rejects.history = 'cannot read the ledger'; });
  await page.click('.tabs [data-tab="history"]');
  await h.tick(page, 0);
  assert.equal((await rows(page)).length, 7, 'a failed read keeps the table');
  await page.evaluate(() => {
    delete window.__fake.rejects.history;
    window.__fake.replies.history[0] = { ...window.__fake.replies.history[0], copies_now: 1, safe_now: false,
      failed_checks: [{ copy: '/media/B/SHOW/2025-06-14/A003', drive: 'B (/media/B)', end: '2025-06-14 11:00:00' }] };
  });
  await page.click('.tabs [data-tab="history"]');
  await h.tick(page, 0);
  assert.deepEqual(await page.evaluate(() => $$('#hist .res').map(r => r.textContent)), ['1 copy', '1 copy', '0 copies', '1 copy', 'FAIL', '1 copy']);
  assert.equal((await h.callsOf(page, 'history')).length, 3);

  await page.evaluate(() => { window.__fake.replies.history = []; });
  await page.click('.tabs [data-tab="history"]');
  await h.tick(page, 0);
  assert.deepEqual(await page.evaluate(() => [$('#hist .empty h3').textContent, $('#hist .empty p').textContent]),
    ['nothing yet', 'every card offloaded on this computer shows up here.']);
  assert.deepEqual(await h.problems(page), []);
  await h.close(page);
});

test('day report: the day picked or today; a refusal in a toast; a new day clears the note', async () => {
  const page = await h.open(base({ day_report: '/home/op/vexa-qor-logs/vexa-qor_2025-06-14.html' }));
  await page.click('.tabs [data-tab="history"]');
  assert.equal(await page.evaluate(() => $('#dayPick').value), '2025-06-14');
  await page.click('#dayReport');
  await h.tick(page, 0);
  assert.equal(await page.evaluate(() => $('#dayNote').textContent), 'saved /home/op/vexa-qor-logs/vexa-qor_2025-06-14.html and a .csv next to it');

  await page.evaluate(() => { window.__fake.rejects.day_report = 'no offloads on 2025-06-02'; });
  await page.evaluate(() => { $('#dayPick').value = '2025-06-02'; });
  await page.click('#dayReport');
  await h.tick(page, 0);
  assert.deepEqual(await page.evaluate(() => [$('#toast').textContent, $('#toast').className, $('#dayNote').textContent]),
    ['no offloads on 2025-06-02', 'toast on bad', 'saved /home/op/vexa-qor-logs/vexa-qor_2025-06-14.html and a .csv next to it']);
  await page.fill('#dayPick', '2025-06-03');
  assert.equal(await page.evaluate(() => $('#dayNote').textContent), '');
  await page.evaluate(() => { $('#dayPick').value = ''; });
  await page.click('#dayReport');
  assert.deepEqual((await h.callsOf(page, 'day_report')).map(a => a.day), ['2025-06-14', '2025-06-02', '2025-06-14']);
  await h.close(page);
});

test('the quit sheet: only "keep going" closes it; "stop and quit" quits', async () => {
  const page = await h.open(base());
  const shown = () => page.evaluate(() => !$('#quitSheet').hidden);
  assert.equal(await shown(), false);
  await h.emit(page, 'qor-confirm-quit', null);
  assert.equal(await shown(), true);
  await page.keyboard.press('Escape');
  await page.mouse.click(20, 400);
  await h.tick(page, 0);
  assert.equal(await shown(), true, 'Escape and clicks beside it do nothing');
  await page.click('#quitNo');
  assert.equal(await shown(), false);
  assert.deepEqual(await h.callsOf(page, 'quit'), []);
  await h.emit(page, 'qor-confirm-quit', null);
  assert.equal(await shown(), true, 'the next close request shows it again');
  await page.click('#quitYes');
  assert.equal((await h.callsOf(page, 'quit')).length, 1);
  await h.close(page);
});

test('update notice: one request without the cache, shown only for a strictly newer x.y.z', async () => {
  const URL = 'https://qor.vexa.invalid/qor/version.txt';
  const cases = [
    ['2.1.10 over 2.1.9', { body: '2.1.10' }, 'update to 2.1.10'],
    ['white space around it', { body: '  3.0.0\n' }, 'update to 3.0.0'],
    ['equal', { body: '2.1.9' }, null],
    ['older', { body: '2.1.8' }, null],
    ['a leading letter', { body: 'v2.2.0' }, null],
    ['two parts', { body: '2.2' }, null],
    ['an error status', { status: 404, body: '9.9.9' }, null],
    ['a reply too long to be a version text', { body: '2.1.10' + ' '.repeat(200000) }, null],
    ['no network', { abort: true }, null],
  ];
  for (const [name, answer, want] of cases) {
    const asked = [];
    const page = await h.open(base({ defaults: { logs: '/l', operator: 'op', os: 'linux', today: '2025-06-14', version: '2.1.9' } }), {
      beforeLoad: async p => {
        await p.addInitScript(() => {
          const real = window.fetch;
          window.__fetches = [];
          window.fetch = (url, init) => { window.__fetches.push([String(url), init && init.cache]); return real(url, init); };
        });
        await p.route(URL, route => {
        asked.push(1);
        if (answer.abort) return route.abort('internetdisconnected');
        return route.fulfill({ status: answer.status || 200, body: answer.body, contentType: 'text/plain' });
        });
      },
    });
    // However busy the machine: the check has started, and has ended.
    await h.until(() => page.evaluate(() => updateCheck !== null), 'the update check starts');
    await page.evaluate(() => updateCheck);
    await h.tick(page, 0);
    assert.equal(asked.length, 1, name);
    assert.deepEqual(await page.evaluate(() => window.__fetches), [[URL, 'no-store']], name);
    const b = await page.evaluate(() => [$('#update').hidden, $('#update').textContent]);
    assert.deepEqual(b, want ? [false, want] : [true, 'update available'], name);
    if (want) {
      await page.click('#update');
      assert.deepEqual(await h.callsOf(page, 'open_url'), [{ url: 'https://qor.vexa.invalid/tools/qor' }], name);
    }
    assert.deepEqual(await h.problems(page), [], name);
    await h.close(page);
  }
});

test('test script: lines one after another; unknown words skipped; a wait that gives up says so', async () => {
  const script = [
    '# a comment',
    '',
    '   ',
    'frobnicate all the things',
    'click #no-such-thing',
    'type #no-such-thing text',
    'tab history',
    'type #dayPick 2025-06-01',
    'until #hist table',
    'click #dayReport',
    'wait 1000',
    'tab offload',
    'until .never-shows-up',
    'click #show',
    'wait 100',
    'type #fProject NIGHT SHIFT',
    'key Escape',
  ].join('\n');
  const logs = [];
  const page = await h.open(base({ ui_test: script, history: [{ end_local: '2025-06-01 10:00:00', roll: 'A001', result: 'PASS' }] }), {
    beforeLoad: p => p.on('console', m => { if (m.type() === 'warning') logs.push(`${m.type()}: ${m.text()}`); }),
  });
  await h.tick(page, 200);
  assert.deepEqual(await h.callsOf(page, 'day_report'), [{ day: '2025-06-01' }]);
  assert.equal(await page.evaluate(() => $('.view.on').id), 'v-history', 'still waiting out the pause');
  await h.tick(page, 1000);
  assert.equal(await page.evaluate(() => $('.view.on').id), 'v-offload');
  await h.tick(page, 599000);
  assert.equal(await page.evaluate(() => $('#sheet').hidden), true, 'still waiting');
  assert.deepEqual(logs, []);
  await h.tick(page, 1000);
  assert.deepEqual(logs, ['warning: ui test: gave up after 600000 ms waiting for .never-shows-up']);
  await h.tick(page, 200);
  assert.deepEqual(await page.evaluate(() => [$('#sheet').hidden, S.project]), [true, 'NIGHT SHIFT'],
    'the sheet opened, took the text and closed on Escape');
  assert.deepEqual(await h.problems(page), []);
  await h.close(page);

  // A line that fails ends the script there.
  const logs2 = [];
  const page2 = await h.open(base({ ui_test: 'click [[[\ntab check' }), {
    beforeLoad: p => p.on('console', m => { if (m.type() === 'warning') logs2.push(m.type()); }),
  });
  await h.tick(page2, 500);
  assert.equal(await page2.evaluate(() => $('.view.on').id), 'v-offload');
  assert.deepEqual(logs2, ['warning']);
  await h.close(page2);

  // The Enter key from a roll input starts its card.
  const page3 = await h.open(base({ volumes: [CARD, A, B], card_info: cardInfo(),
    ui_test: 'until #cards .go:not([disabled])\ntype .rollin B002\nwait 300\nkey Enter' }));
  await h.tick(page3, 1500);
  assert.deepEqual((await h.callsOf(page3, 'start')).map(s => s.opts.roll), ['B002']);
  await h.close(page3);
});
