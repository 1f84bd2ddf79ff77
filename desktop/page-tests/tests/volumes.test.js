// The volume poll: which volume is a card and which a drive, as volumes come
// and go; the drive rows, their ticks and warnings, and the copies summary.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('../harness');
const { vol, cardInfo } = h;

before(h.setUp);
after(h.tearDown);

const tiles = page => page.evaluate(() => $$('#cards article.card').map(a => `${a.dataset.key} ${a.className}`));
const driveRows = page => page.evaluate(() => $$('#drives .drive').map(d => ({
  name: d.dataset.name, cls: d.className, checked: d.getAttribute('aria-checked'),
  fs: $('.drive-fs', d).textContent, free: $('.drive-free', d).textContent.trim(),
  warn: ($('.drive-warn', d) || {}).textContent || '',
  used: $('.space i', d).getAttribute('style'), room: $('.space b', d) ? $('.space b', d).getAttribute('style') : null,
})));
const settingsSaved = async page => (await h.callsOf(page, 'settings_save')).map(a => a.v);
const lastSaved = async page => (await settingsSaved(page)).at(-1);

test('first start ticks the first drives up to the copies needed; later drives start unticked', async () => {
  const cases = [
    { name: 'three writable drives, two needed', settings: { project: 'SHOW' },
      vols: [vol('1:1', 'A'), vol('2:2', 'B'), vol('3:3', 'C')], want: { 'A (/media/A)': true, 'B (/media/B)': true, 'C (/media/C)': false } },
    { name: 'only a read-only drive', settings: { project: 'SHOW' },
      vols: [vol('1:1', 'RO', { read_only: true })], want: { 'RO (/media/RO)': false } },
    { name: 'read-only first is skipped, three needed', settings: { project: 'SHOW', minCopies: 3 },
      vols: [vol('1:1', 'RO', { read_only: true }), vol('2:2', 'B'), vol('3:3', 'C'), vol('4:4', 'D'), vol('5:5', 'E')],
      want: { 'RO (/media/RO)': false, 'B (/media/B)': true, 'C (/media/C)': true, 'D (/media/D)': true, 'E (/media/E)': false } },
    { name: 'remembered drives: a new one starts unticked', settings: { project: 'SHOW', drives: { 'A (/media/A)': false } },
      vols: [vol('1:1', 'A'), vol('2:2', 'B')], want: { 'A (/media/A)': false, 'B (/media/B)': false } },
  ];
  for (const c of cases) {
    const page = await h.open({ replies: { settings_load: c.settings, volumes: c.vols } });
    assert.deepEqual((await lastSaved(page)).drives, c.want, c.name);
    // plugged in later: unticked, whatever the count
    await h.setVolumes(page, [...c.vols, vol('9:9', 'LATE')]);
    await h.tick(page, 1500);
    assert.equal((await lastSaved(page)).drives['LATE (/media/LATE)'], false, c.name + ', later drive');
    await h.close(page);
  }
});

test('a ticked read-only drive is no destination, shows read-only and ignores clicks', async () => {
  const page = await h.open({ replies: {
    settings_load: { project: 'SHOW', drives: { 'RO (/media/RO)': true, 'B (/media/B)': true } },
    volumes: [vol('1:1', 'RO', { read_only: true }), vol('2:2', 'B')],
  } });
  const rows = await driveRows(page);
  assert.equal(rows[0].cls, 'drive off blocked');
  assert.equal(rows[0].checked, 'false');
  assert.equal(rows[0].warn, 'read-only');
  assert.equal(rows[1].cls, 'drive on');
  assert.deepEqual(await page.evaluate(() => ticked().map(v => v.mount)), ['/media/B']);
  const saves = (await settingsSaved(page)).length;
  await page.click('#drives .drive.blocked');
  await h.tick(page, 300);
  assert.equal((await settingsSaved(page)).length, saves, 'no save for a read-only row');
  assert.equal((await driveRows(page))[0].cls, 'drive off blocked');
  await h.close(page);
});

