// Offload jobs: the queue and its hand-over, job events routed to their
// card, the rail and figures of a running card, the finished bodies with
// their verdict, failures and problems, the card buttons, and the chime.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('../harness');
const { vol, cardInfo } = h;

before(h.setUp);
after(h.tearDown);

// Drive names hold parentheses, as every name does on Linux.
const A = vol('1:1', 'A');
const B = vol('2:2', 'B');
const CARDS = ['CAM1', 'CAM2', 'CAM3'].map((n, i) => vol(`${7 + i}:${7 + i}`, n, { card: 'ARRI' }));
const KEYS = CARDS.map(v => 'v:' + v.id);

function setup({ cards = 1, drives = [A, B], ticked = drives.map(d => d.name), more = {} } = {}) {
  return {
    replies: {
      settings_load: { project: 'SHOW', drives: Object.fromEntries(ticked.map(n => [n, true])) },
      volumes: [...CARDS.slice(0, cards), ...drives],
      ...(more.replies || {}),
    },
    rules: [
      ...CARDS.map((v, i) => ({ cmd: 'card_info', when: { mount: v.mount }, reply: cardInfo({ roll: `A00${i + 1}` }) })),
      ...(more.rules || []),
    ],
    hold: more.hold || {},
  };
}

async function openReady(opts) {
  const page = await h.open(setup(opts));
  await h.tick(page, 300);
  return page;
}

const click = (page, key, act) => page.click(`#cards article[data-key="${key}"] [data-act="${act}"]`);
const jobOf = (page, key) => page.evaluate(k => cards.get(k).job, key);
const ev = (page, job, event) => h.emit(page, 'qor-event', { event, job });
const logLine = (page, job, text) => h.emit(page, 'qor-log', { job, style: 'plain', text });
const progress = (page, job, snap) => h.emit(page, 'qor-progress', { job, snap });
const done = (more = {}) => ({ type: 'done', result: 'PASS', safe: true, verified: ['/media/A/SHOW/2025-06-14/A001', '/media/B/SHOW/2025-06-14/A001'],
  message: 'PASS: A001 is on 2 drives', report: '/home/op/vexa-qor-logs/A001.txt', files: 412, bytes: 64e9, copy_secs: 100,
  verify_secs: 50, hash: 'xxHash64', warnings: [], ...more });

const tile = (page, key) => page.evaluate(k => {
  const t = $$('#cards > article').find(a => a.dataset.key === k);
  if (!t) return null;
  const text = sel => ($(sel, t) ? $(sel, t).textContent : null);
  return {
    cls: t.className,
    state: text('.state'),
    pct: text('.big-num'),
    sub: text('.sub'),
    rail: $$('ol.rail li', t).map(li => `${li.className}:${$('.dot', li).textContent || 'v'}:${$('em', li).textContent}`),
    dests: $$('.dests > div', t).map(d => `${d.className || '-'}|${$('b', d).textContent}|${$(':scope > span', d).textContent}`),
    foot: $$('.card-foot button', t).map(b => b.textContent),
    verdict: text('.verdict'),
    why: text('.why'),
    log: $$('ol.log li', t).map(li => (li.querySelector('svg').innerHTML.includes('M8 1.25') ? '! ' : 'v ') + li.textContent),
    warns: $$('.warns > div', t).map(d => d.textContent),
    problems: $$('ul.problems li', t).map(li => li.textContent),
    stats: $$('.stats span', t).map(s => s.textContent),
    bar: $('.bar:not(.off) i', t) ? $('.bar:not(.off) i', t).style.width : null,
  };
}, key);

test('an offload starts with its job id and the options frozen at the click', async () => {
  const page = await openReady();
  await h.tick(page, 5000);
  await click(page, KEYS[0], 'go');
  const [start] = await h.callsOf(page, 'start');
  assert.equal(start.job, `${KEYS[0]}:${Date.parse('2025-06-14T10:00:05.300Z')}`);
  assert.equal(JSON.stringify(start.opts), JSON.stringify({ source: '/media/CAM1', dests: ['/media/A', '/media/B'], project: 'SHOW',
    roll: 'A001', date: null, operator: null, hash: 'xxh64', min_copies: 2, again: false, retry: false }));
  const t = await tile(page, KEYS[0]);
  assert.equal(t.cls, 'card running');
  assert.equal(t.state, 'starting');
  assert.equal(t.pct, '');
  assert.equal(t.sub, 'listing every file and checking the drives have room');
  assert.deepEqual(t.rail, ['now:1:listing every file', 'next:2:2 drives at once', 'next:3:read back from disk', 'next:4:length, frame rate, codec',
    'next:5:ASC MHL and reports']);
  assert.deepEqual(t.dests, ['-|card|read back after the copy', '-|A (/media/A)|waiting', '-|B (/media/B)|waiting']);
  assert.deepEqual(t.foot, ['stop']);
  assert.deepEqual(await h.problems(page), []);
  await h.close(page);
});

