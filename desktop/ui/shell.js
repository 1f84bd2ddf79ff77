// What the shell sends the page: job events, routed to the panel or card
// they belong to, folders dropped on the window, and the request to quit.

// Job events go to the check or seal panel with their id first, else to
// the card whose current attempt has it; others are dropped.
function routeJob(payload, toPanel, toCard) {
  if (!isObj(payload) || typeof payload.job !== 'string') return;
  const panel = checks.get(payload.job);
  if (panel) { toPanel(panel); return; }
  const c = byJob(payload.job);
  if (c) toCard(c);
}

function folderName(path) {
  const trimmed = path.replace(/[\\/]+$/, '');
  const parts = trimmed.split(/[\\/]/);
  return parts[parts.length - 1] || path;
}

// Folders dropped on the window: each goes to the view shown, as a card
// of its own or a check.
function dropped(e) {
  const p = (e && e.payload) || {};
  const view = $('.view.on');
  const shown = view ? view.id : '';
  if (p.type === 'enter' || p.type === 'over') {
    if (shown === 'v-offload') $('#veil').classList.add('on');
    else if (shown === 'v-check') $('#checkDrop').classList.add('hot');
    return;
  }
  $('#veil').classList.remove('on');
  $('#checkDrop').classList.remove('hot');
  if (p.type !== 'drop' || !Array.isArray(p.paths)) return;
  for (const path of p.paths) {
    if (typeof path !== 'string' || !path) continue;
    if (shown === 'v-check') {
      doCheck(path);
    } else if (shown === 'v-offload') {
      const key = 'f:' + path;
      if (!cards.has(key)) addCard({ key, mount: path, name: folderName(path), folder: true });
    }
  }
}

// The shell's events, each with its payload.
const SHELL_EVENTS = [
  ['qor-progress', p => routeJob(p, panel => onCheckProgress(panel, p.snap), c => onCardProgress(c, p.snap))],
  // Log lines of checks and seals are not shown anywhere.
  ['qor-log', p => routeJob(p, () => {}, c => { if (c.state === 'running') c.log.push(typeof p.text === 'string' ? p.text : ''); })],
  ['qor-event', p => {
    if (!p || !isObj(p.event)) return;
    routeJob(p, panel => onCheckEvent(panel, p.event), c => onCardEvent(c, p.event));
  }],
  // Asked by the window when it is closed while a job runs. Only "keep
  // going" closes the sheet; Escape and clicks beside it leave it open.
  ['qor-confirm-quit', () => showQuit()],
];
for (const [name, handler] of SHELL_EVENTS) listen(name, e => handler(e && e.payload));
window.__QOR__.onDragDrop(dropped);