test('ticking a drive by click and by Space saves, redraws and preflights every card', async () => {
  const page = await h.open({ replies: {
    settings_load: { project: 'SHOW', drives: { 'A (/media/A)': true, 'B (/media/B)': false } },
    volumes: [vol('9:9', 'CARD', { card: 'ARRI' }), vol('1:1', 'A'), vol('2:2', 'B')],
    card_info: cardInfo(),
  } });
  await h.tick(page, 300);
  const before = (await h.callsOf(page, 'preflight')).length;
  await page.click('#drives .drive[data-name="B (/media/B)"]');
  await h.tick(page, 300);
  assert.equal((await lastSaved(page)).drives['B (/media/B)'], true);
  const pf = await h.callsOf(page, 'preflight');
  assert.equal(pf.length, before + 1);
  assert.deepEqual(pf.at(-1).opts.dests, ['/media/A', '/media/B']);
  await page.focus('#drives .drive[data-name="A (/media/A)"]');
  await page.keyboard.press(' ');
  await h.tick(page, 300);
  assert.equal((await lastSaved(page)).drives['A (/media/A)'], false);
  assert.deepEqual((await h.callsOf(page, 'preflight')).at(-1).opts.dests, ['/media/B']);
  const scrolled = await page.evaluate(() => document.scrollingElement.scrollTop + $('.col.drives').scrollTop);
  assert.equal(scrolled, 0, 'Space does not scroll');
  await h.close(page);
});

test('card volumes as they come and go', async () => {
  const card = vol('7:7', 'CARD', { card: 'Sony' });
  const page = await h.open({ replies: { volumes: [card, vol('1:1', 'A')], card_info: cardInfo() } });
  assert.deepEqual(await tiles(page), ['v:7:7 card ready']);
  assert.deepEqual((await h.callsOf(page, 'card_info')), [{ mount: '/media/CARD', min_copies: 2 }]);

  // pulled while ready: the tile goes; back again: a new ready tile, roll suggested again
  await h.setVolumes(page, [vol('1:1', 'A')]);
  await h.tick(page, 1500);
  assert.deepEqual(await tiles(page), []);
  assert.equal(await page.evaluate(() => $('#cardsEmpty').hidden), false);
  await h.setVolumes(page, [card, vol('1:1', 'A')]);
  await h.tick(page, 1500);
  assert.deepEqual(await tiles(page), ['v:7:7 card ready']);
  assert.equal((await h.callsOf(page, 'suggest_roll')).length, 2);

  // pulled while queued: out of the tiles and out of the queue
  await page.evaluate(() => { const c = cards.get('v:7:7'); c.state = 'queued'; });
  await h.setVolumes(page, [vol('1:1', 'A')]);
  await h.tick(page, 1500);
  assert.deepEqual(await tiles(page), []);
  assert.deepEqual(await page.evaluate(() => queued()), []);

  // pulled while running or finished: the tile stays, marked gone; back: unmarked, new mount
  await h.setReply(page, 'card_info', cardInfo({ copies: 2, safe: true }));
  for (const state of ['running', 'safe', 'stopped']) {
    await h.setVolumes(page, [card, vol('1:1', 'A')]);
    await h.tick(page, 1500);
    await page.evaluate(s => { cards.get('v:7:7').state = s; renderCards(); }, state);
    await h.setVolumes(page, [vol('1:1', 'A')]);
    await h.tick(page, 1500);
    assert.deepEqual(await page.evaluate(() => [...cards.values()].map(c => [c.state, c.gone])), [[state, true]], state);
    await h.setVolumes(page, [{ ...card, mount: '/media/CARD1' }, vol('1:1', 'A')]);
    await h.tick(page, 1500);
    assert.deepEqual(await page.evaluate(() => [...cards.values()].map(c => [c.state, c.gone, c.mount])),
      [[state, false, '/media/CARD1']], state);
    await page.evaluate(() => { cards.delete('v:7:7'); renderCards(); });
  }

  // a folder card is never touched by the poll
  await page.evaluate(() => addCard({ key: 'f:/data/A002', mount: '/data/A002', name: 'A002', folder: true }));
  await h.setVolumes(page, [vol('1:1', 'A')]);
  await h.tick(page, 1500);
  assert.deepEqual(await tiles(page), ['f:/data/A002 card ready']);
  await h.close(page);
});