test('a queue of three cards: one at a time, the next only once the shell is no longer running', async () => {
  const page = await openReady({ cards: 3 });
  await page.evaluate(() => { window.__fake.replies.running = true; });
  await click(page, KEYS[0], 'go');
  await click(page, KEYS[1], 'go');
  const first = await jobOf(page, KEYS[0]);

  const q = await tile(page, KEYS[1]);
  assert.equal(q.cls, 'card queued');
  assert.equal(q.state, 'waiting');
  assert.equal(q.pct, '');
  assert.equal(q.sub, 'starts when A001 is done');
  assert.deepEqual(q.rail.map(r => r.split(':')[0]), ['next', 'next', 'next', 'next', 'next']);
  assert.deepEqual(q.dests, ['-|A (/media/A)|waiting', '-|B (/media/B)|waiting']);
  assert.deepEqual(q.foot, ['take out of the queue']);
  assert.equal(await page.evaluate(() => $('#cards article:nth-child(3) .go').textContent), 'queue A003');

  // What a queued card gets was fixed when it was started.
  await page.click('#drives .drive[data-name="B (/media/B)"]');
  await h.tick(page, 300);

  await ev(page, first, done());
  assert.equal((await tile(page, KEYS[0])).cls, 'card safe');
  assert.equal((await h.callsOf(page, 'running')).length, 1);
  // During the hand-over the finished card still counts as running.
  await click(page, KEYS[2], 'go');
  assert.equal((await tile(page, KEYS[2])).cls, 'card queued');
  assert.equal((await tile(page, KEYS[1])).sub, 'starts when A001 is done');
  await h.tick(page, 1000);
  assert.ok((await h.callsOf(page, 'running')).length >= 4, 'asked again while true');
  assert.equal((await h.callsOf(page, 'start')).length, 1);

  await page.evaluate(() => { window.__fake.replies.running = false; });
  await h.tick(page, 250);
  const starts = await h.callsOf(page, 'start');
  assert.equal(starts.length, 2);
  assert.equal(starts[1].opts.source, '/media/CAM2');
  assert.deepEqual(starts[1].opts.dests, ['/media/A', '/media/B'], 'drives as ticked when it was queued');
  assert.equal((await tile(page, KEYS[1])).cls, 'card running');
  assert.equal((await tile(page, KEYS[2])).sub, 'starts when A002 is done');

  // Taken out of the queue: ready again, preflighted, passed over.
  const pfBefore = (await h.callsOf(page, 'preflight')).length;
  await click(page, KEYS[2], 'unqueue');
  await h.tick(page, 300);
  assert.equal((await tile(page, KEYS[2])).cls, 'card ready');
  assert.equal((await h.callsOf(page, 'preflight')).length, pfBefore + 1);
  await ev(page, await jobOf(page, KEYS[1]), { type: 'stopped', message: 'cancelled' });
  await h.tick(page, 300);
  assert.equal((await h.callsOf(page, 'start')).length, 2);
  assert.equal(await page.evaluate(() => current), null);
  assert.equal(await page.evaluate(() => $('#cards article:nth-child(3) .go').textContent), 'offload A003');
  assert.deepEqual(await h.problems(page), []);
  await h.close(page);
});

test('a start refused while a check runs: the card stays ready and says why; the queue waits for the check', async () => {
  const cases = [
    // what holds the shell, the card's note, what the queued card waits for
    ['a check the page started', true, 'a check is running. it must finish first; then offload this card.', 'starts when the check is done'],
    ['a job the page does not know', false, 'another offload is running. it must finish first; then offload this card.',
      'starts when the current job is done'],
  ];
  for (const [name, check, noteText, waits] of cases) {
    const page = await openReady({ cards: 2, more: { hold: { start: true } } });
    if (check) await page.evaluate(() => doCheck('/media/A'));
    await click(page, KEYS[0], 'go');
    await click(page, KEYS[1], 'go');
    await page.evaluate(() => { window.__fake.replies.running = true; window.__fake.fail(0, 'another offload is running'); });
    await h.tick(page, 0);
    const t = await tile(page, KEYS[0]);
    assert.equal(t.cls, 'card ready', name);
    assert.equal(await page.evaluate(k => $(`#cards article[data-key="${k}"] .note.warn`).textContent, KEYS[0]), noteText, name);
    assert.equal(await page.evaluate(() => window.__audio.made), 0, name);
    assert.equal((await h.callsOf(page, 'start')).length, 1, `${name}: the queue waits`);
    assert.equal((await tile(page, KEYS[1])).cls, 'card queued', name);
    assert.equal((await tile(page, KEYS[1])).sub, waits, name);
    await h.tick(page, 1000);
    assert.equal((await h.callsOf(page, 'start')).length, 1, name);
    await page.evaluate(() => { window.__fake.replies.running = false; });
    await h.tick(page, 250);
    assert.equal((await h.callsOf(page, 'start')).length, 2, name);
    assert.equal((await tile(page, KEYS[1])).cls, 'card running', name);
    // The refused card goes once it is offloaded again, behind the one running.
    await h.tick(page, 300);
    await click(page, KEYS[0], 'go');
    assert.equal((await tile(page, KEYS[0])).sub, 'starts when A002 is done', name);
    assert.deepEqual(await h.problems(page), [], name);
    await h.close(page);
  }
});

test('events find their card by job id; others, and progress after the end, are dropped', async () => {
  const page = await openReady();
  await click(page, KEYS[0], 'go');
  const job = await jobOf(page, KEYS[0]);
  await ev(page, job, { type: 'phase', phase: 'copy' });
  const before = await tile(page, KEYS[0]);
  await progress(page, 'v:9:9:1', { done: 50, total: 100, rate: 1, eta: 1, file: 'x', item: 1, items: 2 });
  await ev(page, 'v:9:9:1', done());
  await ev(page, job, { type: 'something_new' });
  await logLine(page, 'nobody', 'copy 1 (A (/media/A)): x');
  await h.emit(page, 'qor-event', { job, event: null });
  assert.deepEqual(await tile(page, KEYS[0]), before);

  await ev(page, job, done({ result: 'FAIL', safe: false, verified: [] }));
  await progress(page, job, { done: 50, total: 100, rate: 1, eta: 1, file: 'x', item: 1, items: 2 });
  assert.equal(await page.evaluate(k => cards.get(k).snap, KEYS[0]), null, 'progress after the end is dropped');
  // A verdict is final: nothing the job sends after its end changes the tile.
  const ended = await tile(page, KEYS[0]);
  for (const late of [{ type: 'checked', index: null, label: 'card', ok: true, problems: 0 },
    { type: 'dest_failed', index: 0, why: 'write error' }, { type: 'phase', phase: 'copy' }, done()]) {
    await ev(page, job, late);
  }
  await logLine(page, job, 'card: late line');
  assert.deepEqual(await tile(page, KEYS[0]), ended);
  assert.deepEqual(await h.problems(page), []);
  await h.close(page);
});

