// Auto-undo: a control in the header and, while a window is open, a ribbon
// counting down to the rollback. The window lives in the daemon, so the
// ribbon comes back after a reload. A change of remote management, the
// firewall type or the DMZ made from outside the LAN opens one by itself.
import { session, postJson, getJson, setBeforeCall } from './api.js';
import { h, clear } from './dom.js';

const GUARDED = new Set(['setRemoteCfg', 'setFirewallType', 'setDMZCfg']);
const SYNC_MS = 10000;

const line = h('small', { class: 'safe-line', id: 'safe-line', text: 'Changes made next undo themselves in 2 minutes unless you keep them.' });
const control = h('button', { class: 'safe-control', text: 'Auto-undo', 'aria-describedby': line.id });
const ribbon = h('div', { class: 'ribbon', role: 'status', hidden: true });
let state = { safe: null, outside_lan: false };
let deadline = 0;
let ticker = 0;
let synced = 0;
let note = '';

const secondsLeft = () => Math.max(0, Math.round((deadline - Date.now()) / 1000));

function render() {
  const safe = state.safe;
  control.hidden = !session.token || Boolean(safe);
  line.hidden = control.hidden;
  ribbon.hidden = !session.token || (!safe && !note);
  if (ribbon.hidden) return;
  if (!safe) { clear(ribbon, h('span', { text: note })); return; }
  const left = secondsLeft();
  const text = safe.owner === 'you'
    ? `Auto-undo: your changes roll back to version ${safe.returns_to} in ${left} s unless you keep them.`
    : safe.fleet ? `Auto-undo: a push from the fleet rolls back to version ${safe.returns_to} in ${left} s unless the router keeps it. Changes wait until then.`
      : `Auto-undo: another session's changes roll back to version ${safe.returns_to} in ${left} s. Changes wait until then.`;
  const buttons = safe.yours_to_close ? [
    h('button', { text: 'Keep changes', onclick: () => act('safe/keep', 'Changes kept.') }),
    h('button', { class: 'danger', text: 'Undo now', onclick: () => act('safe/undo', 'Changes undone.') }),
  ] : [];
  clear(ribbon, h('span', { class: 'countdown', text: note ? `${note} ${text}` : text }), ...buttons);
}

function show(reply) {
  state = reply;
  deadline = reply.safe ? Date.now() + reply.safe.seconds_left * 1000 : 0;
  synced = Date.now();
  render();
}

export async function refreshSafe() {
  if (!session.token) { state = { safe: null }; render(); return; }
  try { show(await getJson('safe')); } catch { /* shown again at the next sync */ }
}

function tick() {
  if (state.safe && secondsLeft() === 0) { note = ''; refreshSafe(); return; }
  if (state.safe || note) render();
  if (Date.now() - synced > SYNC_MS) refreshSafe();
}

async function act(path, done) {
  try {
    await postJson(path);
    note = done;
    if (path === 'safe/undo') {
      // The rollback is applied like any change; say so when it did not load.
      const status = await getJson('status').catch(() => null);
      if (status && status.result !== 'applied' && status.result !== 'none') {
        note = `${done} Applying them failed: ${status.message || status.result}`;
      }
    }
  } catch (err) {
    note = err.message;
  }
  await refreshSafe();
  // The page shows the configuration as it is now.
  window.dispatchEvent(new HashChangeEvent('hashchange'));
  setTimeout(() => { note = ''; render(); }, 8000);
}

async function begin(auto) {
  const reply = await postJson('safe/begin', { seconds: 120 });
  note = auto ? 'This change comes from outside the LAN, so auto-undo started by itself.' : '';
  show({ ...state, safe: reply });
}

control.addEventListener('click', () => begin(false).catch((err) => { note = err.message; render(); }));

setBeforeCall(async (hook) => {
  if (!GUARDED.has(hook) || state.safe) return;
  await refreshSafe();
  if (state.outside_lan && !state.safe) await begin(true);
});

export function mountSafeMode() {
  document.querySelector('.top').append(control, line);
  document.querySelector('main').before(ribbon);
  if (!ticker) ticker = setInterval(tick, 1000);
  refreshSafe();
}