test('hiding a ready card: one click hides one card, never a drive, until the card is pulled', async () => {
  const card = vol('7:7', 'CARD', { card: 'Sony' });
  const card2 = vol('8:8', 'CARD2', { card: 'Sony' });
  const page = await h.open({ replies: { volumes: [card, card2, vol('1:1', 'A')], card_info: cardInfo() } });
  await h.tick(page, 300);
  // A double click on the first cross: the second click lands on the cross
  // of the tile that moved up, and hides nothing.
  await page.dblclick('#cards article[data-key="v:7:7"] .card-x');
  await h.tick(page, 0);
  assert.deepEqual(await tiles(page), ['v:8:8 card ready']);
  assert.deepEqual(await page.evaluate(() => S.roles), {});
  assert.deepEqual((await driveRows(page)).map(r => r.name), ['A (/media/A)']);
  await h.tick(page, 1500);
  assert.deepEqual(await tiles(page), ['v:8:8 card ready'], 'stays hidden');
  assert.deepEqual((await driveRows(page)).map(r => r.name), ['A (/media/A)'], 'never a drive');
  assert.equal((await lastSaved(page) || { drives: {} }).drives['CARD (/media/CARD)'], undefined, 'never recorded as a drive');

  // Pulled and plugged in again: a card again.
  await h.setVolumes(page, [card2, vol('1:1', 'A')]);
  await h.tick(page, 1500);
  await h.setVolumes(page, [card, card2, vol('1:1', 'A')]);
  await h.tick(page, 1500 + 300);
  assert.deepEqual(await tiles(page), ['v:8:8 card ready', 'v:7:7 card ready']);
  await h.close(page);
});

test('"this is a card" makes a drive a card', async () => {
  const page = await h.open({ replies: { volumes: [vol('7:7', 'CARD'), vol('1:1', 'A')], card_info: cardInfo() } });
  await h.tick(page, 300);
  await page.hover('#drives .drive[data-name="CARD (/media/CARD)"]');
  await page.click('#drives .drive[data-name="CARD (/media/CARD)"] [data-card]');
  await h.tick(page, 0);
  assert.deepEqual((await lastSaved(page)).roles, { '7:7': 'card' });
  assert.deepEqual(await tiles(page), ['v:7:7 card ready'], 'the poll runs at once');
  assert.deepEqual((await driveRows(page)).map(r => r.name), ['A (/media/A)']);
  await h.close(page);
});

test('a role overrides the detection: a drive with DCIM can be a drive, a plain volume a card', async () => {
  const page = await h.open({ replies: {
    settings_load: { project: 'SHOW', roles: { '1:1': 'drive', '2:2': 'card' } },
    volumes: [vol('1:1', 'GOPRO', { card: 'GoPro' }), vol('2:2', 'PLAIN'), vol('3:3', 'CAM', { card: '' })],
    card_info: cardInfo(),
  } });
  assert.deepEqual(await tiles(page), ['v:2:2 card ready']);
  assert.deepEqual((await driveRows(page)).map(r => r.name), ['GOPRO (/media/GOPRO)', 'CAM (/media/CAM)']);
  await h.close(page);
});

test('hiding a finished volume card lasts until the card leaves; plugged in again it is ready with its earlier offload', async () => {
  const info = cardInfo({ copies: 1,
    offloads: [{ end: '2025-06-14 09:00:00', project: 'SHOW', result: 'PASS', roll: 'A001', verified: ['/media/A/SHOW/2025-06-14/A001'] }] });
  const CARD = vol('7:7', 'CARD', { card: 'Sony' });
  const page = await h.open({ replies: { volumes: [CARD, vol('1:1', 'A')], card_info: info } });
  for (const state of ['safe', 'notyet', 'bad', 'stopped']) {
    await page.evaluate(s => { cards.get('v:7:7').state = s; renderCards(); }, state);
    await page.click('#cards .card-x');
    await h.tick(page, 0);
    assert.deepEqual(await page.evaluate(() => S.roles), {}, `${state}: a finished card keeps its role`);
    await h.tick(page, 1500 * 3);
    assert.deepEqual(await tiles(page), [], `${state}: hidden stays hidden`);
    await h.setVolumes(page, [vol('1:1', 'A')]);
    await h.tick(page, 1500);
    await h.setVolumes(page, [CARD, vol('1:1', 'A')]);
    await h.tick(page, 1500);
    assert.deepEqual(await tiles(page), ['v:7:7 card ready'], state);
    const status = await page.evaluate(() => $('#cards .note.info').textContent);
    assert.equal(status, 'already offloaded as SHOW/A001, 1 verified copy. not safe to format yet.');
  }
  await h.close(page);
});