test('progress: percentage, bar and figures change in place', async () => {
  const page = await openReady();
  await click(page, KEYS[0], 'go');
  const job = await jobOf(page, KEYS[0]);
  await ev(page, job, { type: 'phase', phase: 'copy' });
  await page.evaluate(k => { $$('#cards article').find(a => a.dataset.key === k).__mark = 1; }, KEYS[0]);
  const snap = (done, total, more = {}) => ({ done, total, rate: 4e8, eta: 15, file: '/media/CAM1/A001/clip.mov', item: 3, items: 12,
    phase: 'copy', finished: false, ...more });
  const cases = [
    [snap(9.94, 100), '9.9%', '9.94%'],
    [snap(9.96, 100), '10.0%', '9.96%'],
    [snap(42.4, 100), '42%', '42.4%'],
    [snap(150, 100), '100%', '100%'],
    [snap(0, 0), '0.0%', '0%'],
    [snap(5, 0), '100%', '100%'],
  ];
  for (const [s, pct, width] of cases) {
    await progress(page, job, s);
    const t = await tile(page, KEYS[0]);
    assert.equal(t.pct, pct, JSON.stringify(s));
    assert.equal(t.bar, width, JSON.stringify(s));
  }
  await h.tick(page, 3000); // the time left shows once the phase has run a while
  await progress(page, job, snap(2e9, 8e9));
  let t = await tile(page, KEYS[0]);
  assert.deepEqual(t.stats, ['file 3 of 12', '2.0 GB of 8.0 GB', '400.0 MB/s', '15s left', '/media/CAM1/A001/clip.mov']);
  assert.equal(t.rail[1], 'now:2:file 3 of 12');
  await progress(page, job, snap(2e9, 8e9, { rate: 0, eta: null, items: 0, item: 0, file: '<b>x</b>' }));
  t = await tile(page, KEYS[0]);
  assert.deepEqual(t.stats, ['2.0 GB of 8.0 GB', '0 B/s', '', '<b>x</b>']);
  assert.equal(t.rail[1], 'now:2:2 drives at once');
  assert.equal(await page.evaluate(k => $$('#cards article').find(a => a.dataset.key === k).__mark, KEYS[0]), 1,
    'the tile was not rebuilt');
  await h.close(page);
});

test('the rail follows the phases with each step\'s detail and time', async () => {
  const page = await openReady();
  await click(page, KEYS[0], 'go');
  const job = await jobOf(page, KEYS[0]);
  await ev(page, job, { type: 'phase', phase: 'scan' });
  await ev(page, job, { type: 'scanned', files: 412, bytes: 64e9, camera: 'ARRI (ALEXA 35)', skipped: 0, warnings: [] });
  let t = await tile(page, KEYS[0]);
  assert.equal(t.state, 'reading the card');
  assert.equal(t.rail[0], 'now:1:412 files, 64.0 GB');
  await h.tick(page, 2000);
  await ev(page, job, { type: 'phase', phase: 'copy' });
  t = await tile(page, KEYS[0]);
  assert.deepEqual([t.state, t.sub, t.pct], ['copying', 'one read of the card, written to every drive at once and hashed on the way', '0.0%']);
  assert.deepEqual(t.dests, ['-|card|read back after the copy', '-|A (/media/A)|writing', '-|B (/media/B)|writing']);
  await h.tick(page, 100000);
  await ev(page, job, { type: 'phase', phase: 'verify' });
  await ev(page, job, { type: 'checked', index: 0, label: 'copy 1 (A (/media/A))', ok: true, problems: 0 });
  t = await tile(page, KEYS[0]);
  assert.equal(t.state, 'checking');
  assert.deepEqual(t.rail, ['done:v:412 files, 64.0 GB', 'done:v:1m 40s at 640.0 MB/s', 'now:3:1 of 3 done',
    'next:4:length, frame rate, codec', 'next:5:ASC MHL and reports']);
  assert.deepEqual(t.dests, ['-|card|reading back', 'ok|A (/media/A)|every file matches', '-|B (/media/B)|reading back']);
  assert.equal(await page.evaluate(() => $('#cards .bar').className), 'bar verify');
  await ev(page, job, { type: 'checked', index: null, label: 'card', ok: true, problems: 0 });
  await ev(page, job, { type: 'checked', index: 1, label: 'copy 2 (B (/media/B))', ok: true, problems: 0 });
  await progress(page, job, { phase: 'verify', done: 192e9, total: 192e9, rate: 1e9, eta: 0, file: '', item: 0, items: 0, finished: true });
  await h.tick(page, 50000);
  // Opening the clips is a step of its own, counted in clips, never the
  // read-back sitting at 100 %.
  await ev(page, job, { type: 'phase', phase: 'clips' });
  await h.tick(page, 4000);
  await progress(page, job, { phase: 'clips ', done: 1, total: 4, rate: 0.25, eta: 12, file: 'A001/C002.mov', item: 2, items: 4, finished: false });
  t = await tile(page, KEYS[0]);
  assert.deepEqual([t.state, t.pct, t.bar], ['opening clips', '25%', '25%']);
  assert.equal(t.sub, 'every video clip on the card is opened for its length, picture size, frame rate and codec');
  assert.deepEqual(t.stats, ['clip 2 of 4', '12s left', 'A001/C002.mov']);
  assert.deepEqual(t.rail.slice(2), ['done:v:card and 2 copies in 50s', 'now:4:clip 2 of 4', 'next:5:ASC MHL and reports']);
  assert.deepEqual(t.dests, ['ok|card|matches', 'ok|A (/media/A)|every file matches', 'ok|B (/media/B)|every file matches']);
  await progress(page, job, { phase: 'clips ', done: 4, total: 4, rate: 1, eta: 0, file: '', item: 4, items: 4, finished: true });
  await h.tick(page, 4000);
  await ev(page, job, { type: 'phase', phase: 'report' });
  t = await tile(page, KEYS[0]);
  assert.deepEqual([t.state, t.sub, t.pct, t.bar], ['writing checksums', 'ASC MHL, report, file list and record go into every copy', '', null]);
  assert.deepEqual(t.rail, ['done:v:412 files, 64.0 GB', 'done:v:1m 40s at 640.0 MB/s', 'done:v:card and 2 copies in 50s',
    'done:v:4 clips in 8s', 'now:5:ASC MHL and reports']);
  // The card's own row shows through the whole run, so the tile keeps its height.
  assert.deepEqual(t.dests, ['ok|card|matches', 'ok|A (/media/A)|every file matches', 'ok|B (/media/B)|every file matches']);
  const times = await page.evaluate(k => cards.get(k).times, KEYS[0]);
  assert.deepEqual(Object.fromEntries(Object.entries(times).map(([k, v]) => [k, Math.round(v * 1000) / 1000])),
    { scan: 2, copy: 100, verify: 50, clips: 8 });
  await h.close(page);
});

