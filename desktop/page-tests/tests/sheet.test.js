// Start-up, the settings read back, the project sheet and the date of today.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('../harness');
const { vol, cardInfo } = h;

before(h.setUp);
after(h.tearDown);

const settingsOf = page => page.evaluate(() => JSON.parse(JSON.stringify(S)));
const show = page => page.evaluate(() => [$('#showName').textContent, $('#showName').className, $('#showDate').textContent]);

test('start-up: the shell is asked in order, the os marks the body, polling every 1500 ms', async () => {
  const page = await h.open({ replies: { volumes: [vol('1:1', 'A')] } });
  const order = await page.evaluate(() => window.__fake.calls.map(c => c.cmd));
  assert.deepEqual(order.slice(0, 4), ['defaults', 'settings_load', 'volumes', 'settings_save']);
  assert.equal(await page.evaluate(() => document.body.className), 'linux');
  await h.tick(page, 1500 * 3);
  assert.equal((await h.callsOf(page, 'volumes')).length, 4);
  await h.close(page);
});

test('settings read back are taken field by field; a wrong type falls back to that field\'s default', async () => {
  const cases = [
    ['nothing stored', {}, { project: '', date: '', operator: '', minCopies: 2, hash: 'xxh64', drives: {}, roles: {} }],
    ['not an object', [1, 2], { project: '', date: '', operator: '', minCopies: 2, hash: 'xxh64', drives: {}, roles: {} }],
    ['null', null, { project: '', date: '', operator: '', minCopies: 2, hash: 'xxh64', drives: {}, roles: {} }],
    ['good values and unknown keys kept', { project: 'SHOW', date: '2025-07-01', operator: 'ann', minCopies: 3, hash: 'md5',
      drives: { a: true, b: false }, roles: { '1:1': 'card' }, theme: { x: 1 } },
    { project: 'SHOW', date: '2025-07-01', operator: 'ann', minCopies: 3, hash: 'md5', drives: { a: true, b: false },
      roles: { '1:1': 'card' }, theme: { x: 1 } }],
    ['wrong types', { project: 7, date: 20250701, operator: ['x'], minCopies: '3', hash: 'crc32', drives: [true], roles: 'card' },
      { project: '', date: '', operator: '', minCopies: 2, hash: 'xxh64', drives: {}, roles: {} }],
    ['copies outside the choices', { project: 'P', minCopies: 7 }, { project: 'P', minCopies: 2 }],
    ['fractional copies', { project: 'P', minCopies: 2.5 }, { project: 'P', minCopies: 2 }],
    ['a date not in the date form', { project: 'P', date: 'tomorrow' }, { project: 'P', date: '' }],
    ['bad entries dropped, good ones kept', { project: 'P', drives: { a: 'yes', b: true, c: null }, roles: { x: 'camera', y: 'drive' } },
      { project: 'P', drives: { b: true }, roles: { y: 'drive' } }],
    ['an old date is cleared, a later one stays', { project: 'P', date: '2025-06-13' }, { project: 'P', date: '' }],
    ['a later date stays', { project: 'P', date: '2025-06-15' }, { project: 'P', date: '2025-06-15' }],
  ];
  for (const [name, stored, want] of cases) {
    const page = await h.open({ replies: { settings_load: stored } });
    const got = await settingsOf(page);
    for (const [k, v] of Object.entries(want)) assert.deepEqual(got[k], v, `${name}: ${k}`);
    assert.deepEqual(await h.problems(page), [], name);
    // the sheet opens with values it can show
    await page.evaluate(() => openSheet());
    const f = await page.evaluate(() => [$('#fCopies').value, $('#fHash').value]);
    assert.deepEqual(f, [String(got.minCopies), got.hash], name);
    await h.close(page);
  }
});

