// The document, its look and the shared page functions.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('../harness');

before(h.setUp);
after(h.tearDown);

test('size, duration and escaping texts', async () => {
  const page = await h.open();
  const sizes = [
    [999, '999 B'], [1000, '1.0 KB'], [1500, '1.5 KB'], [999960, '1000.0 KB'], [1.5e15, '1500.0 TB'],
    [0, '0 B'], [512.25, '512.25 B'], [64e9, '64.0 GB'],
    // a missing or broken count never shows NaN
    [null, '0 B'], [undefined, '0 B'], [NaN, '0 B'], [Infinity, '0 B'], ['12', '0 B'],
  ];
  const gotSizes = await page.evaluate(list => list.map(([n]) => human(n)), sizes);
  assert.deepEqual(gotSizes, sizes.map(([, t]) => t));

  const durations = [[0, '0s'], [75, '1m 15s'], [3725, '1h 02m'], [59.5, '1m 00s'], [3599.5, '1h 00m'],
    [90061, '25h 01m'], [-4, '0s'], [null, '0s'], [0.49, '0s']];
  const gotDur = await page.evaluate(list => list.map(([s]) => dur(s)), durations);
  assert.deepEqual(gotDur, durations.map(([, t]) => t));

  const escapes = [[null, ''], [undefined, ''], [0, '0'], [false, 'false'],
    [`<a href="x">'&amp;'</a>`, '&lt;a href=&quot;x&quot;&gt;&#39;&amp;amp;&#39;&lt;/a&gt;'],
    // a carriage return would turn into a line feed in an attribute
    ['/media/A\rB', '/media/A&#13;B']];
  const gotEsc = await page.evaluate(list => list.map(([v]) => esc(v)), escapes);
  assert.deepEqual(gotEsc, escapes.map(([, t]) => t));

  // A cut name keeps its end in view, a whole bracket of it.
  const names = [
    ['Untitled (/media/op/Untitled1)', 'Untitled', ' (/media/op/Untitled1)'],
    ['CARD (/media/op/CARD (1))', 'CARD', ' (/media/op/CARD (1))'],
    ['A (/x) (2)', 'A (/x)', ' (2)'],
    ['odd) name)', 'odd)', ' name)'],
    ['NO_MOUNT', 'NO', '_MOUNT'],
  ];
  const gotNames = await page.evaluate(list => list.map(([n]) => {
    const box = document.createElement('div');
    box.innerHTML = nameHtml(n, 'x');
    return [n, box.querySelector('.cut-head').textContent, box.querySelector('.cut-tail').textContent];
  }), names);
  assert.deepEqual(gotNames, names);
  await h.close(page);
});

test('icons: a missing name draws nothing, placeholders fill once', async () => {
  const page = await h.open();
  const r = await page.evaluate(() => {
    const missing = icon('no-such-icon');
    const box = document.createElement('div');
    box.innerHTML = '<span data-icon="check"></span>';
    document.body.appendChild(box);
    fillIcons(box);
    const first = box.firstChild.innerHTML;
    box.firstChild.dataset.icon = 'close';
    fillIcons(box);
    return { missing, same: box.firstChild.innerHTML === first && first.includes('<path'), filled: box.firstChild.dataset.filled,
      staticFilled: $$('[data-icon]').every(el => el.dataset.filled === '1' && el.querySelector('svg.i path')) };
  });
  assert.equal(r.missing, '<svg class="i" viewBox="0 0 16 16" aria-hidden="true"></svg>');
  assert.ok(r.same, 'a second run leaves a filled placeholder as it was');
  assert.equal(r.filled, '1');
  assert.ok(r.staticFilled, 'start-up fills every placeholder of the static page');
  // every icon the page names is in the set
  const names = await page.evaluate(() => Object.keys(window.ICONS).sort());
  assert.deepEqual(names, ['arrows-clockwise', 'card-details', 'check', 'check-circle-fill', 'close', 'file', 'folder',
    'hard-drive', 'shield-check', 'stop-fill', 'warning-circle-fill', 'warning-fill']);
  await h.close(page);
});

test('toast: one at a time, 3200 ms after the last call, bad drops with it', async () => {
  const page = await h.open();
  const cls = () => page.evaluate(() => [$('#toast').className, $('#toast').textContent]);
  await page.evaluate(() => toast('first <b>', true));
  assert.deepEqual(await cls(), ['toast on bad', 'first <b>']);
  await h.tick(page, 1000);
  await page.evaluate(() => toast('second'));
  assert.deepEqual(await cls(), ['toast on', 'second'], 'the plain toast loses the accent at once');
  await h.tick(page, 3100);
  assert.equal((await cls())[0], 'toast on');
  await h.tick(page, 150);
  assert.equal((await cls())[0], 'toast');
  await h.close(page);
});

test('tabs: each view shows with its tab; an unknown name hides all', async () => {
  const page = await h.open();
  const state = () => page.evaluate(() => ({
    tabs: $$('.tabs [data-tab]').filter(b => b.classList.contains('on')).map(b => b.dataset.tab),
    views: $$('.view').filter(v => v.classList.contains('on')).map(v => v.id),
  }));
  assert.deepEqual(await state(), { tabs: ['offload'], views: ['v-offload'] });
  await page.click('.tabs [data-tab="history"]');
  assert.deepEqual(await state(), { tabs: ['history'], views: ['v-history'] });
  await page.click('.tabs [data-tab="check"]');
  assert.deepEqual(await state(), { tabs: ['check'], views: ['v-check'] });
  await page.evaluate(() => tab('nothing'));
  assert.deepEqual(await state(), { tabs: [], views: [] });
  await h.close(page);
});