// Runs one card to its end with the given events, then reads the tile.
async function finish(events, { drives, ticked, gone = false, folder = false } = {}) {
  const page = await openReady({ drives, ticked });
  if (folder) {
    await page.evaluate(() => { for (const k of [...cards.keys()]) cards.delete(k); });
    await h.fake(page, () => window.__fake.drop('drop', ['/home/op/clips/DAY2/']));
    await h.tick(page, 300);
  }
  const key = folder ? 'f:/home/op/clips/DAY2/' : KEYS[0];
  await click(page, key, 'go');
  const job = await jobOf(page, key);
  await page.evaluate(() => { window.__audio.currentTime = 0; });
  for (const e of events) {
    if (typeof e === 'string') await logLine(page, job, e);
    else await ev(page, job, e);
  }
  if (gone) {
    await h.setVolumes(page, drives || [A, B]);
    await h.tick(page, 1500);
  }
  const t = await tile(page, key);
  const chimes = await page.evaluate(() => window.__audio.tones.map(x => x.type));
  return { page, t, chimes };
}

test('finished bodies: safe, not yet safe, failed and stopped', async () => {
  const scanned = { type: 'scanned', files: 412, bytes: 64e9, camera: 'ARRI (ALEXA 35)', skipped: 0, warnings: [] };
  const ok = i => ({ type: 'checked', index: i, label: '', ok: true, problems: 0 });
  const cases = [
    { name: 'PASS and safe', events: [scanned, ok(null), ok(0), ok(1), 'copy 1 (A (/media/A)): not a problem of a safe card',
      done({ warnings: ['w1', 'w2', 'w3', 'w4', 'w5', 'w6', 'w7'] })],
      cls: 'card safe', verdict: 'safe to format', why: 'A001 is on 2 drives, every file checked against the card.',
      log: ['v read 412 files, 64.0 GB, ARRI (ALEXA 35)', 'v copied to 2 drives at once in 1m 40s (640.0 MB/s)',
        'v read the card and every copy back from disk, compared every file (xxHash64) in 50s',
        'v wrote an ASC MHL, report and file list into each copy'],
      warns: ['w1', 'w2', 'w3', 'w4', 'w5', 'w6'], problems: [],
      foot: ['eject card', 'report', 'show copy'], chimes: ['sine', 'sine'] },
    { name: 'PASS, one copy', events: [ok(null), ok(0), { type: 'dest_failed', index: 1, name: 'B', why: 'No space left on device' },
      done({ safe: false, verified: ['/media/A/SHOW/2025-06-14/A001'], copy_secs: null, report: null })],
      cls: 'card notyet', verdict: "don't format yet",
      why: 'A001 verified, but only 1 copy. offload it to another drive before formatting.',
      log: ['v read 412 files, 64.0 GB', '! copied to 2 drives at once in 0s (64.0 TB/s)',
        'v read the card and every copy back from disk, compared every file (xxHash64) in 50s',
        'v wrote an ASC MHL, report and file list into the copy'],
      warns: [], problems: [], foot: ['eject card', 'show copy'], chimes: ['square', 'square', 'square'],
      dests: ['ok|card|matches', 'ok|A (/media/A)|every file matches', 'dead|B (/media/B)|No space left on device'] },
    { name: 'FAIL', events: [ok(null), { type: 'dest_failed', index: 0, name: 'A', why: 'drive gone' },
      { type: 'checked', index: 1, label: '', ok: false, problems: 2 }, 'copy 2 (B (/media/B)): A001/x.mov: hash 1, expected 2',
      done({ result: 'FAIL', safe: false, verified: [] })],
      cls: 'card bad', verdict: "don't format",
      why: 'A (/media/A) and B (/media/B) failed. no copy verified. offload it to a working drive before formatting.',
      log: ['v read 412 files, 64.0 GB', '! copied to 2 drives at once in 1m 40s (640.0 MB/s)',
        '! read the card and every copy back from disk, compared every file (xxHash64) in 50s',
        '! no copy verified, so no checksums were written'],
      warns: [], problems: ['copy 2 (B (/media/B)): A001/x.mov: hash 1, expected 2'],
      foot: ['eject card', 'report', 'try again'], chimes: ['square', 'square', 'square'],
      dests: ['ok|card|matches', 'dead|A (/media/A)|drive gone', 'dead|B (/media/B)|does not match the card'] },
    { name: 'stopped', events: [{ type: 'stopped', message: 'A001 already exists. Re-run with --retry.' }],
      // Command-line words never show.
      cls: 'card stopped bad', verdict: 'stopped', why: 'A001 already exists. Re-run with retry.', log: [], warns: [], problems: [],
      foot: ['eject card', 'try again'], chimes: ['square', 'square', 'square'] },
    { name: 'stopped without a message, card pulled', events: [{ type: 'stopped', message: '' }], gone: true,
      cls: 'card stopped bad', verdict: 'stopped', why: 'the offload stopped. (card removed)', log: [], warns: [], problems: [],
      foot: [], chimes: ['square', 'square', 'square'] },
    { name: 'a folder card', folder: true, events: [done()], cls: 'card safe', verdict: 'safe to format',
      why: 'A001 is on 2 drives, every file checked against the card.', foot: ['report', 'show copy'], chimes: ['sine', 'sine'] },
  ];
  for (const c of cases) {
    const { page, t, chimes } = await finish(c.events, { gone: c.gone, folder: c.folder });
    assert.equal(t.cls, c.cls, c.name);
    assert.equal(t.verdict, c.verdict, c.name);
    assert.equal(t.why, c.why, c.name);
    if (c.log) assert.deepEqual(t.log, c.log, c.name);
    if (c.warns) assert.deepEqual(t.warns, c.warns, c.name);
    if (c.problems) assert.deepEqual(t.problems, c.problems, c.name);
    if (c.dests) assert.deepEqual(t.dests, c.dests, c.name);
    assert.deepEqual(t.foot, c.foot, c.name);
    assert.deepEqual(chimes, c.chimes, c.name);
    assert.deepEqual(await h.problems(page), [], c.name);
    await h.close(page);
  }
});

