// Screenshots of the offload view at the window's size, written to out/ to
// be looked at; each also checks what it shows.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('../harness');
const { vol, cardInfo } = h;

before(h.setUp);
after(h.tearDown);

const SSD1 = vol('11:0000000B', 'SSD1', { fs: 'exFAT', free: 1.62e12, total: 2e12 });
const SSD2 = vol('12:0000000C', 'SHUTTLE', { fs: 'ext4', bus: 'Fixed', free: 3.1e12, total: 4e12 });
const settings = { project: 'NIGHT SHIFT', operator: 'ann', drives: { 'SSD1 (/media/SSD1)': true, 'SHUTTLE (/media/SHUTTLE)': true } };

async function ready(page) {
  await h.tick(page, 300);
  await page.evaluate(() => document.fonts.ready);
  assert.deepEqual(await h.problems(page), []);
}

test('screen: no cards', async () => {
  const page = await h.open({ replies: { settings_load: settings, volumes: [SSD1, SSD2] } });
  await ready(page);
  assert.equal(await page.evaluate(() => $('#cardsEmpty').hidden || $('#cardHint').hidden), true);
  await h.shot(page, 'no-cards');
  await h.close(page);
});

test('screen: two cards and two drives ready', async () => {
  const page = await h.open({
    replies: {
      settings_load: settings,
      volumes: [vol('1:00000001', 'A_CAM', { card: 'ARRI', fs: 'exFAT', free: 10e9, total: 512e9 }),
        vol('2:00000002', 'B_CAM', { card: 'Sony', fs: 'exFAT', free: 100e9, total: 256e9 }), SSD1, SSD2],
    },
    rules: [
      { cmd: 'card_info', when: { mount: '/media/A_CAM' }, reply: cardInfo({ bytes: 502e9, size: '502.0 GB', files: 1284, camera: 'ARRI (ALEXA 35)', roll: 'A014' }) },
      { cmd: 'card_info', when: { mount: '/media/B_CAM' }, reply: cardInfo({ bytes: 156.3e9, size: '156.3 GB', files: 96, camera: 'Sony (VENICE 2)', roll: 'B009' }) },
    ],
  });
  await ready(page);
  const go = await page.evaluate(() => $$('#cards .go').map(b => [b.textContent, b.disabled]));
  assert.deepEqual(go, [['offload A014', false], ['offload B009', false]]);
  await h.shot(page, 'two-cards-two-drives');
  await h.close(page);
});

test('screen: a card refused by the preflight, with its advice', async () => {
  const page = await h.open({ replies: {
    settings_load: settings,
    volumes: [vol('1:00000001', 'A_CAM', { card: 'ARRI', fs: 'exFAT', free: 10e9, total: 512e9 }), SSD1, SSD2],
    card_info: cardInfo({ bytes: 502e9, size: '502.0 GB', files: 1284, camera: 'ARRI (ALEXA 35)', roll: 'A014',
      copies: ['/media/SSD1/NIGHT SHIFT/2025-06-13/A014'],
      offloads: [{ end: '2025-06-13 22:10:04', project: 'NIGHT SHIFT', result: 'PASS', roll: 'A014', verified: ['/media/SSD1/NIGHT SHIFT/2025-06-13/A014'] }] }),
    preflight: { ok: false, error: 'this card was already offloaded. Re-run with --again to copy it again anyway.', lines: [] },
  } });
  await ready(page);
  assert.equal(await page.evaluate(() => $('#cards [data-act="fix"]').textContent), 'copy it again anyway');
  await h.shot(page, 'card-refused');
  await h.close(page);
});

test('screen: the project sheet open', async () => {
  const page = await h.open({ replies: { settings_load: { ...settings, project: '' }, volumes: [SSD1, SSD2] } });
  await h.tick(page, 500);
  await page.evaluate(() => document.fonts.ready);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'fProject');
  await page.keyboard.type('NIGHT SHIFT');
  await h.shot(page, 'project-sheet');
  await h.close(page);
});

// A card running to its end through the job events of the window.
const ACAM = vol('1:00000001', 'A_CAM', { card: 'ARRI', fs: 'exFAT', free: 10e9, total: 512e9 });
const runner = {
  replies: { settings_load: settings, volumes: [ACAM, SSD1, SSD2],
    card_info: cardInfo({ bytes: 502e9, size: '502.0 GB', files: 1284, camera: 'ARRI (ALEXA 35)', roll: 'A014' }) },
};
const emitEvent = (page, job, event) => h.emit(page, 'qor-event', { job, event });