test('drive warnings, space bars and the room a card needs', async () => {
  const need = 10e9;
  const rows = [
    // name, volume fields, ticked, warning
    ['ROOM1', { free: 10163999999 }, true, 'not enough room'],
    ['ROOM2', { free: 10164000000 }, true, ''],
    ['FAT', { fs: 'FAT32' }, true, 'FAT32: no files over 4 GB'],
    ['VFAT', { fs: 'vfat' }, false, 'FAT32: no files over 4 GB'],
    ['FAT16', { fs: 'FAT' }, false, 'FAT32: no files over 4 GB'],
    ['DOS', { fs: 'MS-DOS' }, false, 'FAT32: no files over 4 GB'],
    ['EXFAT', { fs: 'exFAT' }, false, ''],
    ['NTFS', { fs: 'NTFS' }, false, ''],
    ['INT', { internal: true, free: 1 }, false, 'this computer'],
    ['RO', { read_only: true, internal: true }, false, 'read-only'],
    ['EMPTY', { free: 0, total: 0, bus: null }, false, 'not enough room'],
    ['TIGHT', { free: 2e9 }, true, 'not enough room'],
  ];
  const drivesSetting = Object.fromEntries(rows.map(([n, , t]) => [`${n} (/media/${n})`, t]));
  const page = await h.open({ replies: {
    settings_load: { project: 'SHOW', drives: drivesSetting },
    volumes: [vol('9:9', 'CARD', { card: 'ARRI' }), ...rows.map(([n, more], i) => vol(`${i}:${i}`, n, { total: 20e9, free: 11e9, ...more }))],
    card_info: cardInfo({ bytes: need }),
  } });
  await h.tick(page, 300);
  const got = await driveRows(page);
  assert.deepEqual(got.map(r => [r.name.split(' ')[0], r.warn]), rows.map(([n, , , w]) => [n, w]));
  const room1 = got[0];
  assert.equal(room1.used, 'width:49.2%');
  assert.equal(room1.room, 'left:49.2%;width:50.0%', 'room part: the smaller of the free share and the need');
  assert.equal(got[2].room, 'left:45.0%;width:50.0%');
  assert.equal(got[3].room, null, 'no room part on an unticked drive');
  assert.equal(got[11].room, 'left:90.0%;width:10.0%', 'the room part never runs past the free space');
  assert.equal(got[10].used, 'width:0.0%');
  assert.equal(got[10].fs, 'ext4', 'no bus, no separator');
  assert.equal(got[1].fs, 'ext4 · Removable');
  assert.equal(got[1].free, '10.2 GB free of 20.0 GB');

  // a retry that clears the card's unfinished copy on a drive gives that room
  // back first, as the preflight counts it: on that drive alone
  await page.evaluate(() => {
    const c = cards.get('v:9:9');
    c.retry = true;
    c.pf = { ok: true, retry_clears: ['/media/ROOM1/SHOW/2025-06-14/A001', '/media/TIGHT/SHOW/2025-06-14/A001'],
      retry_frees: [1e6, 1e9] };
    renderDrives();
  });
  const cleared = await driveRows(page);
  assert.deepEqual([cleared[0].warn, cleared[11].warn, cleared[10].warn], ['', 'not enough room', 'not enough room'],
    'ROOM1 has room once its unfinished copy goes; TIGHT still lacks it; EMPTY holds none of it');
  await page.evaluate(() => { const c = cards.get('v:9:9'); c.retry = false; renderDrives(); });
  assert.equal((await driveRows(page))[0].warn, 'not enough room', 'without the retry nothing is cleared');

  // once the card is no longer ready its room is no longer needed
  await page.evaluate(() => { cards.get('v:9:9').state = 'safe'; renderDrives(); });
  assert.equal((await driveRows(page))[0].warn, '');
  await h.close(page);
});