test('why it failed: destinations told apart by position, also under one name', async () => {
  const U1 = vol('3:3', 'U1', { name: 'Untitled', mount: '/media/op/Untitled' });
  const U2 = vol('4:4', 'U2', { name: 'Untitled', mount: '/media/op/Untitled1' });
  const C = vol('5:5', 'C');
  const failAt = i => ({ type: 'dest_failed', index: i, name: '', why: 'gone' });
  const badAt = i => ({ type: 'checked', index: i, label: '', ok: false, problems: 1 });
  // A copy counts as verified only when the "done" event lists it.
  const FAIL = (...on) => done({ result: 'FAIL', safe: false, verified: on.map(m => `${m}/SHOW/2025-06-14/A001`) });
  const cases = [
    ['only the second failed', [A, B], [failAt(1), FAIL('/media/A')],
      'B (/media/B) failed. the copy on A (/media/A) verified. offload it to another drive before formatting.'],
    ['every drive failed', [A, B], [failAt(0), failAt(1), FAIL()],
      'A (/media/A) and B (/media/B) failed. no copy verified. offload it to a working drive before formatting.'],
    ['the card gave a read problem', [A, B], [failAt(0), { type: 'checked', index: null, label: 'card', ok: false, problems: 1 }, FAIL()],
      "the card itself gave a read problem while being checked. it's not offloaded. try another reader before anything else."],
    ['two drives named alike', [U1, U2], [failAt(1), FAIL('/media/op/Untitled')],
      'Untitled failed. the copy on Untitled verified. offload it to another drive before formatting.'],
    ['a copy that read back wrong', [A, B, C], [badAt(1), FAIL('/media/A', '/media/C')],
      'B (/media/B) failed. copies on A (/media/A) and C (/media/C) verified. offload it to another drive before formatting.'],
    ['failed with no drive named and none verified', [A, B], [FAIL()],
      'the offload failed. no copy verified. offload it to a working drive before formatting.'],
    ['failed with no drive named, both verified', [A, B], [FAIL('/media/A', '/media/B')],
      'the offload failed. copies on A (/media/A) and B (/media/B) verified. offload it to another drive before formatting.'],
    ['a drive not failed is not verified by that alone', [A, B], [failAt(0), FAIL()],
      'A (/media/A) failed. no copy verified. offload it to a working drive before formatting.'],
    ['an index beyond the drives', [A], [failAt(5), FAIL()],
      'the offload failed. no copy verified. offload it to a working drive before formatting.'],
  ];
  for (const [name, drives, events, why] of cases) {
    const { page, t } = await finish(events, { drives, ticked: [...new Set(drives.map(d => d.name))] });
    assert.equal(t.why, why, name);
    await h.close(page);
  }
});

test('problem lines: picked from every line of the log by the job\'s own labels', async () => {
  const lines = [
    'Copying 412 files',
    'copy 1 (A (/media/A)): A001/C001.mov: hash 12, expected 34',
    'copy 1 (A (/media/A)): A001/C001.mov: hash 12, expected 34',
    '   card: the card disconnected during verify  ',
    'copy 2 (B (/media/B)) FAILED: cannot write /media/B/x (y): No space left on device',
    'REPORT', '  copy 2 (B (/media/B)): drive gone', 'Verdict: FAIL', 'card: A001/C002.mov: read error',
    // A line feed in a file name stays inside its line: no "card:" line is made up.
    'copy 1 (A (/media/A)): A001/odd\ncard: name.mov: hash 1, expected 2',
    'copy 3 (PLAIN): older form without parentheses in the name',
    'scopy 1 (A (/media/A)): not a label',
    'copy 1 (B (/media/B)): a label with the wrong number',
    'the card: not at the start',
  ];
  const { page, t } = await finish([...lines, done({ result: 'FAIL', safe: false })]);
  assert.deepEqual(t.problems, [
    'copy 1 (A (/media/A)): A001/C001.mov: hash 12, expected 34',
    'card: the card disconnected during verify',
    'copy 2 (B (/media/B)): drive gone',
    'card: A001/C002.mov: read error',
    'copy 1 (A (/media/A)): A001/odd\ncard: name.mov: hash 1, expected 2',
    'copy 3 (PLAIN): older form without parentheses in the name',
  ]);
  // The card had problems of its own: its row does not read "matches".
  assert.equal(t.dests[0], 'dead|card|problem during the offload (below)');
  await h.close(page);

  const many = Array.from({ length: 60 }, (_, i) => `card: problem ${i}`);
  const r = await finish([...many, done({ result: 'FAIL', safe: false })]);
  assert.equal(r.t.problems.length, 50);
  assert.equal(r.t.problems[49], 'card: problem 49');
  await h.close(r.page);
});

