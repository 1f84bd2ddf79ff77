// The page's start, once every other file is in; the update check and the
// test script the shell may hand over.

/* ======================================================================
   Start
   ====================================================================== */

async function boot() {
  fillIcons();
  D = await invoke('defaults');
  localDay = pageDay();
  const os = D.os === 'macos' ? 'mac' : String(D.os || '');
  if (/^[\w-]+$/.test(os)) document.body.classList.add(os);
  // A settings file the shell cannot read is named in its sentence; the page
  // starts from the defaults rather than not at all.
  let stored = {};
  try {
    stored = await invoke('settings_load');
  } catch (e) {
    toast(String(e), true);
  }
  S = settingsFrom(stored);
  if (S.date && S.date < D.today) S.date = '';
  $('#dayPick').value = D.today;
  paintShow();
  renderDrives();
  renderCards();
  await poll();
  setInterval(poll, 1500);
  if (!S.project) setTimeout(openSheet, 400);
  runUiTest();
  updateCheck = checkUpdate();
}

/* ======================================================================
   Update notice
   ====================================================================== */

// The maker's site root, put in when the page is built into the program.
const SITE = '@VQ_SITE@';

// "2.1.10" -> [2, 1, 10]; a part without leading digits counts 0.
function versionParts(v) {
  return String(v).split('.').map(part => {
    const m = /^\d+/.exec(part);
    return m ? parseInt(m[0], 10) : 0;
  });
}

function newerVersion(latest, installed) {
  const a = versionParts(latest), b = versionParts(installed);
  for (let i = 0; i < 3; i++) {
    const x = a[i] || 0, y = b[i] || 0;
    if (x !== y) return x > y;
  }
  return false;
}

// At most `limit` bytes of a reply: a version text is a few characters, and
// whatever answers at that address is not read whole.
async function capped(res, limit) {
  if (!res.body || !res.body.getReader) return (await res.text()).slice(0, limit);
  const reader = res.body.getReader();
  const parts = [];
  let size = 0;
  while (size <= limit) {
    const { done, value } = await reader.read();
    if (done) break;
    parts.push(value);
    size += value.length;
  }
  reader.cancel().catch(() => {});
  if (size > limit) return '';
  const all = new Uint8Array(size);
  let at = 0;
  for (const p of parts) { all.set(p, at); at += p.length; }
  return new TextDecoder().decode(all);
}

// The update check once started: nothing in the page waits for it, but its
// end is a moment others can wait for instead of guessing a delay.
let updateCheck = null;

async function checkUpdate() {
  try {
    const res = await fetch(SITE + '/qor/version.txt', { cache: 'no-store' });
    if (!res.ok) return;
    const latest = (await capped(res, 64)).trim();
    if (!/^\d+\.\d+\.\d+$/.test(latest) || !newerVersion(latest, D.version)) return;
    const b = $('#update');
    b.textContent = `update to ${latest}`;
    b.hidden = false;
  } catch (e) {
    // offline or blocked: nothing to say
  }
}

/* ======================================================================
   Test script
   ====================================================================== */

const UNTIL_MS = 600000;

// Runs the line-based script the shell hands over, one line after another.
async function runUiTest() {
  let script;
  try {
    script = await invoke('ui_test');
  } catch (e) {
    return;
  }
  if (typeof script !== 'string') return;
  try {
    for (const raw of script.split('\n')) {
      const line = raw.trim();
      if (!line || line.startsWith('#')) continue;
      const words = line.split(' ');
      const rest = words.slice(1).join(' ');
      switch (words[0]) {
        case 'wait':
          await sleep(Number(words[1]) || 0);
          break;
        case 'until': {
          const began = Date.now();
          while (!document.querySelector(rest)) {
            if (Date.now() - began >= UNTIL_MS) {
              console.warn(`ui test: gave up after ${UNTIL_MS} ms waiting for ${rest}`);
              break;
            }
            await sleep(200);
          }
          break;
        }
        case 'click': {
          const el = document.querySelector(rest);
          if (el) el.click();
          break;
        }
        case 'tab':
          tab(words[1]);
          break;
        case 'type': {
          const el = document.querySelector(words[1]);
          if (!el) break;
          el.focus();
          el.value = words.slice(2).join(' ');
          el.dispatchEvent(new Event('input', { bubbles: true }));
          break;
        }
        case 'key':
          (document.activeElement || document.body).dispatchEvent(new KeyboardEvent('keydown', { key: words[1], bubbles: true }));
          break;
      }
    }
  } catch (e) {
    console.warn(`ui test: stopped at a line that failed: ${e}`);
  }
}

boot();