test('the copies summary', async () => {
  const cases = [
    // drives ticked, minCopies, class, text
    [[], 2, 'copies', ''],
    [[false], 2, 'copies', 'no drive ticked.'],
    [[true], 2, 'copies warn', '1 copy per card. a card needs 2 verified copies before it\'s safe to format.'],
    [[true], 1, 'copies', '1 copy per card. safe to format once it verifies.'],
    [[true, true], 2, 'copies', '2 copies per card. safe to format once both verify.'],
    [[true, true, true], 2, 'copies', '3 copies per card. safe to format once all verify.'],
    [[true, true], 3, 'copies warn', '2 copies per card. a card needs 3 verified copies before it\'s safe to format.'],
  ];
  for (const [ticks, minCopies, cls, text] of cases) {
    const vols = ticks.map((_, i) => vol(`${i}:${i}`, `D${i}`));
    const drives = Object.fromEntries(ticks.map((t, i) => [`D${i} (/media/D${i})`, t]));
    const page = await h.open({ replies: { settings_load: { project: 'SHOW', minCopies, drives }, volumes: vols } });
    const r = await page.evaluate(() => [$('#copies').className, $('#copies').textContent, $('#copies b') && $('#copies b').textContent,
      $('#drivesEmpty').hidden]);
    assert.deepEqual(r.slice(0, 2), [cls, text], JSON.stringify(ticks) + ' ' + minCopies);
    if (ticks.some(Boolean)) assert.match(r[2], /^\d+ cop(y|ies)$/);
    assert.equal(r[3], ticks.length > 0);
    await h.close(page);
  }
});

test('a poll redraws what changed in place, and nothing when nothing changed', async () => {
  const page = await h.open({ replies: { volumes: [vol('1:1', 'A')] } });
  // The row stays the same element; what it shows follows every field.
  const mark = () => page.evaluate(() => { $('#drives .drive').__mark = 'x'; $('#drives .drive').dataset.mark = 'x'; });
  const marked = () => page.evaluate(() => $('#drives .drive').dataset.mark === 'x');
  const same = () => page.evaluate(() => $('#drives .drive').__mark === 'x');
  const shown = () => page.evaluate(() => [$('#drives .drive-name').textContent, $('#drives .drive-fs').textContent,
    $('#drives .drive-free').textContent]);
  await mark();
  await h.tick(page, 1500);
  assert.ok(await marked(), 'nothing changed: nothing redrawn');
  await h.setVolumes(page, [vol('1:1', 'A', { name: 'RENAMED', fs: 'xfs', total: 5000, bus: 'Fixed' })]);
  await h.tick(page, 1500);
  assert.deepEqual(await shown(), ['RENAMED', 'xfs · Fixed', '900.0 GB free of 5.0 KB']);
  assert.ok(await same(), 'updated in place');
  await h.setVolumes(page, [vol('1:1', 'A', { free: 1 })]);
  await h.tick(page, 1500);
  assert.deepEqual(await shown(), ['A (/media/A)', 'ext4 · Removable', '1 B free of 1.0 TB']);
  assert.ok(await same() && !(await marked()), 'free space too, in place');
  await mark();
  await h.setReply(page, 'volumes', undefined);
  await page.evaluate(() => { window.__fake.rejects.volumes = 'no'; });
  await h.tick(page, 1500);
  assert.ok(await marked(), 'a rejected poll changes nothing');
  assert.equal(await page.evaluate(() => vols.length), 1);
  await h.close(page);
});