test('checked and dest_failed land by index; a null index is the card', async () => {
  const page = await openReady();
  await click(page, KEYS[0], 'go');
  const job = await jobOf(page, KEYS[0]);
  await ev(page, job, { type: 'phase', phase: 'verify' });
  await ev(page, job, { type: 'checked', index: null, label: 'card', ok: true, problems: 0 });
  await ev(page, job, { type: 'checked', index: 0, label: 'copy 1', ok: false, problems: 3 });
  await ev(page, job, { type: 'dest_failed', index: 2, name: 'C', why: 'gone' });
  assert.deepEqual(await page.evaluate(k => cards.get(k).checked, KEYS[0]), { card: true, copy0: false });
  assert.deepEqual(await page.evaluate(k => cards.get(k).dests.map(d => d.dead), KEYS[0]), [null, null]);
  assert.deepEqual((await tile(page, KEYS[0])).dests,
    ['ok|card|matches', 'dead|A (/media/A)|does not match the card', '-|B (/media/B)|reading back']);
  await h.close(page);
});

test('card buttons: stop, report, show copy, try again', async () => {
  const page = await openReady();
  await click(page, KEYS[0], 'go');
  let job = await jobOf(page, KEYS[0]);
  await click(page, KEYS[0], 'stop');
  // The stop names its card's job: the shell stops nothing else.
  assert.deepEqual(await h.callsOf(page, 'cancel'), [{ job }]);
  assert.deepEqual(await page.evaluate(() => [$('#toast').textContent, $('#toast').className]),
    ['stopping. the card is not offloaded.', 'toast on bad']);
  assert.equal((await tile(page, KEYS[0])).cls, 'card running', 'running until its job reports');

  await ev(page, job, done({ result: 'FAIL', safe: false, verified: ['/media/A/SHOW/2025-06-14/A001'] }));
  await click(page, KEYS[0], 'report');
  await click(page, KEYS[0], 'reveal');
  assert.deepEqual(await h.callsOf(page, 'open_path'), [{ path: '/home/op/vexa-qor-logs/A001.txt' }]);
  assert.deepEqual(await h.callsOf(page, 'reveal'), [{ path: '/media/A/SHOW/2025-06-14/A001' }]);

  // "try again" asks the shell about the card again and starts it on a yes.
  await h.tick(page, 300);
  await click(page, KEYS[0], 'again');
  assert.equal((await tile(page, KEYS[0])).cls, 'card ready');
  assert.equal(await page.evaluate(k => cards.get(k).pf, KEYS[0]), null);
  await h.tick(page, 0);
  assert.deepEqual(await page.evaluate(k => $$(`#cards article[data-key="${k}"] .note`).map(n => n.textContent), KEYS[0]),
    ['checking A001 ... it starts once it checks out.']);
  await h.tick(page, 300);
  const pf = await h.callsOf(page, 'preflight');
  assert.equal(pf[pf.length - 1].opts.retry, true);
  assert.equal((await tile(page, KEYS[0])).cls, 'card running');

  // The second attempt stops; the first one's report and copy stay offered.
  assert.equal((await h.callsOf(page, 'start'))[1].opts.retry, true);
  job = await jobOf(page, KEYS[0]);
  await ev(page, job, { type: 'stopped', message: 'stopped by the operator' });
  assert.deepEqual((await tile(page, KEYS[0])).foot, ['eject card', 'report', 'show copy', 'try again']);
  assert.deepEqual(await h.problems(page), []);
  await h.close(page);
});

test('the chime: one audio context, the good and the bad tones on the audio clock', async () => {
  const page = await openReady({ cards: 2 });
  await click(page, KEYS[0], 'go');
  await page.evaluate(() => { window.__audio.currentTime = 5; });
  await ev(page, await jobOf(page, KEYS[0]), done());
  await h.tick(page, 300);
  await click(page, KEYS[1], 'go');
  await page.evaluate(() => { window.__audio.currentTime = 9; });
  await ev(page, await jobOf(page, KEYS[1]), done({ result: 'FAIL', safe: false }));
  const a = await page.evaluate(() => window.__audio);
  assert.equal(a.made, 1, 'made once, on the first chime');
  const tone = (type, f, t, peak, fall) => ({ type, freqLog: [['set', f, t]], start: t, stop: t + 0.6, wired: true,
    gain: [['set', 0.0001, t], ['exp', peak, t + 0.02], ['exp', 0.0001, t + fall]] });
  const near = v => Math.round(v * 1e6) / 1e6;
  const round = x => JSON.parse(JSON.stringify(x), (k, v) => (typeof v === 'number' ? near(v) : v));
  assert.deepEqual(round(a.tones), round([
    tone('sine', 660, 5, 0.25, 0.5), tone('sine', 990, 5.16, 0.25, 0.5),
    tone('square', 220, 9, 0.08, 0.22), tone('square', 220, 9.28, 0.08, 0.22), tone('square', 220, 9.56, 0.08, 0.22),
  ]));
  await h.close(page);

  // No audio output: no sound and no message.
  const quiet = await openReady();
  await quiet.evaluate(() => { window.__audio.broken = true; });
  await click(quiet, KEYS[0], 'go');
  await ev(quiet, await jobOf(quiet, KEYS[0]), done());
  assert.equal((await tile(quiet, KEYS[0])).cls, 'card safe');
  assert.deepEqual(await h.problems(quiet), []);
  assert.equal(await quiet.evaluate(() => $('#toast').className), 'toast');
  await h.close(quiet);
});