async function startRunning(page) {
  await ready(page);
  await page.click('#cards [data-act="go"]');
  const job = await page.evaluate(() => cards.get('v:1:00000001').job);
  await emitEvent(page, job, { type: 'phase', phase: 'scan' });
  await emitEvent(page, job, { type: 'scanned', files: 1284, bytes: 502e9, camera: 'ARRI (ALEXA 35)', skipped: 0, warnings: [] });
  await h.tick(page, 4000);
  await emitEvent(page, job, { type: 'phase', phase: 'copy' });
  return job;
}

// The copy ends and the card and both copies read back without a problem.
async function readBack(page, job) {
  await h.tick(page, 380000);
  await emitEvent(page, job, { type: 'phase', phase: 'verify' });
  for (const index of [null, 0, 1]) await emitEvent(page, job, { type: 'checked', index, label: '', ok: true, problems: 0 });
}

test('screen: a running card, its rail and progress', async () => {
  const page = await h.open(runner);
  const job = await startRunning(page);
  await h.emit(page, 'qor-progress', { job, snap: { done: 212.6e9, total: 502e9, rate: 1.31e9, eta: 221, phase: 'copy', finished: false,
    file: '/media/A_CAM/ARRIRAW/A014C007_250614_R2XK/A014C007_250614_R2XK.0001234.ari', item: 512, items: 1284 } });
  await page.evaluate(() => document.fonts.ready);
  const t = await page.evaluate(() => [$('.big-num').textContent, $$('ol.rail li').map(li => li.className)]);
  assert.deepEqual(t, ['42%', ['done', 'now', 'next', 'next', 'next']]);
  // The bar eases to its width on the browser's timeline, which stands
  // still with the page's clock: the picture shows it there, as the
  // operator sees it a moment later.
  await page.evaluate(() => document.getAnimations().filter(a => a instanceof CSSTransition).forEach(a => a.finish()));
  await h.shot(page, 'card-running');
  await h.close(page);
});

test('screen: a card opening its clips after the read-back', async () => {
  const page = await h.open(runner);
  const job = await startRunning(page);
  await readBack(page, job);
  await h.tick(page, 412000);
  await emitEvent(page, job, { type: 'phase', phase: 'clips' });
  await h.tick(page, 9000);
  await h.emit(page, 'qor-progress', { job, snap: { done: 61, total: 214, rate: 6.8, eta: 22.5, phase: 'clips ', finished: false,
    file: 'ARRIRAW/A014C062_250614_R2XK.mxf', item: 62, items: 214 } });
  await page.evaluate(() => document.fonts.ready);
  const t = await page.evaluate(() => [$('.state').textContent, $('.big-num').textContent, $$('ol.rail li').map(li => li.className)]);
  assert.deepEqual(t, ['opening clips', '29%', ['done', 'done', 'done', 'now', 'next']]);
  // The bar eases to its width on the browser's timeline, which stands
  // still with the page's clock: the picture shows it there, as the
  // operator sees it a moment later.
  await page.evaluate(() => document.getAnimations().filter(a => a instanceof CSSTransition).forEach(a => a.finish()));
  await h.shot(page, 'card-clips');
  await h.close(page);
});

test('screen: a card safe to format', async () => {
  const page = await h.open(runner);
  const job = await startRunning(page);
  await readBack(page, job);
  await emitEvent(page, job, { type: 'phase', phase: 'report' });
  await emitEvent(page, job, { type: 'done', result: 'PASS', safe: true, files: 1284, bytes: 502e9, copy_secs: 383.2, verify_secs: 412.9,
    hash: 'xxHash64', message: 'PASS', report: '/home/ann/vexa-qor-logs/A014.txt', warnings: [],
    verified: ['/media/SSD1/NIGHT SHIFT/2025-06-14/A014', '/media/SHUTTLE/NIGHT SHIFT/2025-06-14/A014'] });
  await page.evaluate(() => document.fonts.ready);
  assert.equal(await page.evaluate(() => $('.verdict').textContent), 'safe to format');
  await h.shot(page, 'card-safe');
  await h.close(page);
});

