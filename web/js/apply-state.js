// Under the header after each change: "Applying…", then "Applied" or "Could
// not apply: <why>" (until an apply succeeds); "Saved (not enforced)" and a
// banner while applying is off.
import { getJson } from './api.js';
import { h, clear, badge } from './dom.js';

const POLL_MS = 400;
const POLL_TURNS = 75;  // 30 s, then the state shown is the last one read

export const applyLine = h('p', { class: 'apply-state', role: 'status' });
export const offLine = h('p', { class: 'banner off-line', role: 'status', hidden: true });
let watching = 0;  // the newest watch; older ones stop
let active = false;

function show(kind, text) {
  applyLine.className = `apply-state ${kind}`;
  applyLine.textContent = text;
}

// True once the state is final for the committed version.
function showStatus(s, afterChange) {
  const off = s.enforcing === false;
  offLine.hidden = !off;
  // One line: the page under it moves as little as it can once this shows.
  if (off && offLine.dataset.hint !== s.enforce_hint) {
    offLine.dataset.hint = s.enforce_hint;
    clear(offLine, 'Rules are saved but this router is not enforcing them. ', badge('How to enforce them', s.enforce_hint));
  }
  // A refusal counts once no run for the committed version is still to come.
  if (s.result === 'refused' && (s.rendered >= s.committed || !s.pending)) {
    show('error', `Could not apply: ${s.message}`);
    return true;
  }
  if (off || s.in_force === s.committed) {
    if (afterChange) show(off ? '' : 'ok', off ? 'Saved (not enforced)' : 'Applied');
    else if (applyLine.classList.contains('error')) show('', '');
    return true;
  }
  if (afterChange || s.pending) show('busy', 'Applying…');
  return false;
}

const pause = () => new Promise((resolve) => { setTimeout(resolve, POLL_MS); });

export async function watchApply() {
  const turn = ++watching;
  active = true;
  show('busy', 'Applying…');
  try {
    let last = null;
    for (let i = 0; i < POLL_TURNS && turn === watching; i += 1) {
      last = await getJson('status');
      if (showStatus(last, true)) return;
      await pause();
    }
    if (last && turn === watching) {
      show('error', `Could not apply: version ${last.in_force ?? 'none'} is in force, ${last.committed} is saved.`);
    }
  } catch {
    // logged out or unreachable: the page says so itself
  } finally {
    if (turn === watching) active = false;
  }
}

// A refusal still standing is shown again.
export async function checkApply() {
  if (active) return;
  try { showStatus(await getJson('status'), false); } catch { /* the page reports its own errors */ }
}

window.addEventListener('webcfg:changed', () => { watchApply(); });