test('newer fields of the shell: read-backs cut short by a stop, earlier copies, silent volumes', async () => {
  // A read-back the stop cut short is neither a failure nor verified.
  let page = await openReady();
  await click(page, KEYS[0], 'go');
  let job = await jobOf(page, KEYS[0]);
  await ev(page, job, { type: 'phase', phase: 'verify' });
  await ev(page, job, { type: 'checked', index: null, label: 'card', ok: false, stopped: true, problems: 1 });
  await ev(page, job, { type: 'checked', index: 0, label: '', ok: true, stopped: false, problems: 0 });
  await ev(page, job, { type: 'checked', index: 1, label: '', ok: false, stopped: true, problems: 1 });
  await ev(page, job, done({ result: 'FAIL', safe: false, verified: [] }));
  let t = await tile(page, KEYS[0]);
  assert.deepEqual(t.dests, ['-|card|check stopped. not verified', '-|A (/media/A)|read back, not verified', '-|B (/media/B)|check stopped. not verified']);
  assert.equal(t.why, 'the offload failed. no copy verified. offload it to a working drive before formatting.');
  await h.close(page);

  // The shell's count of the card's copies leads the tile: heading and
  // reason follow it, and what the run did is said beside it.
  const one = ['/media/A/SHOW/2025-06-14/A001'];
  const word = [
    ['one copy this run, one earlier: safe', done({ safe: false, verified: one, card_copies: 2, card_safe: true }), 'card safe', 'safe to format',
      'A001 verified on 1 drive. with its earlier copies this card now has 2 verified copies on separate drives: safe to format.'],
    ['the run failed on one drive, earlier copies make it safe', done({ result: 'FAIL', safe: false, verified: one, card_copies: 3, card_safe: true }),
      'card safe', 'safe to format',
      'the offload failed. the copy on A (/media/A) verified. with its earlier copies this card now has 3 verified copies on separate drives: safe to format.'],
    ['two copies the shell counts as one', done({ card_copies: 1, card_safe: false }), 'card notyet', "don't format yet",
      'A001 verified, but only 1 copy. offload it to another drive before formatting.'],
    ['a shell that does not say: the run\'s verdict', done(), 'card safe', 'safe to format', 'A001 is on 2 drives, every file checked against the card.'],
  ];
  for (const [name, event, cls, verdict, why] of word) {
    page = await openReady();
    await click(page, KEYS[0], 'go');
    await ev(page, await jobOf(page, KEYS[0]), event);
    t = await tile(page, KEYS[0]);
    assert.deepEqual([t.cls, t.verdict, t.why], [cls, verdict, why], name);
    await h.close(page);
  }
  page = await openReady();
  await click(page, KEYS[0], 'go');
  job = await jobOf(page, KEYS[0]);
  await ev(page, job, done({ result: 'FAIL', safe: false, verified: ['/media/A/SHOW/2025-06-14/A001'] }));
  await h.tick(page, 250);
  await click(page, KEYS[0], 'again');
  await h.tick(page, 300);
  const pf = (await h.callsOf(page, 'preflight')).at(-1).opts;
  assert.deepEqual([pf.again, pf.retry], [true, true]);
  await h.close(page);

  // A silent drive is never ticked nor sent; a silent card says so.
  page = await openReady({ drives: [A, { ...B, silent: true }] });
  assert.deepEqual(await page.evaluate(() => [ticked().map(v => v.mount), $$('#drives .drive-warn').map(w => w.textContent)]),
    [['/media/A'], ['stopped answering']]);
  await page.click('#drives .drive[data-name="B (/media/B)"]');
  assert.deepEqual(await page.evaluate(() => ticked().map(v => v.mount)), ['/media/A']);
  await h.setVolumes(page, [{ ...CARDS[0], silent: true }, A, { ...B, silent: true }]);
  await h.tick(page, 1500);
  assert.ok((await page.evaluate(() => $$('#cards .note.warn').map(n => n.textContent))).includes('the card stopped answering. check the reader and cable.'));
  assert.deepEqual(await h.problems(page), []);
  await h.close(page);
});

test('a finished tile is judged again from the shell when a check ends and when its card comes back', async () => {
  const failed = [{ copy: '/media/B/SHOW/2025-06-14/A001', drive: 'B (/media/B)', end: '2025-06-14 11:00:00' }];
  const after = cardInfo({ roll: 'A001', copies: 1, safe: false, failed_checks: failed,
    offloads: [{ end: '', project: 'SHOW', result: 'PASS', roll: 'A001', verified: ['/media/A/SHOW/2025-06-14/A001'] }] });
  const cases = [
    ['a check of one of its copies fails', async page => {
      await page.evaluate(() => doCheck('/media/B'));
      await h.emit(page, 'qor-event', { job: 'check-1', event: { type: 'check_done', message: '1 roll failed', not_recorded: null,
        results: [{ ok: false, roll: '/media/B/SHOW/2025-06-14/A001', problems: ['x.mov: hash 1, expected 2'] }] } });
    }],
    ['the card is pulled, a copy fails its check, the card comes back', async page => {
      await h.setVolumes(page, [A, B]);
      await h.tick(page, 1500);
      await page.evaluate(() => doCheck('/media/B'));
      await h.emit(page, 'qor-event', { job: 'check-1', event: { type: 'check_done', message: '1 roll failed',
        results: [{ ok: false, roll: '/media/B/SHOW/2025-06-14/A001', problems: [] }] } });
      await h.setVolumes(page, [CARDS[0], A, B]);
      await h.tick(page, 1500);
    }],
  ];
  for (const [name, act] of cases) {
    const page = await openReady();
    await click(page, KEYS[0], 'go');
    const job = await jobOf(page, KEYS[0]);
    for (const index of [null, 0, 1]) await ev(page, job, { type: 'checked', index, label: '', ok: true, problems: 0 });
    await ev(page, job, done({ card_copies: 2, card_safe: true }));
    await h.tick(page, 250);
    assert.equal((await tile(page, KEYS[0])).verdict, 'safe to format', name);
    await h.setReply(page, 'card_info', after);
    await page.evaluate(() => { window.__fake.rules = window.__fake.rules.filter(r => r.cmd !== 'card_info'); });
    await act(page);
    await h.tick(page, 0);
    const t = await tile(page, KEYS[0]);
    assert.deepEqual([t.cls, t.verdict, t.why], ['card notyet', "don't format yet",
      'A001 verified, but only 1 copy. offload it to another drive before formatting.'], name);
    const text = await page.evaluate(k => $(`#cards article[data-key="${k}"]`).textContent, KEYS[0]);
    assert.ok(!text.includes('safe to format'), `${name}: ${text}`);
    assert.ok(text.includes('the copy on B (/media/B) failed its check (2025-06-14 11:00:00). it no longer counts.'), name);
    // The failed copy's own row tells the same: never "every file matches".
    assert.deepEqual(t.dests.filter(d => !d.includes('|card|')), ['ok|A (/media/A)|every file matches',
      'dead|B (/media/B)|failed its check later'], name);
    assert.equal((await h.callsOf(page, 'card_info')).at(-1).min_copies, 2, name);
    await h.shot(page, `judged-again-${name.split(' ').slice(0, 4).join('-')}`);
    assert.deepEqual(await h.problems(page), [], name);
    await h.close(page);
  }
});