test('outside texts render as text: names, file systems, camera, errors', async () => {
  const evil = '<img src=x onerror=alert(1)>';
  const page = await h.open({ replies: {
    settings_load: { project: `P${evil}`, drives: { [`${evil} (/media/x)`]: true } },
    volumes: [
      { ...vol(`9:${evil}`, 'CARD', { card: 'ARRI' }), name: evil, mount: `/media/${evil}` },
      { ...vol('1:1', 'x'), name: `${evil} (/media/x)`, fs: evil, bus: evil },
    ],
    card_info: cardInfo({ camera: evil, size: evil, files: evil, roll: `R${evil}` }),
    preflight: { ok: false, error: `bad --${evil}`, lines: [] },
  } });
  await h.tick(page, 300);
  const r = await page.evaluate(() => ({
    imgs: document.querySelectorAll('img').length,
    name: $('#cards .card-name').textContent,
    chip: $('#cards .chip').textContent,
    meta: $('#cards .card-meta').textContent,
    roll: $('#cards .rollin').value,
    dest: $('#cards .dest-path').textContent,
    advice: $('#cards .note.warn').textContent,
    // the mount in the brackets may be cut to fit: the whole name on hover
    drive: [$('#drives .drive-name').title, $('#drives .drive-name .cut-head').textContent],
    fs: $('#drives .drive-fs').textContent,
    show: $('#showName').textContent,
  }));
  assert.equal(r.imgs, 0);
  assert.equal(r.name, evil);
  assert.equal(r.chip, evil);
  assert.equal(r.meta, `${evil} · ${evil} files`);
  assert.equal(r.roll, `R${evil}`);
  assert.equal(r.dest, `goes to P${evil} / 2025-06-14 / R${evil} on 1 drive`);
  assert.equal(r.advice, `bad ${evil}`);
  assert.deepEqual(r.drive, [`${evil} (/media/x)`, evil]);
  assert.equal(r.fs, `${evil} · ${evil}`);
  assert.equal(r.show, `P${evil}`);
  // the drive row is found again by its name for a click
  await page.click('#drives .drive');
  await h.tick(page, 0);
  assert.equal((await lastSaved(page)).drives[`${evil} (/media/x)`], false);
  assert.deepEqual(await h.problems(page), []);
  await h.close(page);
});

test('eject from a finished tile: gone with a toast, or kept with the shell\'s text', async () => {
  for (const [reject, tilesAfter, toastWant] of [
    [null, [], ['toast on', 'CARD (/media/CARD) ejected. pull it out.']],
    ['the system would not eject it. Close anything using the card and try again.', ['v:7:7 card safe'],
      ['toast on bad', 'the system would not eject it. Close anything using the card and try again.']],
  ]) {
    const page = await h.open({ replies: { volumes: [vol('7:7', 'CARD', { card: 'Sony' }), vol('1:1', 'A')], card_info: cardInfo() },
      rejects: reject ? { eject: reject } : {} });
    // a finished tile's eject button, as the finished body offers it
    await page.evaluate(() => {
      cards.get('v:7:7').state = 'safe';
      renderCards();
      $('#cards .card-main').insertAdjacentHTML('beforeend', '<div class="card-foot"><button type="button" class="btn" data-act="eject">eject card</button></div>');
    });
    await page.click('#cards [data-act="eject"]');
    await h.tick(page, 0);
    assert.deepEqual(await h.callsOf(page, 'eject'), [{ mount: '/media/CARD' }]);
    assert.deepEqual(await tiles(page), tilesAfter);
    assert.deepEqual(await page.evaluate(() => [$('#toast').className, $('#toast').textContent]), toastWant);
    await h.close(page);
  }
});

test('a card that vanishes while its information is read leaves no tile behind', async () => {
  const card = vol('7:7', 'CARD', { card: 'Sony' });
  const page = await h.open({ replies: { volumes: [card, vol('1:1', 'A')] }, hold: { card_info: true } });
  await h.setVolumes(page, [vol('1:1', 'A')]);
  await h.tick(page, 1500);
  await page.evaluate(() => window.__fake.release(0));
  await h.tick(page, 300);
  assert.deepEqual(await tiles(page), []);
  assert.deepEqual(await h.callsOf(page, 'preflight'), [], 'no preflight for a card that is gone');
  await h.close(page);
});
