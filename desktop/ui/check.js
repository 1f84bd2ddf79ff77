// The check and seal panels: each job's progress, its end, its stop button.

let checkN = 0;

function checkPanel(kind, path) {
  checkN += 1;
  const p = { job: `${kind}-${checkN}`, kind, path, snap: null, cur: null, done: null, stopping: false, seen: false };
  checks.set(p.job, p);
  const el = document.createElement('div');
  el.id = 'ck-' + p.job;
  // Newest on top, but never above a failure the operator has not clicked
  // yet: a new panel would push it out of view.
  const unseen = $$('#checkOut > div').filter(d => {
    const q = checks.get(d.id.slice(3));
    return q && q.done && !q.seen && endKind(q.done) === 'bad';
  }).at(-1);
  if (unseen) unseen.after(el);
  else $('#checkOut').prepend(el);
  paintCheck(p);
  return p;
}

// A click in a panel marks its end as seen; its stop button stops its job.
function panelClicked(el, e) {
  const p = checks.get(el.id.slice(3));
  if (!p) return;
  if (p.done) p.seen = true;
  if (e.target.closest('[data-stop]')) stopPanelJob(p);
}

// A running check or seal is the one job that runs: the shell's cancel of
// its id stops it. The panel stays running until the job reports its end.
function stopPanelJob(p) {
  if (p.done || p.stopping) return;
  p.stopping = true;
  invoke('cancel', { job: p.job }).catch(() => {});
  paintCheck(p);
}

function startPanelJob(kind, path) {
  if (current) {
    toast('wait for the offload to finish', true);
    return;
  }
  const p = checkPanel(kind, path);
  invoke(kind, { job: p.job, path }).catch(e => {
    if (p.done) return;
    p.done = { ok: false, message: String(e), results: null };
    paintCheck(p);
  });
}
const doCheck = path => startPanelJob('check', path);
const doSeal = path => startPanelJob('seal', path);

function paintCheck(p) {
  const el = document.getElementById('ck-' + p.job);
  if (!el) return;
  if (!p.done) {
    const s = p.snap;
    const pc = s ? pctOf(s) : 0;
    // Updated in place, so the stop button keeps the pointer and the focus
    // through the progress (once pressed it says so, and stays focusable);
    // floated first, it stays put as the lines below it change.
    morphTo(el, `<div class="result run">` +
      `<button type="button" class="btn ghost stop" data-stop="${esc(p.job)}"${p.stopping ? ' aria-disabled="true"' : ''}>` +
      `${icon('stop-fill')}${p.stopping ? 'stopping' : 'stop'}</button>` +
      `<h4>${p.kind === 'check' ? 'checking' : 'sealing'}${s ? ' ' + pc.toFixed(0) + '%' : ''}</h4>` +
      `<div class="path">${esc(p.cur || p.path)}</div>` +
      `<div class="bar verify"><i style="width:${pc}%"></i></div>` +
      (s ? `<div class="stats"><span>${human(s.done)} of ${human(s.total)}</span><span>${human(s.rate)}/s</span><span>${dur(s.eta)} left</span></div>` : '') +
      '</div>');
    return;
  }
  const d = p.done;
  const results = Array.isArray(d.results) ? d.results : [];
  const kind = endKind(d);
  el.innerHTML = `<div class="result ${kind}"><h4>${icon(d.ok ? 'check' : 'warning-fill')}<span>${esc(plainWords(d.message))}</span></h4>` +
    `<div class="path">${esc(p.path)}</div>` +
    (d.notRecorded ? `<div class="note warn">${icon('warning-fill')}<span>${esc(d.notRecorded)}</span></div>` : '') +
    results.map(r => {
      const ok = isObj(r) && r.ok === true;
      const rr = isObj(r) ? r : {};
      const more = ok
        ? ` <span class="dim">${esc(num(rr.files))} ${plural(num(rr.files), 'file', 'files')}, ${human(rr.bytes)}</span>`
        : '<ul class="problems">' + (Array.isArray(rr.problems) ? rr.problems : []).slice(0, 20).map(t => `<li>${esc(t)}</li>`).join('') + '</ul>';
      return `<div style="margin-top:10px"><b>${ok ? 'ok' : 'FAILED'}</b> <span class="path">${esc(rr.roll)}</span>${more}</div>`;
    }).join('') +
    '</div>';
}

// Passed, found nothing to check, or failed.
function endKind(d) {
  const results = Array.isArray(d.results) ? d.results : [];
  return d.ok ? 'ok' : results.length === 0 && d.found === false ? 'none' : 'bad';
}

function onCheckProgress(p, snap) {
  if (p.done || !isObj(snap)) return;
  p.snap = snap;
  paintCheck(p);
}

function onCheckEvent(p, ev) {
  if (p.done) return;
  switch (ev.type) {
    case 'check_roll':
      p.cur = ev.roll;
      p.snap = null;
      paintCheck(p);
      break;
    case 'check_done': {
      // Passed only when at least one roll was checked and every one is
      // clean: a check stopped before its first folder has passed nothing.
      const results = Array.isArray(ev.results) ? ev.results : [];
      const ok = results.length > 0 && results.every(r => isObj(r) && r.ok === true);
      p.done = { ok, message: ev.message, results, found: results.length > 0,
        notRecorded: typeof ev.not_recorded === 'string' ? ev.not_recorded : '' };
      chime(ok);
      paintCheck(p);
      // A check changes which copies count: every card is judged again.
      judgeAll();
      break;
    }
    case 'seal_done':
      p.done = { ok: ev.ok === true, message: ev.message, results: null };
      paintCheck(p);
      break;
  }
}

// Updated in place, so a chip with the focus keeps it through the polls of
// a running copy.
function renderCheckDrives() {
  const keys = volKeys(vols);
  morphTo($('#checkDrives'), vols.map((v, i) =>
    `<button type="button" class="btn ghost chk may-cut" data-key="chk-${esc(keys[i])}" data-check="${esc(v.mount)}"` +
    ` data-whole="${esc(v.name)}">${icon('hard-drive')}${nameHtml(v.name, 'chk-name', false)}</button>`).join(''));
  fitCuts($('#checkDrives'));
}

async function pick(title, then) {
  let path;
  try {
    path = await window.__QOR__.pickFolder(title);
  } catch (e) {
    return;
  }
  if (typeof path === 'string' && path) then(path);
}