test('screen: a failed card with its problems', async () => {
  const page = await h.open(runner);
  const job = await startRunning(page);
  await emitEvent(page, job, { type: 'dest_failed', index: 1, name: 'SHUTTLE', why: 'no space left on /media/SHUTTLE' });
  await h.emit(page, 'qor-log', { job, style: 'bad', text: 'copy 2 (SHUTTLE (/media/SHUTTLE)) FAILED: no space left on /media/SHUTTLE' });
  await h.tick(page, 380000);
  await emitEvent(page, job, { type: 'phase', phase: 'verify' });
  await emitEvent(page, job, { type: 'checked', index: null, label: 'card', ok: true, problems: 0 });
  await emitEvent(page, job, { type: 'checked', index: 0, label: '', ok: true, problems: 0 });
  await emitEvent(page, job, { type: 'checked', index: 1, label: '', ok: false, problems: 1 });
  for (const text of ['FAIL: 2 problem(s)', '  copy 2 (SHUTTLE (/media/SHUTTLE)): no space left on /media/SHUTTLE',
    '  copy 2 (SHUTTLE (/media/SHUTTLE)): ARRIRAW/A014C007/A014C007.0001234.ari: size 0, expected 9437184']) {
    await h.emit(page, 'qor-log', { job, style: 'plain', text });
  }
  await emitEvent(page, job, { type: 'done', result: 'FAIL', safe: false, files: 1284, bytes: 502e9, copy_secs: 383.2, verify_secs: 412.9,
    hash: 'xxHash64', message: 'FAIL', report: '/home/ann/vexa-qor-logs/A014.txt', warnings: ['A014C003.mxf: the clip would not open'],
    verified: ['/media/SSD1/NIGHT SHIFT/2025-06-14/A014'] });
  await page.evaluate(() => document.fonts.ready);
  assert.equal(await page.evaluate(() => $$('ul.problems li').length), 2);
  await h.shot(page, 'card-failed');
  await h.close(page);
});

test('screen: the check panel', async () => {
  const page = await h.open({ ...runner, picks: ['/media/SHUTTLE/NIGHT SHIFT'] });
  await ready(page);
  await page.click('.tabs [data-tab="check"]');
  await page.click('#checkDrives [data-check="/media/SSD1"]');
  await page.click('#checkPick');
  await h.tick(page, 0);
  await emitEvent(page, 'check-1', { type: 'check_done', message: 'All 2 copies check out.', results: [
    { bytes: 502e9, files: 1284, ok: true, problems: [], roll: '/media/SSD1/NIGHT SHIFT/2025-06-14/A014', source: 'ASC MHL' },
    { bytes: 156.3e9, files: 96, ok: true, problems: [], roll: '/media/SSD1/NIGHT SHIFT/2025-06-14/B009', source: 'ASC MHL' }] });
  await emitEvent(page, 'check-2', { type: 'check_roll', roll: '/media/SHUTTLE/NIGHT SHIFT/2025-06-13/A013' });
  await h.emit(page, 'qor-progress', { job: 'check-2', snap: { done: 88e9, total: 310e9, rate: 1.9e9, eta: 117, file: '', item: 1, items: 2 } });
  await page.evaluate(() => document.fonts.ready);
  assert.deepEqual(await page.evaluate(() => $$('#checkOut .result').map(r => r.className)), ['result run', 'result ok']);
  await h.shot(page, 'check-panel');
  await emitEvent(page, 'check-2', { type: 'check_done', message: "1 of 1 failed. Don't trust those copies.", results: [
    { bytes: 0, files: 0, ok: false, roll: '/media/SHUTTLE/NIGHT SHIFT/2025-06-13/A013',
      problems: ['A013C001.mov: hash 5e1f00aa12bc3344, expected 0d3a9c77e2f01b55', 'A013C004.mov: missing'] }] });
  await h.shot(page, 'check-panel-failed');
  await h.close(page);
});

test('screen: the history', async () => {
  const entry = (end, roll, camera, bytes, files, result, verified) =>
    ({ end_local: end, roll, project: 'NIGHT SHIFT', camera, bytes, files, result, verified });
  const page = await h.open({ replies: { settings_load: settings, volumes: [SSD1, SSD2], history: [
    entry('2025-06-14 11:02:40', 'A014', 'ARRI (ALEXA 35)', 502e9, 1284, 'PASS',
      ['/media/SSD1/NIGHT SHIFT/2025-06-14/A014', '/media/SHUTTLE/NIGHT SHIFT/2025-06-14/A014']),
    entry('2025-06-14 09:40:12', 'B009', 'Sony (VENICE 2)', 156.3e9, 96, 'PASS', ['/media/SSD1/NIGHT SHIFT/2025-06-14/B009']),
    entry('2025-06-13 23:51:05', 'A013', 'ARRI (ALEXA 35)', 310e9, 802, 'FAIL', []),
  ] } });
  await ready(page);
  await page.click('.tabs [data-tab="history"]');
  await h.tick(page, 0);
  await page.click('#dayReport');
  await h.tick(page, 0);
  await page.evaluate(() => document.fonts.ready);
  assert.equal(await page.evaluate(() => $$('#hist tbody tr').length), 3);
  await h.shot(page, 'history');
  await h.close(page);
});
