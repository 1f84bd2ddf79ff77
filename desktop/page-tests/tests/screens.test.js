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
