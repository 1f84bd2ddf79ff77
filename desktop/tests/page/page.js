// The bridge test page: drives window.__QOR__ as the real page does and
// reports every finding through the test app's `test_report` command, which
// prints it for the test to read. The scenario comes from the test app.
'use strict';
const violations = [];
document.addEventListener('securitypolicyviolation',
  (e) => violations.push(e.violatedDirective + ' ' + e.blockedURI));

const Q = window.__QOR__;
const SITE = '@VQ_SITE@';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const log = (line) => { document.getElementById('log').textContent += line + '\n'; };
const report = (key, value) => {
  log(key + ': ' + JSON.stringify(value));
  return Q.invoke('test_report', {key, value: value === undefined ? null : value});
};
const outcome = (promise) => promise.then(
  (value) => ({ok: true, value}),
  (error) => ({ok: false, type: typeof error, isError: error instanceof Error, error}));
const until = async (fn, ms) => {
  const end = Date.now() + ms;
  while (!fn() && Date.now() < end) await sleep(20);
  return fn();
};

async function bridge() {
  await report('defaults', await outcome(Q.invoke('defaults')));
  await report('running', await outcome(Q.invoke('running')));
  await report('unknown', await outcome(Q.invoke('no_such_command', {a: 1})));
  await report('shell-reject', await outcome(Q.invoke('day_report', {day: '1999-01-01'})));
  await report('late', await outcome(Q.invoke('test_late_reply')));
  await report('no-answer', await outcome(Q.invoke('test_no_answer')));
  // Messages whose command is not a text, posted past the bridge's own code.
  const raw = window.webkit.messageHandlers.qor;
  const badCommands = [];
  for (const cmd of [5, null, ['defaults'], {name: 'defaults'}, true, undefined]) {
    badCommands.push(await raw.postMessage(JSON.stringify({kind: 'invoke', cmd, args: {}})).then(
      (text) => JSON.parse(text), (e) => ({thrown: String(e)})));
  }
  await report('bad-cmd', badCommands);

  // Events from a job thread arrive whole and in order, to every listener.
  const got = [];
  const second = [];
  const unlisten = await Q.listen('t-ev', (e) => got.push(e));
  const unlisten2 = await Q.listen('t-ev', (e) => second.push(e.payload.n));
  await Q.invoke('test_emit', {event: 't-ev', count: 300});
  await until(() => got.length >= 300 && second.length >= 300, 10000);
  await report('events', {
    count: got.length,
    second: second.length,
    inOrder: got.every((e, i) => e.payload.n === i && e.event === 't-ev'),
    sample: got[7],
  });
  unlisten();
  await Q.invoke('test_emit', {event: 't-ev', count: 5});
  await until(() => second.length >= 305, 5000);
  await sleep(200);
  await report('after-unlisten', {first: got.length, second: second.length});
  unlisten2();

  // The three uses of the maker's site agree: this page's copy, the content
  // policy (no violation below) and open_url's prefix (the test reads what
  // xdg-open was given).
  await report('site', SITE);
  await Q.invoke('open_url', {url: SITE + '/tools/qor'});
  await Q.invoke('open_url', {url: 'https://example.org/tools/qor'});
  await outcome(fetch(SITE + '/qor/version.txt', {cache: 'no-store'}));
  await outcome(fetch('https://example.org/qor/version.txt'));

  // The app's own scheme.
  const page = await fetch('/index.html');
  const script = await fetch('/page%2Ejs/');
  const other = await fetch('/no/such/thing');
  await report('scheme', {
    pageType: page.headers.get('content-type'),
    pagePolicy: page.headers.get('content-security-policy'),
    scriptType: script.headers.get('content-type'),
    scriptPolicy: script.headers.get('content-security-policy'),
    otherStatus: other.status,
    otherIsPage: (await other.text()).includes('bridge test'),
  });

  await sleep(300);
  await report('policy', {
    inlineRan: !!window.__inlineRan,
    inlineStyleWidth: document.getElementById('sized').offsetWidth,
    violations,
  });

  const frozen = Object.isFrozen(Q);
  try { Q.invoke = null; } catch (e) { /* strict mode */ }
  await report('frozen', {frozen, stillInvoke: typeof Q.invoke});

  let audio = 'none';
  try {
    const ac = new AudioContext();
    await Promise.race([ac.resume(), sleep(3000)]);
    audio = ac.state;
  } catch (e) {
    audio = 'error ' + e;
  }
  await report('audio', audio);

  await report('popup', window.open('https://example.org/') === null);
  await report('done', true);
  // Leaving the app's origin is refused; the page stays and says so.
  location.href = 'https://example.org/';
  await sleep(1000);
  await report('still-here', location.href);
}

async function close() {
  let asked = 0;
  await Q.listen('qor-confirm-quit', async (e) => {
    asked += 1;
    await report('confirm-quit', {n: asked, payload: e.payload});
    if (asked === 2) {
      await Q.invoke('test_busy', {on: false});
      await report('busy-cleared', true);
    }
  });
  await Q.invoke('test_busy', {on: true});
  await report('ready', true);
}

async function quit() {
  await Q.invoke('test_busy', {on: true});
  await report('ready', true);
  await Q.invoke('quit');
}

async function picker() {
  await report('ready', true);
  await report('picked', await outcome(Q.pickFolder()));
  await report('picked-cancel', await outcome(Q.pickFolder()));
  await report('picked-again', await outcome(Q.pickFolder('Choose a folder to seal')));
}

async function pickerTyped() {
  await report('ready', true);
  for (const key of ['typed', 'typed-slash', 'typed-missing'])
    await report(key, await outcome(Q.pickFolder()));
}

async function drops() {
  await Q.onDragDrop((e) => report('drag', e.payload));
  await report('ready', true);
}

const scenarios = {bridge, close, quit, picker, 'picker-typed': pickerTyped, drops, idle: () => report('ready', true)};
Q.invoke('test_scenario').then((name) => (scenarios[name] || scenarios.idle)())
  .catch((e) => report('failed', String(e)));
