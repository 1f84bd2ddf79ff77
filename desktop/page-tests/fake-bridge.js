// A recording fake of the window's bridge, installed before the page's own
// scripts. It answers every command from tables that a test fills through
// window.__fake (or window.__fakeSetup, set by an earlier init script):
//   replies[cmd]  the reply value (copied for every call)
//   rejects[cmd]  the error text the call is rejected with
//   rules         [{cmd, when: {'opts.roll': 'A001'}, reply | reject | hold}],
//                 first match wins, before replies and rejects
//   hold[cmd]     true: calls wait in held[] until release(i, v) / fail(i, e)
//   picks         folder-picker results, taken in order (null when none left)
// Every call is recorded in calls[] as {cmd, args}. emit(event, payload)
// and drop(type, paths) play the window's events to the page.
(() => {
  const setup = window.__fakeSetup || {};
  const F = {
    calls: [],
    replies: {
      defaults: { logs: '/home/op/vexa-qor-logs', operator: 'op', os: 'linux', today: '2025-06-14', version: '2.1.1' },
      settings_load: {},
      settings_save: null,
      volumes: [],
      card_info: { bytes: 0, camera: 'Unknown', copies: 0, empty: true, failed_checks: [], files: 0, fingerprint: '0000000000000000',
        min_copies: 2, offloads: [], roll: null, safe: false, size: '0 B' },
      preflight: { bytes: 0, date: '2025-06-14', files: 0, lines: [], ok: true, retry_clears: [] },
      suggest_roll: 'A001',
      ui_test: null,
      running: false,
      history: [],
      eject: null,
      cancel: null,
      start: null,
      check: null,
      seal: null,
      open_path: null,
      open_url: null,
      reveal: null,
      quit: null,
      day_report: '/home/op/vexa-qor-logs/vexa-qor_2025-06-14.html',
    },
    rejects: {},
    rules: [],
    hold: {},
    held: [],
    listeners: {},
    dragHandlers: [],
    picks: [],
    violations: [],
    errors: [],

    emit(event, payload) {
      for (const h of (F.listeners[event] || []).slice()) h({ event, payload });
    },
    drop(type, paths) {
      for (const h of F.dragHandlers.slice()) h({ payload: { type, paths: paths || [] } });
    },
    release(i, value) {
      const h = F.held[i];
      h.done = true;
      h.resolve(value === undefined ? copy(F.replies[h.cmd]) : value);
    },
    fail(i, err) {
      const h = F.held[i];
      h.done = true;
      h.reject(err);
    },
    of(cmd) {
      return F.calls.filter(c => c.cmd === cmd).map(c => c.args);
    },
  };
  for (const k of ['replies', 'rejects', 'hold']) Object.assign(F[k], setup[k] || {});
  if (setup.rules) F.rules = setup.rules;
  if (setup.picks) F.picks = setup.picks;

  const copy = v => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
  const at = (obj, dotted) => dotted.split('.').reduce((o, k) => (o == null ? undefined : o[k]), obj);
  const matches = (rule, cmd, args) =>
    rule.cmd === cmd && Object.entries(rule.when || {}).every(([k, v]) => JSON.stringify(at(args, k)) === JSON.stringify(v));

  function invoke(cmd, args) {
    F.calls.push({ cmd, args: copy(args) });
    const rule = F.rules.find(r => matches(r, cmd, args));
    const holdIt = rule ? !!rule.hold : !!F.hold[cmd];
    if (holdIt) {
      return new Promise((resolve, reject) => F.held.push({ cmd, args: copy(args), resolve, reject, done: false }));
    }
    if (rule && 'reject' in rule) return Promise.reject(rule.reject);
    if (rule && 'reply' in rule) return Promise.resolve(copy(rule.reply));
    if (cmd in F.rejects) return Promise.reject(F.rejects[cmd]);
    if (cmd in F.replies) return Promise.resolve(copy(F.replies[cmd]));
    return Promise.reject(`unknown command ${cmd}`);
  }

  function listen(event, handler) {
    (F.listeners[event] = F.listeners[event] || []).push(handler);
    return Promise.resolve(() => {
      F.listeners[event] = (F.listeners[event] || []).filter(h => h !== handler);
    });
  }

  function pickFolder(title) {
    F.calls.push({ cmd: 'pickFolder', args: title === undefined ? null : title });
    return Promise.resolve(F.picks.length ? F.picks.shift() : null);
  }

  function onDragDrop(handler) {
    F.dragHandlers.push(handler);
    return Promise.resolve(() => { F.dragHandlers = F.dragHandlers.filter(h => h !== handler); });
  }

  document.addEventListener('securitypolicyviolation', e => {
    F.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  window.addEventListener('error', e => F.errors.push(String(e.message)));
  window.addEventListener('unhandledrejection', e => F.errors.push('unhandled: ' + String(e.reason)));

  window.__fake = F;
  window.__QOR__ = { invoke, listen, pickFolder, onDragDrop };
})();