test('a settings file the shell cannot read: its sentence is shown and the page starts from the defaults', async () => {
  const why = 'cannot read /home/op/vexa-qor-logs/app-settings.json: it is a link. Move it out of the records folder and keep it; a new one is then started.';
  const page = await h.open({ rejects: { settings_load: why }, replies: { volumes: [vol('1:1', 'A')] } });
  const got = await settingsOf(page);
  assert.deepEqual([got.project, got.minCopies, got.hash], ['', 2, 'xxh64']);
  assert.deepEqual(await page.evaluate(() => [$('#toast').textContent, $('#toast').className]), [why, 'toast on bad']);
  assert.equal((await h.callsOf(page, 'volumes')).length, 1);  // the page went on to poll
  await h.close(page);
});

test('the project button', async () => {
  const cases = [
    [{ project: '' }, ['set the project', 'show-name unset', 'today']],
    [{ project: 'SHOW' }, ['SHOW', 'show-name', 'today']],
    [{ project: 'SHOW', date: '2025-06-20' }, ['SHOW', 'show-name', '2025-06-20']],
  ];
  for (const [settings, want] of cases) {
    const page = await h.open({ replies: { settings_load: settings } });
    assert.deepEqual(await show(page), want);
    await h.close(page);
  }
});

test('without a project the sheet opens by itself after 400 ms, filled from settings and defaults', async () => {
  const page = await h.open({ replies: { settings_load: { project: '', minCopies: 3, hash: 'sha1' } } });
  assert.equal(await page.evaluate(() => $('#sheet').hidden), true);
  await h.tick(page, 400);
  await h.tick(page, 30);
  const r = await page.evaluate(() => ({
    hidden: $('#sheet').hidden, focus: document.activeElement.id,
    fields: ['fProject', 'fDate', 'fOperator', 'fCopies', 'fHash'].map(id => $('#' + id).value),
    logs: $('#logsAt').textContent,
  }));
  assert.equal(r.hidden, false);
  assert.equal(r.focus, 'fProject');
  assert.deepEqual(r.fields, ['', '2025-06-14', 'op', '3', 'sha1']);
  assert.equal(r.logs, 'Vexa Qor 2.1.1 · records in /home/op/vexa-qor-logs');
  await h.close(page);
});

test('every way of closing the sheet applies its fields', async () => {
  const ways = [
    ['done', async page => page.click('#sheetDone')],
    ['backdrop', async page => page.mouse.click(5, 400)],
    ['Escape', async page => page.keyboard.press('Escape')],
    ['Enter in a text field', async page => { await page.focus('#fOperator'); await page.keyboard.press('Enter'); }],
  ];
  for (const [name, close] of ways) {
    const page = await h.open({ replies: { settings_load: { project: 'OLD', operator: '' }, volumes: [vol('1:1', 'A')] } });
    await page.click('#show');
    await h.tick(page, 30);
    await page.fill('#fProject', '  NEW SHOW ');
    await page.fill('#fOperator', ' ann ');
    await page.fill('#fDate', '2025-06-14');
    await page.selectOption('#fCopies', '3');
    await page.selectOption('#fHash', 'xxh128');
    await close(page);
    await h.tick(page, 0);
    assert.equal(await page.evaluate(() => $('#sheet').hidden), true, name);
    const saved = (await h.callsOf(page, 'settings_save')).at(-1).v;
    assert.deepEqual([saved.project, saved.operator, saved.date, saved.minCopies, saved.hash],
      ['NEW SHOW', 'ann', '', 3, 'xxh128'], name + ': today\'s date is stored empty');
    assert.deepEqual(await show(page), ['NEW SHOW', 'show-name', 'today'], name);
    await h.close(page);
  }
});

test('Enter on a select of the sheet does not close it; while it is open Enter starts no card', async () => {
  const page = await h.open({ replies: {
    settings_load: { project: 'SHOW', drives: { 'A (/media/A)': true } },
    volumes: [vol('7:7', 'CARD', { card: 'ARRI' }), vol('1:1', 'A')], card_info: cardInfo(),
  } });
  await h.tick(page, 300);
  await page.evaluate(() => { window.__started = []; window.startCard = c => window.__started.push(c.key); });
  await page.click('#show');
  await h.tick(page, 30);
  await page.focus('#fCopies');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => $('#sheet').hidden), false);
  await page.focus('#fProject');
  await page.keyboard.press('Enter');
  await h.tick(page, 0);
  assert.equal(await page.evaluate(() => $('#sheet').hidden), true);
  assert.deepEqual(await page.evaluate(() => window.__started), []);
  await h.close(page);
});

