// The project button, the project sheet and the quit sheet, and the focus
// that stays inside whichever is open.

function paintShow() {
  const name = $('#showName');
  name.textContent = S.project || 'set the project';
  name.classList.toggle('unset', !S.project);
  $('#showDate').textContent = S.date && S.date !== D.today ? S.date : 'today';
}

const sheetOpen = () => !$('#sheet').hidden;
const quitOpen = () => !$('#quitSheet').hidden;
const openModal = () => (quitOpen() ? $('#quitSheet') : sheetOpen() ? $('#sheet') : null);

// While a sheet is open, everything behind it is inert: no focus, no click,
// no key reaches it.
function setModal() {
  const m = openModal();
  const f = document.activeElement;
  if (m && f && f !== document.body && !m.contains(f)) f.blur();
  for (const el of [$('header.top'), $('main'), $('#sheet'), $('#quitSheet')]) {
    if (m && el !== m) el.setAttribute('inert', '');
    else el.removeAttribute('inert');
  }
}

// Tab and Shift+Tab go round the controls of the open sheet.
function trapTab(e, sheet) {
  const list = $$('input, select, button, textarea, [tabindex]', sheet)
    .filter(el => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length);
  if (!list.length) { e.preventDefault(); return; }
  const at = list.indexOf(document.activeElement);
  const to = e.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : (at < 0 || at === list.length - 1 ? 0 : at + 1);
  e.preventDefault();
  list[to].focus();
}

function showQuit() {
  const panel = current ? null : [...checks.values()].find(p => !p.done);
  $('#quitTitle').textContent = panel ? `a ${panel.kind} is running` : 'an offload is running';
  $('#quitText').innerHTML = panel
    ? `quitting now stops it. the ${panel.kind} will <b>not</b> finish.`
    : 'quitting now stops it. the card will <b>not</b> be offloaded and must not be formatted.';
  $('#quitSheet').hidden = false;
  setModal();
  $('#quitNo').focus();
}

function hideQuit() {
  $('#quitSheet').hidden = true;
  setModal();
}

function openSheet() {
  $('#fProject').value = S.project;
  $('#fDate').value = day();
  $('#fOperator').value = S.operator || D.operator;
  $('#fCopies').value = String(S.minCopies);
  $('#fHash').value = S.hash;
  $('#logsAt').textContent = `Vexa Qor ${D.version} · records in ${D.logs}`;
  $('#sheet').hidden = false;
  setModal();
  setTimeout(() => { if (sheetOpen() && !quitOpen()) $('#fProject').focus(); }, 30);
}

let closing = false;
async function closeSheet() {
  if (!sheetOpen() || closing) return;
  closing = true;
  try {
    S.project = $('#fProject').value.trim();
    const date = $('#fDate').value;
    S.date = !date || date === D.today ? '' : date;
    S.operator = $('#fOperator').value.trim();
    const needed = S.minCopies;
    const copies = Number($('#fCopies').value);
    if ([1, 2, 3, 4].includes(copies)) S.minCopies = copies;
    if (HASHES.includes($('#fHash').value)) S.hash = $('#fHash').value;
    $('#sheet').hidden = true;
    setModal();
    paintShow();
    await save();
    for (const c of [...cards.values()]) {
      if (can(c, 'edit') && !c.rollTouched) suggest(c, await suggestRoll(c));
    }
    renderCards();
    renderDrives();
    preflightAll();
    // Whether a card is safe depends on the copies needed.
    if (S.minCopies !== needed) judgeAll();
  } finally {
    closing = false;
  }
}