test('a check whose outcome could not be kept says so beside its result', async () => {
  const page = await openReady();
  await page.evaluate(() => doCheck('/media/B'));
  await h.emit(page, 'qor-event', { job: 'check-1', event: { type: 'check_done', message: 'All copies check out.',
    not_recorded: 'the check could not be recorded: /home/op/vexa-qor-logs is read-only',
    results: [{ ok: true, roll: '/media/B/SHOW/2025-06-14/A001', files: 2, bytes: 10 }] } });
  assert.deepEqual(await page.evaluate(() => [$('#ck-check-1 .result').className, $('#ck-check-1 .note.warn').textContent]),
    ['result ok', 'the check could not be recorded: /home/op/vexa-qor-logs is read-only']);
  await page.evaluate(() => tab('check'));
  await h.shot(page, 'check-not-recorded');
  await h.close(page);
});

test('words that fit each case: a waiting card\'s place and drives, the one-column layout, a stop the verdict overtook, the clips', async () => {
  // A drive pulled while cards wait: their tiles say so, and they start without it.
  let page = await openReady({ cards: 3 });
  await click(page, KEYS[0], 'go');
  await click(page, KEYS[1], 'go');
  await click(page, KEYS[2], 'go');
  assert.equal((await tile(page, KEYS[2])).sub, '2nd in line: starts when A002 is done');
  await h.setVolumes(page, [...CARDS, A]);
  await h.tick(page, 1500);
  const notes = await page.evaluate(k => $$(`#cards article[data-key="${k}"] .note`).map(n => n.textContent), KEYS[1]);
  assert.deepEqual(notes, ['B (/media/B) is gone. this card now goes to 1 drive.']);
  assert.deepEqual((await tile(page, KEYS[1])).dests, ['-|A (/media/A)|waiting']);
  await ev(page, await jobOf(page, KEYS[0]), { type: 'stopped', message: 'stopped' });
  await h.tick(page, 250);
  assert.deepEqual((await h.callsOf(page, 'start'))[1].opts.dests, ['/media/A']);
  // With every drive it was to go to gone, it is ready again and says why.
  await h.setVolumes(page, [...CARDS]);
  await h.tick(page, 1500);
  assert.equal((await tile(page, KEYS[2])).cls, 'card ready');
  assert.ok((await page.evaluate(k => $$(`#cards article[data-key="${k}"] .note`).map(n => n.textContent), KEYS[2]))
    .includes('A (/media/A) is gone, and with it every drive this card was to go to.'));
  await h.close(page);

  // One column: the drives are below.
  for (const [width, where] of [[900, 'below'], [1180, 'on the right']]) {
    page = await h.open(setup({ more: { replies: { settings_load: { project: 'SHOW', drives: { [A.name]: false, [B.name]: false } } } } }), { width });
    await h.tick(page, 300);
    assert.ok((await page.evaluate(() => $$('#cards .note').map(n => n.textContent))).includes(`tick at least one drive ${where}.`), where);
    await h.close(page);
  }

  // "stop" pressed as the run finished: the verdict ends the toast.
  page = await openReady();
  await click(page, KEYS[0], 'go');
  await click(page, KEYS[0], 'stop');
  assert.equal(await page.evaluate(() => $('#toast').className), 'toast on bad');
  await ev(page, await jobOf(page, KEYS[0]), done());
  assert.equal(await page.evaluate(() => $('#toast').className), 'toast');
  await h.close(page);

  // The clips opened are a step of the finished card's list.
  page = await openReady();
  await click(page, KEYS[0], 'go');
  const job = await jobOf(page, KEYS[0]);
  for (const phase of ['scan', 'copy', 'verify', 'clips']) await ev(page, job, { type: 'phase', phase });
  await progress(page, job, { done: 3, total: 3, rate: 1, eta: 0, file: 'c.mov', item: 3, items: 3 });
  await ev(page, job, { type: 'phase', phase: 'report' });
  await ev(page, job, done());
  assert.deepEqual((await tile(page, KEYS[0])).log.slice(2), ['v read the card and every copy back from disk, compared every file (xxHash64) in 50s',
    'v opened 3 clips for length, frame rate and codec in 0s', 'v wrote an ASC MHL, report and file list into each copy']);
  await h.close(page);
});

test('a running tile keeps its height from phase to phase, and the tile below stays put', async () => {
  for (const width of [1180, 900]) {
    const page = await h.open(setup({ cards: 2 }), { width, height: 1400 });
    await h.tick(page, 300);
    await click(page, KEYS[0], 'go');
    const job = await jobOf(page, KEYS[0]);
    const at = () => page.evaluate(([a, b]) => [tileOf(cards.get(a)).getBoundingClientRect().height,
      tileOf(cards.get(b)).getBoundingClientRect().top], KEYS);
    const first = await at();
    for (const phase of ['scan', 'copy', 'verify', 'clips', 'report']) {
      await ev(page, job, { type: 'phase', phase });
      if (phase !== 'scan' && phase !== 'report') await progress(page, job, { done: 1, total: 3, rate: 1, eta: 2, file: 'x', item: 1, items: 3 });
      assert.deepEqual(await at(), first, `${width}: ${phase}`);
    }
    await h.close(page);
  }
});