test('closing the sheet suggests untouched rolls again, keeps typed ones, preflights every card', async () => {
  const page = await h.open({ replies: {
    settings_load: { project: 'OLD', drives: { 'A (/media/A)': true } },
    volumes: [vol('7:7', 'C1', { card: 'ARRI' }), vol('8:8', 'C2', { card: 'ARRI' }), vol('1:1', 'A')],
    card_info: cardInfo(), suggest_roll: 'A003',
  } });
  await h.tick(page, 300);
  await page.fill('#cards article:nth-child(2) .rollin', 'MINE');
  await h.tick(page, 300);
  await h.setReply(page, 'suggest_roll', 'B001');
  const n = (await h.callsOf(page, 'preflight')).length;
  await page.click('#show');
  await page.fill('#fProject', 'NEW');
  await page.click('#sheetDone');
  await h.tick(page, 300);
  assert.deepEqual(await page.evaluate(() => [...cards.values()].map(c => c.roll)), ['B001', 'MINE']);
  assert.deepEqual((await h.callsOf(page, 'suggest_roll')).at(-1), { project: 'NEW' });
  const pf = (await h.callsOf(page, 'preflight')).slice(n);
  assert.deepEqual(pf.map(a => [a.opts.project, a.opts.roll]), [['NEW', 'B001'], ['NEW', 'MINE']]);
  await h.close(page);
});

test('a failed save shows its text and keeps the change for the next save', async () => {
  const page = await h.open({ replies: { volumes: [vol('1:1', 'A')] }, rejects: { settings_save: 'cannot write /x/app-settings.json: No space left on device' } });
  await page.click('#drives .drive');
  await h.tick(page, 0);
  assert.deepEqual(await page.evaluate(() => [$('#toast').className, $('#toast').textContent]),
    ['toast on bad', 'cannot write /x/app-settings.json: No space left on device']);
  assert.equal(await page.evaluate(() => S.drives['A (/media/A)']), false);
  await h.close(page);
});

test('past midnight the date of today comes from the shell again', async () => {
  const page = await h.open({ replies: {
    settings_load: { project: 'SHOW', drives: { 'A (/media/A)': true } },
    volumes: [vol('7:7', 'CARD', { card: 'ARRI' }), vol('1:1', 'A')], card_info: cardInfo(),
  } }, { time: '2025-06-14T23:59:00' });
  await h.tick(page, 300);
  const dest = () => page.evaluate(() => $('#cards .dest-path').textContent);
  assert.equal(await dest(), 'goes to SHOW / 2025-06-14 / A001 on 1 drive');
  await page.evaluate(() => { window.__fake.replies.defaults.today = '2025-06-15'; });
  const before = (await h.callsOf(page, 'defaults')).length;
  await h.tick(page, 30000);
  assert.equal((await h.callsOf(page, 'defaults')).length, before, 'not asked again before midnight');
  await h.tick(page, 35000);
  assert.equal((await h.callsOf(page, 'defaults')).length, before + 1, 'asked once after midnight');
  await h.tick(page, 300);
  assert.equal(await dest(), 'goes to SHOW / 2025-06-15 / A001 on 1 drive');
  assert.equal(await page.evaluate(() => $('#dayPick').value), '2025-06-15');
  // a date chosen in the sheet that is now today is stored empty
  await page.click('#show');
  await page.fill('#fDate', '2025-06-15');
  await page.click('#sheetDone');
  await h.tick(page, 0);
  assert.equal((await h.callsOf(page, 'settings_save')).at(-1).v.date, '');
  await h.close(page);
});