test('the static page: regions, texts, drag area and start state', async () => {
  const page = await h.open();
  const r = await page.evaluate(() => ({
    title: document.title,
    lang: document.documentElement.lang,
    drag: $$('[data-qor-drag-region]').map(el => el.tagName + '.' + el.className),
    sheetHidden: $('#sheet').hidden && $('#quitSheet').hidden && $('#update').hidden,
    veil: $('#veil').className,
    showName: $('#showName').textContent,
    copies: $$('#fCopies option').map(o => [o.value, o.textContent]),
    hashes: $$('#fHash option').map(o => o.value),
    dayPick: $('#dayPick').value,
    inlineScripts: $$('script').filter(s => !s.src).length,
    handlerAttrs: $$('*').filter(el => [...el.attributes].some(a => a.name.startsWith('on'))).length,
  }));
  assert.equal(r.title, 'Vexa Qor');
  assert.equal(r.lang, 'en');
  assert.deepEqual(r.drag, ['HEADER.top', 'DIV.brand', 'SPAN.']);
  assert.ok(r.sheetHidden);
  assert.equal(r.veil, 'dropveil');
  assert.equal(r.showName, 'SHOW');
  assert.deepEqual(r.copies, [['2', '2 copies (standard)'], ['3', '3 copies (Netflix 3-2-1)'], ['4', '4 copies'], ['1', '1 copy (not a backup)']]);
  assert.deepEqual(r.hashes, ['xxh64', 'xxh128', 'xxh3', 'md5', 'sha1']);
  assert.equal(r.dayPick, '2025-06-14');
  assert.equal(r.inlineScripts, 0);
  assert.equal(r.handlerAttrs, 0);
  // the three faces load from the page's own files
  const fonts = await page.evaluate(async () => {
    await document.fonts.ready;
    return [...document.fonts].map(f => `${f.family} ${f.weight} ${f.status}`).sort();
  });
  assert.deepEqual(fonts, ['Inter 400 loaded', 'Inter 700 loaded', 'Manrope 100 900 loaded']);
  assert.deepEqual(await h.problems(page), []);
  await h.close(page);
});

test('layout: one column at 980 px and below, two above', async () => {
  for (const [width, cols, scrolls] of [[980, 1, 'auto'], [981, 2, 'hidden']]) {
    const page = await h.open({}, { width });
    const r = await page.evaluate(() => {
      const v = $('#v-offload');
      return { cols: getComputedStyle(v).gridTemplateColumns.split(' ').length, display: getComputedStyle(v).display,
        overflow: getComputedStyle(v).overflowY, colOverflow: getComputedStyle($('.col.cards')).overflowY };
    });
    if (cols === 1) {
      assert.equal(r.display, 'block');
      assert.equal(r.overflow, 'auto');
      assert.equal(r.colOverflow, 'visible');
    } else {
      assert.equal(r.display, 'grid');
      assert.equal(r.cols, 2);
      assert.equal(r.overflow, scrolls);
      assert.equal(r.colOverflow, 'auto');
    }
    await h.close(page);
  }
});

test('look: layers, tile states, disabled button, hidden sheet', async () => {
  const page = await h.open();
  const r = await page.evaluate(() => {
    const cs = (el, p) => getComputedStyle(el)[p];
    const holder = $('#cards');
    holder.insertAdjacentHTML('beforeend',
      '<article class="card bad"><div class="card-main">x</div></article>' +
      '<article class="card stopped bad"><div class="card-main">x</div></article>' +
      '<button class="btn primary big go" disabled>offload</button>');
    const [bad, stopped] = $$('#cards article');
    $('#veil').classList.add('on');
    const veil = $('#veil').getBoundingClientRect();
    $('#veil').classList.remove('on');
    $('#sheet').hidden = false;
    const sheet = $('#sheet').getBoundingClientRect();
    const sheetZ = cs($('#sheet'), 'zIndex');
    $('#sheet').hidden = true;
    return {
      stoppedLikeBad: cs(stopped, 'backgroundColor') === cs(bad, 'backgroundColor') && cs(stopped, 'color') === cs(bad, 'color'),
      badGround: cs(bad, 'backgroundColor'),
      veilTop: veil.top, veilZ: cs($('#veil'), 'zIndex'),
      sheetTop: sheet.top, sheetH: sheet.height, sheetZ,
      toastZ: cs($('#toast'), 'zIndex'), toastPointer: cs($('#toast'), 'pointerEvents'),
      hiddenSheet: cs($('#sheet'), 'display'),
      radius: $$('*').filter(el => cs(el, 'borderRadius') !== '0px').map(el => el.tagName),
    };
  });
  assert.ok(r.stoppedLikeBad);
  assert.equal(r.badGround, 'rgb(255, 40, 0)');
  assert.equal(r.veilTop, 60, 'the drop veil leaves the header visible');
  assert.equal(r.sheetTop, 0, 'a sheet covers the header too');
  assert.equal(r.sheetH, 780);
  assert.ok(Number(r.toastZ) > Number(r.sheetZ) && Number(r.sheetZ) > Number(r.veilZ));
  assert.equal(r.toastPointer, 'none');
  assert.equal(r.hiddenSheet, 'none');
  assert.deepEqual(r.radius, [], 'no rounded corners');

  await page.hover('#cards .go');
  const bg = await page.evaluate(() => [getComputedStyle($('#cards .go')).backgroundColor, getComputedStyle($('#cards .go')).cursor]);
  assert.deepEqual(bg, ['rgb(58, 58, 58)', 'not-allowed'], 'a disabled offload button keeps its grey under the pointer');
  await h.close(page);
});
